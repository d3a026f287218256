#pragma once

#include <string>

namespace varnel::test {

// Makes a new folder PREFIX-PID-XXXXXX (mode 0700) under TemporaryRoot() (/tmp on POSIX systems)
// and returns its path; throws std::runtime_error when it cannot. The PID of the test process in
// its name lets scripts/test.sh tell the folders (and the servers run from them) of a test that
// died from those of one still running.
std::string MakeOwnedFolder(const std::string& prefix);

// A folder made for one test under TemporaryRoot(), mode 0755 so that a real FTP server may serve
// it, removed with everything in it by the destructor.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();

  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& Path() const { return Path_; }

  // Writes `bytes` to the file at `relativePath` (mode 0644, world-readable as anonymous FTP
  // needs), making the folders on the way (mode 0755). Returns the file's full path.
  std::string WriteFile(const std::string& relativePath, const std::string& bytes) const;
  // Makes the folder at `relativePath` and those on the way (mode 0755). Returns its full path.
  std::string MakeFolder(const std::string& relativePath) const;

 private:
  std::string Path_;
};

}  // namespace varnel::test
