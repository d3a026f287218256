#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/posix/TestCertificates.h"

namespace varnel::test {

// What a RealFtpServer asks of TLS. Written ServerTls(certificates) with the setters chained, e.g.
// ServerTls(certificates).Presenting(TestCertificates::Kind::Expired).AtMostTls12(). The default
// ServerTls() is plain FTP.
struct ServerTls {
  // The PKI the server's certificate comes from, for the server's own address; it must outlive
  // the server. Null: plain FTP.
  TestCertificates* certificates = nullptr;
  TestCertificates::Kind presented = TestCertificates::Kind::Valid;
  // The highest version the server accepts: TLS 1.2 when set, else TLS 1.3.
  bool atMostTls12 = false;

  ServerTls() = default;
  explicit ServerTls(TestCertificates& pki) : certificates(&pki) {}
  ServerTls& Presenting(TestCertificates::Kind kind) {
    presented = kind;
    return *this;
  }
  ServerTls& AtMostTls12() {
    atMostTls12 = true;
    return *this;
  }
  bool Required() const { return certificates != nullptr; }
};

// A real FTP server run as a child process on port 21 of a loopback address of its own, serving
// `root` read-only to anonymous logins ("anonymous" or "ftp", any password) and to the named user
// User() with Password(); the named user sees `root` as "/" too. It is started through
// scripts/local-ftp-server.sh, with the settings the demo and the scripts use.
//
// With a ServerTls that names certificates, the server requires explicit TLS (AUTH TLS) on the
// control connection before any login and on every data connection (PROT P), presenting the
// certificate of the kind asked for, made for its own address. What each kind answers without
// TLS: vsftpd 530 to USER and 522 to a transfer; pyftpdlib 550 to USER and to PASV/PORT; proftpd
// 550 to USER and 522 to a transfer; pure-ftpd 421 to USER (and closes), 521 to a transfer.
// vsftpd and proftpd require each data connection's TLS session to resume the control
// connection's (vsftpd answers "522 SSL connection failed: session reuse required", proftpd 425).
//
// proftpd and pure-ftpd run from their Debian packages unpacked by scripts/fetch-servers.sh, which
// must have run on the machine; pure-ftpd answers "USER anonymous" with 230 at once, and PASS too.
//
// The constructor returns once the server has greeted a probe connection (bounded, 5 s); a server
// that cannot start raises std::runtime_error with its log. The destructor ends it by its process
// group (SIGTERM, then SIGKILL after 5 s), waits for it, and kills the session processes vsftpd
// still runs for open connections; should the test process die first, the kernel kills the server
// as well (vsftpd sessions then end with their client's connection). Construct it on the test's own
// thread: the child is tied to the thread that started it.
//
// Needs root: port 21, and for vsftpd and proftpd the system account User(), which the first such
// server of a process creates when it is missing (a system account with the shell /bin/sh, which
// PAM requires) and whose password it sets. `root` is made mode 0755: vsftpd refuses a writable
// root, and a 0700 folder hides the files from the anonymous account. The files in it must be
// world-readable. The password of the named user: random, made once per machine and kept where only
// root reads it (/var/lib/varnel-tests/ftp-password).
std::string TestAccountPassword();

class RealFtpServer {
 public:
  enum class Kind { Vsftpd, Pyftpdlib, Proftpd, PureFtpd };

  static constexpr const char* kUser = "varnelftp";

  RealFtpServer(Kind kind, const std::string& root, ServerTls tls = ServerTls());
  ~RealFtpServer();

  RealFtpServer(const RealFtpServer&) = delete;
  RealFtpServer& operator=(const RealFtpServer&) = delete;

  Kind ServerKind() const { return Kind_; }
  // "vsftpd", "pyftpdlib", "proftpd" or "pure-ftpd" (as the launcher names them), for traces.
  const char* Name() const;
  static const char* NameOf(Kind kind);
  const ServerTls& Tls() const { return Tls_; }
  // The dotted loopback address; the port is 21.
  const std::string& Address() const { return Address_; }
  std::string User() const { return kUser; }
  std::string Password() const { return TestAccountPassword(); }
  pid_t Pid() const { return Pid_; }
  // What the server has logged so far: start-up errors and the sessions' commands (vsftpd logs its
  // replies too, "FTP response: ..., \"522 ...\"" among them, and writes "PASS <password>" for
  // every password; proftpd logs each command with its reply code, and its TLS events).
  std::string Log() const;
  // The file Log() reads, in the server's own folder, which goes with the server.
  std::string LogPath() const;

 private:
  // vsftpd, proftpd and pure-ftpd bind their address themselves.
  void StartBinding(const std::string& root);
  void StartPyftpdlib(const std::string& root);
  // The launcher's command line for this kind, address and folder, without --listen-fd.
  std::vector<std::string> LauncherArguments(const std::string& root);
  pid_t Spawn(const std::vector<std::string>& arguments, int passedFd);
  // Waits for the greeting; false when the child ended first.
  bool WaitUntilGreeting();
  void Stop();

  Kind Kind_;
  ServerTls Tls_;
  std::string Instance_;
  std::string Address_;
  pid_t Pid_ = -1;
  // How the last start attempt ended, for the error report.
  std::string Ended_ = "no attempt";
};

}  // namespace varnel::test
