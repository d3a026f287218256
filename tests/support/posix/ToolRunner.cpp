#include "support/ToolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/TestSystem.h"

namespace varnel::test {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Appends what one read gives, at most `limit` bytes; closes the descriptor at the end of the
// stream or on an error.
void ReadSome(int& fd, std::string& into, std::size_t limit) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit));
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    CloseFd(fd);
  }
}

}  // namespace

ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                const ToolOptions& options) {
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  const bool captureOut = options.stdoutFd < 0 && !options.closeStdout;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if ((captureOut && pipe2(outPipe, O_CLOEXEC) != 0) || pipe2(errPipe, O_CLOEXEC) != 0) {
    const std::string message = std::string("pipe: ") + std::strerror(errno);
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) CloseFd(*fd);
    throw std::runtime_error(message);
  }
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int outTarget = captureOut ? outPipe[1] : options.closeStdout ? devNull : options.stdoutFd;

  ToolRun run;
  run.forkResidentKiB = ResidentKiB();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the test process has other threads.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(devNull, STDIN_FILENO) < 0 || dup2(outTarget, STDOUT_FILENO) < 0 ||
        dup2(errPipe[1], STDERR_FILENO) < 0) {
      _exit(126);
    }
    if (options.closeStdout) {
      close(STDOUT_FILENO);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  const int forkErrno = errno;
  CloseFd(devNull);
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);
  if (pid < 0) {
    CloseFd(outPipe[0]);
    CloseFd(errPipe[0]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(forkErrno));
  }

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.boundMs);
  int outFd = outPipe[0];
  int errFd = errPipe[0];
  if (outFd >= 0 && options.stdoutReadLimit == 0) {
    CloseFd(outFd);
  }
  while (outFd >= 0 || errFd >= 0) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) {
      run.timedOut = true;
      break;
    }
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    const int ready = poll(fds, 2, left);
    if (ready < 0 && errno != EINTR) {
      // Cannot happen with valid descriptors; end the child rather than wait blind.
      run.timedOut = true;
      break;
    }
    if (ready <= 0) {
      continue;
    }
    if (outFd >= 0 && fds[0].revents != 0) {
      ReadSome(outFd, run.out, options.stdoutReadLimit - run.out.size());
      // A reader that has had enough goes away, like "head -c1".
      if (run.out.size() >= options.stdoutReadLimit) {
        CloseFd(outFd);
      }
    }
    if (errFd >= 0 && fds[1].revents != 0) {
      ReadSome(errFd, run.err, static_cast<std::size_t>(-1));
    }
  }

  if (run.timedOut) {
    kill(pid, SIGKILL);
  }
  int status = 0;
  bool reaped = false;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, run.timedOut ? 0 : WNOHANG, &usage);
    if (done == pid) {
      reaped = true;
      run.maxResidentKiB = usage.ru_maxrss;
      break;
    }
    if (done < 0 && errno != EINTR) {
      break;
    }
    if (run.timedOut) {
      continue;
    }
    if (MillisecondsLeft(deadline) == 0) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      continue;
    }
    // The child has closed its pipes and is on its way out; look again shortly.
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  CloseFd(outFd);
  CloseFd(errFd);
  // A child that could not be reaped keeps exit code -1 and no signal: neither can be claimed.
  if (reaped && WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  } else if (reaped && WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace varnel::test
