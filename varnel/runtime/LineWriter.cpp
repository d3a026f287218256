#include "varnel/runtime/LineWriter.h"

namespace varnel {

void TLineWriter::WriteLine(std::string_view text) { WriteLine(text, std::string_view()); }

}  // namespace varnel
