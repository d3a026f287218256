// Fetches one file from an FTP server into memory and prints the transfer's progress on standard
// error as it goes, then the number of bytes received.
//
//   ftp-progress HOST PATH [USER PASSWORD]

#include <cstdio>
#include <string>

#include "varnel/ftp/IdFTP.h"
#include "varnel/runtime/Exception.h"
#include "varnel/runtime/MemoryStream.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PATH [USER PASSWORD]\n", argv[0]);
    return 2;
  }
  varnel::TIdFTP ftp;
  ftp.SetHost(argv[1]);
  ftp.SetUser(argc == 5 ? argv[3] : "anonymous");
  ftp.SetPassword(argc == 5 ? argv[4] : "guest@example.org");
  // The data connection reports its progress through the client's handlers.
  ftp.SetOnWorkBegin([](varnel::TIdComponent&, varnel::TWorkMode, int32_t) {
    std::fprintf(stderr, "transfer started\n");
  });
  ftp.SetOnWork([](varnel::TIdComponent&, varnel::TWorkMode, int32_t total) {
    std::fprintf(stderr, "\r%d bytes", total);
  });
  ftp.SetOnWorkEnd([](varnel::TIdComponent&, varnel::TWorkMode) { std::fprintf(stderr, "\n"); });
  try {
    ftp.ConnectAndLogin(true);
    varnel::TMemoryStream file;
    ftp.Retrieve(argv[2], file);
    ftp.LogOut();
    std::printf("%lld bytes received\n", static_cast<long long>(file.Size()));
    return 0;
  } catch (const varnel::Exception& error) {
    std::fprintf(stderr, "%s: %s\n", error.ClassName(), error.what());
    return 1;
  }
}
