#include "support/posix/RealFtpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/LoopbackAddress.h"
#include "support/TemporaryDirectory.h"

namespace varnel::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kStartBound{5};
// How long a server on ::1 waits for another process (a test of another build, say) to let go of
// port 21 there.
constexpr std::chrono::seconds kIPv6PortBound{30};
constexpr std::chrono::seconds kStopBound{5};
constexpr int kStartAttempts = 8;
// The server runs the vsftpd configuration file named on its command line; Stop tells this
// instance's sessions by it.
constexpr const char* kVsftpd = "/usr/sbin/vsftpd";
// The project's one server launcher: it writes the configuration from the template beside it and
// becomes the server (vsftpd or pyftpdlib), so these servers run as the scripts' do.
constexpr const char* kLauncher = VARNEL_SOURCE_DIR "/scripts/local-ftp-server.sh";
// What the tests keep on the machine: the named user's password, and the lock that serializes the
// account set-up between test programs that ctest runs side by side.
constexpr const char* kTestFolder = "/var/lib/varnel-tests";
constexpr const char* kAccountLock = "/var/lib/varnel-tests/account.lock";
constexpr const char* kPasswordFile = "/var/lib/varnel-tests/ftp-password";

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void RunOrThrow(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) {
    throw std::runtime_error("\"" + command + "\" failed with status " + std::to_string(status));
  }
}

// Runs `body` while holding the machine-wide lock that keeps parallel test programs from setting
// up the account and its password at the same time.
template <class Body>
void WithAccountLock(Body body) {
  if (mkdir(kTestFolder, 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error(ErrnoText(std::string("mkdir ") + kTestFolder));
  }
  const int lock = open(kAccountLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    throw std::runtime_error(ErrnoText(std::string("open ") + kAccountLock));
  }
  flock(lock, LOCK_EX);
  try {
    body();
  } catch (...) {
    close(lock);
    throw;
  }
  close(lock);
}

// The named user's password. The tests log in to a real system account, so its password is no
// text in the sources: it is made at random the first time on a machine and kept in a file that
// only root can read, where every later test program finds the same value.
std::string LoadOrMakePassword() {
  std::string password;
  WithAccountLock([&password] {
    password = ReadWholeFile(kPasswordFile);
    if (!password.empty()) return;
    unsigned char random[24];
    std::ifstream source("/dev/urandom", std::ios::binary);
    if (!source.read(reinterpret_cast<char*>(random), sizeof random)) {
      throw std::runtime_error("cannot read /dev/urandom");
    }
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (unsigned char byte : random) password += kAlphabet[byte % kAlphabet.size()];
    const int fd = open(kPasswordFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 ||
        write(fd, password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
      if (fd >= 0) close(fd);
      throw std::runtime_error(ErrnoText(std::string("write ") + kPasswordFile));
    }
    close(fd);
  });
  return password;
}

// Makes the system account that vsftpd logs the named user in as, and sets its password. PAM wants
// a shell listed in /etc/shells and a name missing from /etc/ftpusers.
void EnsureLocalAccount() {
  static std::once_flag done;
  std::call_once(done, [] {
    if (geteuid() != 0) {
      throw std::runtime_error("a vsftpd test server needs root (port 21, the account " +
                               std::string(RealFtpServer::kUser) + ")");
    }
    const std::string password = TestAccountPassword();
    WithAccountLock([&password] {
      // vsftpd enters the home folder before local_root, so the home must exist: "/" always does.
      const passwd* account = getpwnam(RealFtpServer::kUser);
      if (account == nullptr) {
        RunOrThrow(std::string("/usr/sbin/useradd --system --no-create-home --home-dir / "
                               "--shell /bin/sh ") +
                   RealFtpServer::kUser);
      } else if (std::string(account->pw_dir) != "/" ||
                 std::string(account->pw_shell) != "/bin/sh") {
        RunOrThrow(std::string("/usr/sbin/usermod --home / --shell /bin/sh ") +
                   RealFtpServer::kUser);
      }
      // Through a pipe, so that the password shows on no command line.
      FILE* chpasswd = popen("/usr/sbin/chpasswd", "w");
      if (chpasswd == nullptr) throw std::runtime_error(ErrnoText("popen chpasswd"));
      std::fprintf(chpasswd, "%s:%s\n", RealFtpServer::kUser, password.c_str());
      if (pclose(chpasswd) != 0) throw std::runtime_error("chpasswd failed");
    });
  });
}

}  // namespace

std::string TestAccountPassword() {
  static const std::string password = LoadOrMakePassword();
  return password;
}

namespace {

// Port 21 of a loopback address, dotted IPv4 or IPv6 (it has colons), as the socket calls take it.
struct Port21 {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;

  explicit Port21(const std::string& address) {
    if (address.find(':') != std::string::npos) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(21);
      inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
      length = sizeof *v6;
      family = AF_INET6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(21);
      inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
      length = sizeof *v4;
    }
  }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }

  // A stream socket of the address's family (`flags` added to its type) that may bind the port
  // while connections of an earlier server linger in TIME_WAIT; an IPv6 one takes IPv6 alone, as
  // the servers' own do. -1 on failure.
  int Socket(int flags) const {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return fd;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    return fd;
  }
};

// True when nothing listens on port 21 of `address` yet.
bool Port21Free(const std::string& address) {
  const Port21 port(address);
  const int fd = port.Socket(0);
  if (fd < 0) {
    throw std::runtime_error(ErrnoText("socket"));
  }
  const bool free = bind(fd, port.Get(), port.length) == 0;
  close(fd);
  return free;
}

// A socket bound to port 21 of ::1 and listening (backlog 8), for a server to be handed; while
// another process holds that port, tried again until `deadline`.
int ClaimIPv6Port21(Clock::time_point deadline) {
  const Port21 port(kIPv6Loopback);
  for (;;) {
    const int fd = port.Socket(0);
    if (fd < 0) {
      throw std::runtime_error(ErrnoText("socket"));
    }
    if (bind(fd, port.Get(), port.length) == 0 && listen(fd, 8) == 0) {
      return fd;
    }
    const int error = errno;
    close(fd);
    if (error != EADDRINUSE) {
      errno = error;
      throw std::runtime_error(ErrnoText("bind [::1]:21"));
    }
    if (Clock::now() >= deadline) {
      throw std::runtime_error("port 21 of ::1 stayed in use for " +
                               std::to_string(kIPv6PortBound.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// True when the process `pid` holds the socket that listens on port 21 of ::1: then a greeting
// there is its own, not that of a server another process started meanwhile.
bool ListensOnIPv6Port21(pid_t pid) {
  // /proc/net/tcp6 writes ::1 as four 32-bit words in the system's byte order, the port in hex;
  // state 0A is LISTEN, and the tenth field the socket's inode.
  std::istringstream table(ReadWholeFile("/proc/net/tcp6"));
  std::string line;
  std::string inode;
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, socketInode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> socketInode;
    if (local == "00000000000000000000000001000000:0015" && state == "0A") inode = socketInode;
  }
  if (inode.empty()) return false;
  const std::string socketLink = "socket:[" + inode + "]";
  std::error_code error;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry->path(), unreadable).string() == socketLink) {
      return true;
    }
  }
  return false;
}

// Connects to port 21 of `address` and reads the first line; true when it is a 220 greeting. Every
// wait ends by `deadline`.
bool Greets(const std::string& address, Clock::time_point deadline) {
  const Port21 peer(address);
  const int fd = peer.Socket(SOCK_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  auto wait = [&](short events) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd, events, 0};
    return left > 0 && poll(&entry, 1, static_cast<int>(left)) > 0;
  };
  std::string line;
  bool connected = connect(fd, peer.Get(), peer.length) == 0;
  if (!connected && errno == EINPROGRESS && wait(POLLOUT)) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    connected = error == 0;
  }
  while (connected && line.find('\n') == std::string::npos && wait(POLLIN)) {
    char buffer[512];
    const ssize_t received = recv(fd, buffer, sizeof buffer, 0);
    if (received <= 0) {
      break;
    }
    line.append(buffer, static_cast<std::size_t>(received));
  }
  close(fd);
  return line.rfind("220", 0) == 0 && line.find('\n') != std::string::npos;
}

}  // namespace

RealFtpServer::RealFtpServer(Kind kind, const std::string& root, ServerTls tls,
                             TIdIPVersion ipVersion)
    : Kind_(kind), Tls_(tls), IPVersion_(ipVersion) {
  Instance_ = MakeOwnedFolder("varnel-ftp");
  try {
    if (Kind_ == Kind::Pyftpdlib) {
      StartPyftpdlib(root);
    } else {
      StartBinding(root);
    }
  } catch (...) {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(Instance_, ignored);
    throw;
  }
}

RealFtpServer::~RealFtpServer() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(Instance_, ignored);
}

const char* RealFtpServer::Name() const { return NameOf(Kind_); }

const char* RealFtpServer::NameOf(Kind kind) {
  switch (kind) {
    case Kind::Vsftpd:
      return "vsftpd";
    case Kind::Pyftpdlib:
      return "pyftpdlib";
    case Kind::Proftpd:
      return "proftpd";
    case Kind::PureFtpd:
      return "pure-ftpd";
  }
  return "?";
}

std::string RealFtpServer::Log() const { return ReadWholeFile(LogPath()); }

std::string RealFtpServer::LogPath() const { return Instance_ + "/server.log"; }

std::vector<std::string> RealFtpServer::LauncherArguments(const std::string& root) {
  std::vector<std::string> arguments = {"/bin/bash", kLauncher, "run",    Name(),
                                        Address_,    root,      Instance_};
  arguments.insert(arguments.end(), {"--user", kUser, "--password-file", kPasswordFile});
  if (Tls_.Required()) {
    const TestCertificates::ServerPair& pair =
        Tls_.certificates->ServerFor(Address_, Tls_.presented);
    arguments.insert(arguments.end(), {"--tls-cert", pair.certificate, "--tls-key", pair.key});
    if (Tls_.atMostTls12) {
      arguments.insert(arguments.end(), {"--tls-max", "1.2"});
    }
  }
  return arguments;
}

void RealFtpServer::StartBinding(const std::string& root) {
  if (Kind_ == Kind::PureFtpd) {
    // pure-ftpd's own user database gets the password from its file, which this makes on first use.
    TestAccountPassword();
  } else {
    EnsureLocalAccount();
  }
  const auto ipv6Deadline = Clock::now() + kIPv6PortBound;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (!ChooseAddress(ipv6Deadline)) {
      // ::1 is the one address there is to try.
      if (IPVersion_ == TIdIPVersion::IPv6) break;
      continue;
    }
    const std::size_t logged = Log().size();
    Pid_ = Spawn(LauncherArguments(root), -1);
    if (WaitUntilGreeting()) {
      return;
    }
    // Another test took the address between the check and the server's bind: try another one
    // (on IPv6, the same one once it is free again).
    // vsftpd says "could not bind", proftpd and pure-ftpd "Address already in use".
    const std::string attemptLog = Log().substr(logged);
    if (attemptLog.find("could not bind") == std::string::npos &&
        attemptLog.find("Address already in use") == std::string::npos) {
      break;
    }
  }
  throw std::runtime_error(std::string(Name()) + " did not start on a free loopback address (" +
                           Ended_ + "); its log:\n" + Log());
}

bool RealFtpServer::ChooseAddress(Clock::time_point deadline) {
  if (IPVersion_ == TIdIPVersion::IPv4) {
    Address_ = RandomLoopbackAddress();
    if (Port21Free(Address_)) return true;
    Ended_ = "port 21 of " + Address_ + " in use";
    return false;
  }
  Address_ = kIPv6Loopback;
  while (!Port21Free(Address_)) {
    if (Clock::now() >= deadline) {
      Ended_ = "port 21 of ::1 stayed in use for " + std::to_string(kIPv6PortBound.count()) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void RealFtpServer::StartPyftpdlib(const std::string& root) {
  // The server reads the password from its file, which this makes on first use.
  TestAccountPassword();
  // A descriptor on this system, which is the only one that runs real servers.
  int listener = -1;
  if (IPVersion_ == TIdIPVersion::IPv6) {
    Address_ = kIPv6Loopback;
    listener = ClaimIPv6Port21(Clock::now() + kIPv6PortBound);
  } else {
    socketapi::TSocket socket = socketapi::kNoSocket;
    Address_ = ClaimLoopbackPort21(socket);
    listener = static_cast<int>(socket);
  }
  try {
    std::vector<std::string> arguments = LauncherArguments(root);
    arguments.insert(arguments.end(), {"--listen-fd", "3"});
    Pid_ = Spawn(arguments, listener);
  } catch (...) {
    close(listener);
    throw;
  }
  // The child has its own copy now.
  close(listener);
  if (!WaitUntilGreeting()) {
    throw std::runtime_error("pyftpdlib did not start (" + Ended_ + "); its log:\n" + Log());
  }
}

pid_t RealFtpServer::Spawn(const std::vector<std::string>& arguments, int passedFd) {
  const std::string logPath = Instance_ + "/server.log";
  const int log = open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    throw std::runtime_error(ErrnoText("open " + logPath));
  }
  // Everything the child needs is made before the fork: between fork and exec a threaded program
  // may only make plain system calls.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const std::string execFailure = "cannot run " + arguments[0] + "\n";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const std::string message = ErrnoText("fork");
    close(log);
    throw std::runtime_error(message);
  }
  if (pid == 0) {
    // A process group of its own lets Stop reach the server's session processes too.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
      _exit(127);
    }
    // vsftpd writes its start-up errors to descriptor 0, so the log goes there as well.
    dup2(log, 0);
    dup2(log, 1);
    dup2(log, 2);
    if (passedFd >= 0) {
      if (passedFd == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(passedFd, 3);
      }
    }
    execv(argv[0], argv.data());
    if (write(2, execFailure.data(), execFailure.size()) < 0) {
      // Nothing more can be told.
    }
    _exit(127);
  }
  close(log);
  return pid;
}

bool RealFtpServer::WaitUntilGreeting() {
  const auto deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(Pid_, &status, WNOHANG) == Pid_) {
      Pid_ = -1;
      Ended_ = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                                 : "it was ended by signal " + std::to_string(WTERMSIG(status));
      return false;
    }
    // On ::1 a greeting may come from a server another process started there after this one
    // failed to bind: only this server's own listener counts.
    if (Greets(Address_, deadline) &&
        (IPVersion_ == TIdIPVersion::IPv4 || ListensOnIPv6Port21(Pid_))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(std::string(Name()) + " did not greet on " + Address_ +
                           ":21 within 5 s; its log:\n" + Log());
}

void RealFtpServer::Stop() {
  if (Pid_ <= 0) {
    return;
  }
  // The group reaches what the server forks, as long as it stays in it.
  kill(-Pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopBound;
  int status = 0;
  while (waitpid(Pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(-Pid_, SIGKILL);
      waitpid(Pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Pid_ = -1;
  // vsftpd runs each session in a session of its own, out of the group's reach; the sessions of
  // this instance are known by the configuration file on their command line.
  if (Kind_ == Kind::Vsftpd) {
    const std::string commandLine = std::string(kVsftpd) + '\0' + Instance_ + "/vsftpd.conf" + '\0';
    for (int round = 0; round < 3; ++round) {
      bool found = false;
      std::error_code error;
      for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
           entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            ReadWholeFile(entry->path().string() + "/cmdline") == commandLine) {
          kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
          found = true;
        }
      }
      if (!found) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace varnel::test
