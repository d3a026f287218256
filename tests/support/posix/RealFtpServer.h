#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/posix/TestCertificates.h"
#include "varnel/net/IdSocketHandle.h"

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

// A real FTP server run as a child process on port 21 of a loopback address, serving `root`
// read-only to anonymous logins ("anonymous" or "ftp", any password) and to the named user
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
// On IPv4 (the default) the address is a random 127.x.y.z of its own. On IPv6 it is ::1, the one
// IPv6 loopback address, whose port 21 one server at a time can hold: the constructor first waits
// (bounded, 30 s) while another process holds it, and the tests that do this carry the label
// "ipv6", so that ctest runs them one at a time. The server listens on that address alone, in its
// family alone, so a client reaches it over IPv6 and announces its data port with EPRT, or asks
// EPSV. What each kind does there: vsftpd connects for active-mode data from [::1]:20, pure-ftpd
// from [::1]:2, proftpd and pyftpdlib from a port the system chooses.
//
// The constructor returns once the server has greeted a probe connection (bounded, 5 s), and on
// IPv6 once the greeting came from this server's own listener; a server that cannot start raises
// std::runtime_error with its log. The destructor ends it by its process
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

  RealFtpServer(Kind kind, const std::string& root, ServerTls tls = ServerTls(),
                TIdIPVersion ipVersion = TIdIPVersion::IPv4);
  ~RealFtpServer();

  RealFtpServer(const RealFtpServer&) = delete;
  RealFtpServer& operator=(const RealFtpServer&) = delete;

  Kind ServerKind() const { return Kind_; }
  // "vsftpd", "pyftpdlib", "proftpd" or "pure-ftpd" (as the launcher names them), for traces.
  const char* Name() const;
  static const char* NameOf(Kind kind);
  const ServerTls& Tls() const { return Tls_; }
  TIdIPVersion IPVersion() const { return IPVersion_; }
  // The loopback address: dotted on IPv4, "::1" on IPv6; the port is 21.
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
  // Chooses the address of the next start attempt of a server that binds it itself: a random
  // loopback address on IPv4, ::1 on IPv6 once its port 21 is free (waiting until `deadline` for
  // that). False when port 21 of the address is taken; Ended_ says so.
  bool ChooseAddress(std::chrono::steady_clock::time_point deadline);
  void StartPyftpdlib(const std::string& root);
  // The launcher's command line for this kind, address and folder, without --listen-fd.
  std::vector<std::string> LauncherArguments(const std::string& root);
  pid_t Spawn(const std::vector<std::string>& arguments, int passedFd);
  // Waits for the greeting; false when the child ended first.
  bool WaitUntilGreeting();
  void Stop();

  Kind Kind_;
  ServerTls Tls_;
  TIdIPVersion IPVersion_;
  std::string Instance_;
  std::string Address_;
  pid_t Pid_ = -1;
  // How the last start attempt ended, for the error report.
  std::string Ended_ = "no attempt";
};

}  // namespace varnel::test
