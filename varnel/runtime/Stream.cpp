/*
 * Builds an all-or-error write on the virtual Write; counts of zero or less write nothing.
 */
#include "varnel/runtime/Stream.h"

#include "varnel/runtime/Exception.h"

namespace varnel {

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EStreamError("Stream write error");
}

}  // namespace varnel
