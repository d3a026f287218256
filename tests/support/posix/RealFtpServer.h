#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace varnel::test {

// A real FTP server run as a child process on port 21 of a loopback address of its own, serving
// `root` read-only to anonymous logins ("anonymous" or "ftp", any password) and to the named user
// User() with Password(); the named user sees `root` as "/" too. It is started through
// scripts/local-ftp-server.sh, with the settings the demo and the scripts use.
//
// The constructor returns once the server has greeted a probe connection (bounded, 5 s); a server
// that cannot start raises std::runtime_error with its log. The destructor ends it by its process
// group (SIGTERM, then SIGKILL after 5 s), waits for it, and kills the session processes vsftpd
// still runs for open connections; should the test process die first, the kernel kills the server
// as well (vsftpd sessions then end with their client's connection). Construct it on the test's own
// thread: the child is tied to the thread that started it.
//
// Needs root: port 21, and for vsftpd the system account User(), which the first vsftpd server of a
// process creates when it is missing (a system account with the shell /bin/sh, which PAM requires)
// and whose password it sets. `root` is made mode 0755: vsftpd refuses a writable root, and a 0700
// folder hides the files from the anonymous account. The files in it must be world-readable.
// The password of the named user: random, made once per machine and kept where only root reads
// it (/var/lib/varnel-tests/ftp-password).
std::string TestAccountPassword();

class RealFtpServer {
 public:
  enum class Kind { Vsftpd, Pyftpdlib };

  static constexpr const char* kUser = "varnelftp";

  RealFtpServer(Kind kind, const std::string& root);
  ~RealFtpServer();

  RealFtpServer(const RealFtpServer&) = delete;
  RealFtpServer& operator=(const RealFtpServer&) = delete;

  Kind ServerKind() const { return Kind_; }
  // "vsftpd" or "pyftpdlib", for traces.
  const char* Name() const;
  // The dotted loopback address; the port is 21.
  const std::string& Address() const { return Address_; }
  std::string User() const { return kUser; }
  std::string Password() const { return TestAccountPassword(); }
  pid_t Pid() const { return Pid_; }
  // What the server has logged so far: start-up errors and the sessions' commands (vsftpd logs its
  // replies too; it writes "PASS <password>" for every password).
  std::string Log() const;

 private:
  void StartVsftpd(const std::string& root);
  void StartPyftpdlib(const std::string& root);
  pid_t Spawn(const std::vector<std::string>& arguments, int passedFd);
  // Waits for the greeting; false when the child ended first.
  bool WaitUntilGreeting();
  void Stop();

  Kind Kind_;
  std::string Instance_;
  std::string Address_;
  pid_t Pid_ = -1;
  // How the last start attempt ended, for the error report.
  std::string Ended_ = "no attempt";
};

}  // namespace varnel::test
