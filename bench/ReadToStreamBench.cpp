// Reading a data connection until the peer closes, beside a plain receive loop as the limit.
//
// Each iteration opens a loopback TCP connection whose peer thread sends 256 MiB and closes. The
// library reads it with ReadToStream into a fresh memory stream (as a retrieve does); the limit is
// a plain recv loop of the same chunk size into a buffer that is already allocated and touched.
// Both run with the default receive size of 32 KiB. A third reads into the stream that encodes
// Base64 as the bytes arrive, as the tool's file branch does, at two receive sizes.
// Figures are bytes per second of the payload.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "varnel/net/IdTCPClient.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/tool/Base64EncodingStream.h"

namespace {

constexpr size_t kPayload = size_t{256} << 20;
constexpr size_t kChunk = 32768;

// A listener on 127.0.0.1 whose accepted connections each get the payload, then a close.
class Sender {
 public:
  Sender() : Block_(1 << 20, 'x') {
    Listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(Listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(Listener_, 4) != 0 ||
        getsockname(Listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    Port_ = ntohs(address.sin_port);
  }
  ~Sender() { close(Listener_); }

  int Port() const { return Port_; }

  // Serves one connection on a thread of its own.
  std::thread ServeOne() {
    return std::thread([this] {
      const int fd = accept(Listener_, nullptr, nullptr);
      size_t left = kPayload;
      while (left > 0) {
        const ssize_t n = send(fd, Block_.data(), std::min(left, Block_.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
      }
      close(fd);
    });
  }

 private:
  std::string Block_;
  int Listener_ = -1;
  int Port_ = 0;
};

// Argument 1 reuses one stream whose block is already touched (like for like with the plain loop);
// argument 0 makes a fresh stream each time, as a retrieve does, paying for first touch.
void ReadToStreamIntoMemoryStream(benchmark::State& state) {
  Sender sender;
  const bool reuse = state.range(0) == 1;
  varnel::TMemoryStream reused;
  if (reuse) {
    reused.SetSize(static_cast<int64_t>(kPayload + kChunk));
    std::memset(reused.Memory(), 1, kPayload + kChunk);
  }
  for (auto _ : state) {
    std::thread peer = sender.ServeOne();
    varnel::TIdTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(sender.Port());
    client.OpenConnection();
    varnel::TMemoryStream fresh;
    varnel::TMemoryStream& stream = reuse ? reused : fresh;
    stream.SetSize(0);
    client.ReadToStream(stream, -1, true);
    peer.join();
    if (stream.Size() != static_cast<int64_t>(kPayload)) state.SkipWithError("short read");
    benchmark::DoNotOptimize(stream.Memory());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

// Argument 1 receives into one buffer already touched; argument 0 maps a fresh one each time.
void PlainRecvLoop(benchmark::State& state) {
  Sender sender;
  const bool reuse = state.range(0) == 1;
  // The fairest limit: memory already touched and backed by huge pages where the kernel allows,
  // so that neither page faults nor TLB misses count against the plain loop.
  const size_t length = kPayload + kChunk;
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::runtime_error("cannot map the buffer");
  madvise(block, length, MADV_HUGEPAGE);
  std::memset(block, 1, length);
  for (auto _ : state) {
    char* buffer = static_cast<char*>(block);
    void* fresh = nullptr;
    if (!reuse) {
      fresh = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (fresh == MAP_FAILED) throw std::runtime_error("cannot map the buffer");
      madvise(fresh, length, MADV_HUGEPAGE);
      buffer = static_cast<char*>(fresh);
    }
    std::thread peer = sender.ServeOne();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(sender.Port()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("connect failed");
    }
    size_t total = 0;
    while (true) {
      const ssize_t n = recv(fd, buffer + total, kChunk, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    close(fd);
    peer.join();
    if (fresh != nullptr) munmap(fresh, length);
    if (total != kPayload) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  munmap(block, length);
}

// A fresh stream each time, as a fetch makes: the bytes pass through the connection's receive
// buffer and only the text, 4/3 of the payload, is touched fresh. The argument is the receive size.
void ReadToStreamIntoEncodingStream(benchmark::State& state) {
  Sender sender;
  for (auto _ : state) {
    std::thread peer = sender.ServeOne();
    varnel::TIdTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(sender.Port());
    client.SetRecvBufferSize(static_cast<int32_t>(state.range(0)));
    client.OpenConnection();
    varnel::TBase64EncodingStream stream;
    client.ReadToStream(stream, -1, true);
    stream.Finish();
    peer.join();
    if (stream.Size() != static_cast<int64_t>(kPayload)) state.SkipWithError("short read");
    benchmark::DoNotOptimize(stream.Text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

BENCHMARK(ReadToStreamIntoMemoryStream)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(PlainRecvLoop)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadToStreamIntoEncodingStream)
    ->Arg(32768)
    ->Arg(262144)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
