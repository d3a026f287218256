/*
 * Serves reads from a position the stream keeps itself and passes along with each one; writes and
 * size changes raise EStreamError.
 */
#include "varnel/runtime/FileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "varnel/runtime/Exception.h"
#include "varnel/runtime/SystemFile.h"

namespace varnel {

TFileStream::TFileStream(const std::string& fileName)
    : File_(std::make_unique<TSystemFile>(fileName, TSystemFile::TOpenWait::MayWait)) {
  const bool directory = File_->IsOpen() && File_->Kind() == TSystemFile::TKind::Directory;
  // An opened directory counts as a failure too, so errno is set by hand for the message below.
  if (directory) errno = EISDIR;
  if (!File_->IsOpen() || directory) {
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  }
}

// Defaulted here because deleting File_ needs the complete TSystemFile, which the header only
// forward-declares.
TFileStream::~TFileStream() = default;

int TFileStream::Handle() const noexcept { return File_->Descriptor(); }

int64_t TFileStream::Size() const { return File_->Size(); }

void TFileStream::SetSize(int64_t /*newSize*/) { throw EStreamError("Stream is read-only"); }

void TFileStream::SetPosition(int64_t position) { Position_ = std::max<int64_t>(position, 0); }

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const long n = File_->ReadAt(buffer, static_cast<size_t>(count), Position_);
  if (n < 0) throw EStreamError(std::string("Stream read error: ") + std::strerror(errno));
  // A short read advances only by what came: 40 bytes got of 100 move it by 40.
  Position_ += n;
  return n;
}

int64_t TFileStream::Write(const void* /*buffer*/, int64_t /*count*/) {
  throw EStreamError("Stream is read-only");
}

}  // namespace varnel
