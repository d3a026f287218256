#include "support/TemporaryDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace varnel::test {

namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string MakeOwnedFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(ErrnoText("mkdtemp " + pattern));
  }
  return pattern;
}

TemporaryDirectory::TemporaryDirectory() {
  Path_ = MakeOwnedFolder("varnel-test");
  chmod(Path_.c_str(), 0755);
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(Path_, ignored);
}

std::string TemporaryDirectory::MakeFolder(const std::string& relativePath) const {
  std::string path = Path_;
  std::size_t start = 0;
  while (start <= relativePath.size()) {
    std::size_t end = relativePath.find('/', start);
    if (end == std::string::npos) {
      end = relativePath.size();
    }
    if (end > start) {
      path += "/" + relativePath.substr(start, end - start);
      if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error(ErrnoText("mkdir " + path));
      }
      chmod(path.c_str(), 0755);
    }
    start = end + 1;
  }
  return path;
}

std::string TemporaryDirectory::WriteFile(const std::string& relativePath,
                                          const std::string& bytes) const {
  const std::size_t slash = relativePath.rfind('/');
  if (slash != std::string::npos) {
    MakeFolder(relativePath.substr(0, slash));
  }
  const std::string path = Path_ + "/" + relativePath;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
  chmod(path.c_str(), 0644);
  return path;
}

}  // namespace varnel::test
