#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "varnel/runtime/MemoryStream.h"
#include "varnel/tool/Base64.h"

namespace {

constexpr int64_t kInputSize = int64_t{64} << 20;

// 64 MiB of random bytes and an output block for their text, both written once before timing so
// that no first touch of fresh pages is measured.
struct TBuffers {
  std::vector<unsigned char> Input;
  std::vector<char> Output;

  TBuffers()
      : Input(static_cast<size_t>(kInputSize)),
        Output(static_cast<size_t>(varnel::Base64Length(kInputSize)), '\0') {
    std::mt19937_64 generator(42);
    for (size_t i = 0; i < Input.size(); i += 8) {
      const uint64_t word = generator();
      for (size_t j = 0; j < 8; ++j) Input[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
  }
};

TBuffers& Buffers() {
  static TBuffers buffers;
  return buffers;
}

void BM_EncodeBase64To(benchmark::State& state) {
  TBuffers& b = Buffers();
  for (auto _ : state) {
    varnel::EncodeBase64To(b.Input.data(), kInputSize, b.Output.data());
    benchmark::DoNotOptimize(b.Output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kInputSize);
  state.SetLabel(varnel::detail::Base64UsesAvx2() ? "avx2" : "scalar");
}
BENCHMARK(BM_EncodeBase64To)->Unit(benchmark::kMillisecond);

void BM_EncodeBase64ScalarTo(benchmark::State& state) {
  TBuffers& b = Buffers();
  for (auto _ : state) {
    varnel::detail::EncodeBase64ScalarTo(b.Input.data(), kInputSize, b.Output.data());
    benchmark::DoNotOptimize(b.Output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kInputSize);
}
BENCHMARK(BM_EncodeBase64ScalarTo)->Unit(benchmark::kMillisecond);

// The tool's whole encoding step: from a memory stream's bytes into a freshly allocated text, so
// the first touch of the text's pages is part of the figure.
void BM_EncodeBase64MemoryStream(benchmark::State& state) {
  TBuffers& b = Buffers();
  varnel::TMemoryStream stream;
  stream.WriteBuffer(b.Input.data(), kInputSize);
  for (auto _ : state) {
    stream.SetPosition(0);
    std::string text = varnel::EncodeBase64(stream, kInputSize);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * kInputSize);
}
BENCHMARK(BM_EncodeBase64MemoryStream)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("CPU supports avx2: %s\n", __builtin_cpu_supports("avx2") ? "yes" : "no");
  std::printf("EncodeBase64To takes the %s path\n",
              varnel::detail::Base64UsesAvx2() ? "avx2" : "scalar");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
