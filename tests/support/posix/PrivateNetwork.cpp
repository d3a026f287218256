/*
 * Gives the calling thread a network namespace of its own, with loopback up and the requested IPv6
 * addresses on it, for as long as the object lives. The constructor keeps a descriptor of the
 * original namespace, switches, configures loopback through the ip command and proves each address
 * by binding to it. The destructor uses that descriptor to go back. Both switches affect only the
 * thread that makes them, so the object must be destroyed on the thread that created it.
 */
#include "support/posix/PrivateNetwork.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/TestSocket.h"
#include "varnel/net/SocketApi.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace varnel::test {

namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Runs `arguments` (the program first, looked up in PATH) and waits for it; throws
// std::runtime_error with the command and what it wrote when it cannot be run or fails.
void Run(const std::vector<std::string>& arguments) {
  std::string command;
  for (const std::string& argument : arguments) command += (command.empty() ? "" : " ") + argument;
  int output[2];
  // Close-on-exec keeps the pipe's own descriptors out of the started program; the copies made by
  // dup2 on 1 and 2 stay open.
  if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end, the read loop below would never see the end of the
  // output.
  close(output[1]);
  std::string written;
  if (spawned == 0) {
    char buffer[512];
    // Reads to the end before waiting: a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) != 0;) {
      if (n > 0) written.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
  }
  close(output[0]);
  if (spawned != 0) {
    // posix_spawnp returns its error number instead of setting errno.
    throw std::runtime_error(command + ": cannot start: " + std::strerror(spawned));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(ErrnoText(command + ": waitpid"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The number shown is the raw wait status: on Linux an exit code of 1 appears as 256.
    throw std::runtime_error(command + ": failed (status " + std::to_string(status) +
                             "): " + written);
  }
}

// Whether a socket can be bound to `address` now: the address is there and ready for use.
void CheckBindable(const std::string& address) {
  TestSocket socket = TestSocket::For(address);
  if (const int32_t error = socket.BindTo(address); error != 0) {
    throw std::runtime_error("the private network: cannot bind " + address + ": " +
                             SocketErrorText(error));
  }
}

}  // namespace

PrivateNetwork::PrivateNetwork(const std::vector<std::string>& addresses) {
  Original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (Original_ < 0) throw std::runtime_error(ErrnoText("open /proc/thread-self/ns/net"));
  if (unshare(CLONE_NEWNET) != 0) {
    // Built before the close, which may change errno.
    const std::string message = ErrnoText("unshare(CLONE_NEWNET), which needs root");
    close(std::exchange(Original_, -1));
    throw std::runtime_error(message);
  }
  try {
    // Loopback starts out down in a new namespace, and ::1 is there only once it is up.
    Run({"ip", "link", "set", "lo", "up"});
    for (const std::string& address : addresses) {
      // No duplicate address detection: the address is usable at once.
      Run({"ip", "-6", "address", "add", address + "/128", "dev", "lo", "nodad"});
    }
    CheckBindable("::1");
    for (const std::string& address : addresses) CheckBindable(address);
  } catch (...) {
    // No destructor runs when the constructor throws, so the thread is moved back and the
    // descriptor closed here.
    setns(Original_, CLONE_NEWNET);
    close(std::exchange(Original_, -1));
    throw;
  }
}

PrivateNetwork::~PrivateNetwork() {
  if (setns(Original_, CLONE_NEWNET) != 0) {
    // Recorded as a test failure, since throwing from a destructor would end the program.
    ADD_FAILURE() << ErrnoText("going back to the machine's network namespace (setns)");
  }
  close(Original_);
}

}  // namespace varnel::test
