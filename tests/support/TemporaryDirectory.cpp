/*
 * Makes uniquely named folders under the temporary root and fills them with files and subfolders
 * for a test. The constructor keeps the folder it gets from MakeOwnedFolder in Path_, WriteFile
 * calls MakeFolder for the parent folders, and the destructor removes the whole tree. Failing to
 * create or write throws, while failing to set a mode or to remove is ignored.
 */
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "support/TestSystem.h"

namespace varnel::test {

namespace {

namespace fs = std::filesystem;

constexpr int kMakeAttempts = 100;

// Six letters or digits, as mkdtemp would pick them.
std::string RandomSuffix() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  // Both bounds are inclusive and sizeof counts the closing NUL: 62 characters give 63, so the
  // last index is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kLetters[pick(generator)];
  return suffix;
}

// Sets the permission bits; a system without them (Windows) keeps what it has.
void SetMode(const fs::path& path, fs::perms mode) {
  std::error_code ignored;
  fs::permissions(path, mode, fs::perm_options::replace, ignored);
}

constexpr fs::perms kFolderMode = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;
constexpr fs::perms kFileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

}  // namespace

std::string MakeOwnedFolder(const std::string& prefix) {
  const fs::path base =
      fs::path(TemporaryRoot()) / (prefix + "-" + std::to_string(ProcessId()) + "-");
  std::error_code error;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    const fs::path folder = base.string() + RandomSuffix();
    // False without an error: the name is taken, so another one is tried.
    if (fs::create_directory(folder, error)) {
      // The umask shaped the new folder's mode, so it is set explicitly.
      SetMode(folder, fs::perms::owner_all);
      return folder.string();
    }
    // A real error, such as a missing root, would recur under any other name.
    if (error) break;
  }
  throw std::runtime_error("cannot make a folder " + base.string() + "XXXXXX: " + error.message());
}

TemporaryDirectory::TemporaryDirectory() {
  Path_ = MakeOwnedFolder("varnel-test");
  SetMode(Path_, kFolderMode);
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The overload with an error code does not throw on a filesystem error, which would end the
  // process from a destructor.
  fs::remove_all(Path_, ignored);
}

std::string TemporaryDirectory::MakeFolder(const std::string& relativePath) const {
  fs::path path = Path_;
  std::size_t start = 0;
  // Empty pieces are skipped: "a//b/" makes a, then a/b, and an empty path returns Path_ itself.
  while (start <= relativePath.size()) {
    std::size_t end = relativePath.find('/', start);
    if (end == std::string::npos) {
      end = relativePath.size();
    }
    if (end > start) {
      path /= relativePath.substr(start, end - start);
      std::error_code error;
      // A folder that already exists returns false without an error, so repeated calls succeed.
      fs::create_directory(path, error);
      if (error) {
        throw std::runtime_error("mkdir " + path.string() + ": " + error.message());
      }
      SetMode(path, kFolderMode);
    }
    start = end + 1;
  }
  return path.string();
}

std::string TemporaryDirectory::WriteFile(const std::string& relativePath,
                                          const std::string& bytes) const {
  const std::size_t slash = relativePath.rfind('/');
  if (slash != std::string::npos) {
    MakeFolder(relativePath.substr(0, slash));
  }
  const std::string path = (fs::path(Path_) / relativePath).make_preferred().string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes first, so the one check below catches a failed open, write or flush.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
  SetMode(path, kFileMode);
  return path;
}

}  // namespace varnel::test
