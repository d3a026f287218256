/*
 * Sends as much as the socket buffer takes without blocking, and leaves any remainder to a thread
 * that may block. Either path ends with a half close, so PeerEnd_ can still receive what the
 * connection writes. The thread sends on PeerEnd_ while SentByConnection receives on it, which
 * works because the two directions are independent.
 */
#include "fuzz/SocketFeed.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fuzz/FuzzCheck.h"

namespace varnel::fuzz {
namespace {

// Sends all of bytes, waiting as the reader drains the socket; stops early only when the reader
// has gone.
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

TSocketFeed::TSocketFeed(std::string_view bytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    Fail("socketpair", "errno " + std::to_string(errno));
  }
  ConnectionEnd_ = fds[0];
  PeerEnd_ = fds[1];
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        send(PeerEnd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A full buffer gives -1 here and leaves sent short of the size, which selects the thread
    // below.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (sent == bytes.size()) {
    shutdown(PeerEnd_, SHUT_WR);
    return;
  }
  // Copied before the thread starts, because the caller's bytes may be gone while it still sends.
  Rest_.assign(bytes.substr(sent));
  Writer_ = std::thread([this] {
    SendAll(PeerEnd_, Rest_);
    shutdown(PeerEnd_, SHUT_WR);
  });
}

TSocketFeed::~TSocketFeed() {
  // Closing an untaken end makes a blocked send fail, so the join returns; PeerEnd_ must outlive
  // the thread.
  if (ConnectionEnd_ >= 0) close(ConnectionEnd_);
  if (Writer_.joinable()) Writer_.join();
  close(PeerEnd_);
}

int TSocketFeed::TakeConnectionEnd() noexcept {
  const int fd = ConnectionEnd_;
  ConnectionEnd_ = -1;
  return fd;
}

std::string TSocketFeed::SentByConnection() {
  std::string bytes;
  char buffer[4096];
  while (true) {
    const ssize_t n = recv(PeerEnd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace varnel::fuzz
