// Base64 throughput against memcpy of the same number of bytes, measured in
// the same run (memory bandwidth differs between machines; the ratio does
// much less). Throughput counts the binary bytes on both sides: bytes read by
// the encoder, bytes produced by the decoder, which is the stricter measure
// for decoding (its text is 4/3 as long).
//
// After the usual table, a summary prints each codec's rate as a share of
// memcpy's rate at the same size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base64_kernels.hpp"
#include "velmor/ipc/base64.hpp"

namespace {

using velmor::ipc::Bytes;

Bytes RandomBytes(std::size_t size) {
  std::mt19937_64 rng(42);
  Bytes out(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (std::size_t i = size / 8 * 8; i < size; ++i) out[i] = static_cast<std::uint8_t>(rng());
  return out;
}

std::size_t SizeArg(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void BM_Memcpy(benchmark::State& state) {
  const Bytes src = RandomBytes(SizeArg(state));
  Bytes dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}

void BM_Base64Encode(benchmark::State& state, velmor::ipc::Base64Kernel kernel) {
  velmor::ipc::setBase64Kernel(kernel);
  const Bytes src = RandomBytes(SizeArg(state));
  std::string dst(velmor::ipc::Base64EncodedSize(src.size()), '\0');
  for (auto _ : state) {
    velmor::ipc::Base64EncodeInto(src, dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}

// Decoding through the public call, so the result vector is allocated (and
// its pages touched) every time, as a caller pays for it.
void BM_Base64Decode(benchmark::State& state, velmor::ipc::Base64Kernel kernel) {
  velmor::ipc::setBase64Kernel(kernel);
  const Bytes src = RandomBytes(SizeArg(state));
  const std::string text = velmor::ipc::Base64Encode(src);
  for (auto _ : state) {
    auto out = velmor::ipc::Base64Decode(text);
    if (!out || out->size() != src.size()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}

// Text broken into 76-character CRLF lines: the vector path is re-entered
// after every line break.
void BM_Base64DecodeLines(benchmark::State& state, velmor::ipc::Base64Kernel kernel) {
  velmor::ipc::setBase64Kernel(kernel);
  const Bytes src = RandomBytes(SizeArg(state));
  const std::string flat = velmor::ipc::Base64Encode(src);
  std::string text;
  text.reserve(flat.size() + flat.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < flat.size(); i += 76) text.append(flat, i, 76).append("\r\n");
  for (auto _ : state) {
    auto out = velmor::ipc::Base64Decode(text);
    if (!out || out->size() != src.size()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}

constexpr std::int64_t kSmall = 4 << 10;
constexpr std::int64_t kLarge = 64 << 20;

// memcpy first, then each codec with every kernel this machine can run (the
// one chosen by default is the last, the best).
void RegisterAll() {
  benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->Arg(kSmall)->Arg(kLarge)->UseRealTime();
  for (velmor::ipc::Base64Kernel kernel : velmor::ipc::base64Kernels()) {
    const std::string suffix = "/" + std::string(velmor::ipc::base64KernelName(kernel));
    benchmark::RegisterBenchmark(("BM_Base64Encode" + suffix).c_str(), BM_Base64Encode, kernel)
        ->Arg(kSmall)->Arg(kLarge)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Base64Decode" + suffix).c_str(), BM_Base64Decode, kernel)
        ->Arg(kSmall)->Arg(kLarge)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Base64DecodeLines" + suffix).c_str(), BM_Base64DecodeLines, kernel)
        ->Arg(kLarge)->UseRealTime();
  }
}

// Console output plus a closing summary of rates relative to memcpy.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      rates_[{run.run_name.function_name, run.run_name.args}] = it->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-22s %10s %12s %10s\n", "benchmark", "size", "GB/s", "of memcpy");
    for (const auto& [key, rate] : rates_) {
      const auto& [name, args] = key;
      auto base = rates_.find({"BM_Memcpy", args});
      const double ratio = base != rates_.end() && base->second > 0 ? rate / base->second : 0;
      std::printf("%-28s %10s %12.2f %9.1f%%\n", name.c_str(), args.c_str(), rate / 1e9, ratio * 100);
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::pair<std::string, std::string>, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
