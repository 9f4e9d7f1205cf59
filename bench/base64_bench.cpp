// Base64 throughput against memcpy of the same number of bytes, measured in
// the same run (memory bandwidth differs between machines; the ratio much
// less). Throughput counts binary bytes on both sides: bytes read by the
// encoder, bytes produced by the decoder, which is the stricter measure for
// decoding (its text is 4/3 as long).
//
// Two pairs are compared:
//  - the codec proper: Base64EncodeInto / Base64DecodeInto into a reused
//    buffer, against memcpy into a reused buffer (BM_Memcpy);
//  - the allocating calls Base64Encode / Base64Decode, against copying into
//    a freshly allocated vector (BM_MemcpyFresh). At 64 MiB the allocator
//    maps fresh pages each time, and faulting them in costs about as much as
//    the copy itself, for memcpy and codec alike.
// Every codec benchmark runs with each kernel the machine supports. After
// the usual table, a summary prints each rate as a share of its baseline's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/base64.hpp"
#include "wire/base64_kernels.hpp"

namespace {

using velmor::ipc::Base64Kernel;
using velmor::ipc::Bytes;

// A cache-line aligned buffer: glibc's memcpy slows down several times for
// some relative misalignments of source and destination, which would make
// the baseline depend on where malloc happened to put things.
class Buffer {
 public:
  explicit Buffer(std::size_t size) : storage_(new std::uint8_t[size + 64]), size_(size) {
    const auto addr = reinterpret_cast<std::uintptr_t>(storage_.get());
    data_ = storage_.get() + ((64 - addr % 64) % 64);
    std::memset(data_, 0, size);  // fault the pages in before timing
  }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::uint8_t* data_;
  std::size_t size_;
};

Buffer RandomBuffer(std::size_t size) {
  std::mt19937_64 rng(42);
  Buffer out(size);
  for (std::size_t i = 0; i < size; ++i) out.data()[i] = static_cast<std::uint8_t>(rng() >> 56);
  return out;
}

Buffer TextBuffer(const std::string& text) {
  Buffer out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

std::size_t SizeArg(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void SetBytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_Memcpy(benchmark::State& state) {
  const Buffer src = RandomBuffer(SizeArg(state));
  Buffer dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, src.size());
}

void BM_MemcpyFresh(benchmark::State& state) {
  const Buffer src = RandomBuffer(SizeArg(state));
  for (auto _ : state) {
    Bytes dst(src.data(), src.data() + src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, src.size());
}

void BM_Base64EncodeInto(benchmark::State& state, Base64Kernel kernel) {
  velmor::ipc::setBase64Kernel(kernel);
  const Buffer src = RandomBuffer(SizeArg(state));
  Buffer dst(velmor::ipc::Base64EncodedSize(src.size()));
  for (auto _ : state) {
    velmor::ipc::Base64EncodeInto(src.span(), reinterpret_cast<char*>(dst.data()));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, src.size());
}

void BM_Base64Encode(benchmark::State& state, Base64Kernel kernel) {
  velmor::ipc::setBase64Kernel(kernel);
  const Buffer src = RandomBuffer(SizeArg(state));
  for (auto _ : state) {
    std::string text = velmor::ipc::Base64Encode(src.span());
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, src.size());
}

// `lineLength` > 0 breaks the text into CRLF-terminated lines of that many
// characters, which sends the decoder through its careful code at every
// line end.
std::string EncodedText(const Buffer& src, std::size_t lineLength) {
  const std::string flat = velmor::ipc::Base64Encode(src.span());
  if (lineLength == 0) return flat;
  std::string text;
  text.reserve(flat.size() + flat.size() / lineLength * 2 + 2);
  for (std::size_t i = 0; i < flat.size(); i += lineLength) text.append(flat, i, lineLength).append("\r\n");
  return text;
}

void BM_Base64DecodeInto(benchmark::State& state, Base64Kernel kernel, std::size_t lineLength) {
  velmor::ipc::setBase64Kernel(kernel);
  const Buffer src = RandomBuffer(SizeArg(state));
  const Buffer text = TextBuffer(EncodedText(src, lineLength));
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  Buffer dst(velmor::ipc::Base64DecodedMaxSize(text.size()));
  for (auto _ : state) {
    auto n = velmor::ipc::Base64DecodeInto(view, dst.data());
    if (!n || *n != src.size()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, src.size());
}

void BM_Base64Decode(benchmark::State& state, Base64Kernel kernel) {
  velmor::ipc::setBase64Kernel(kernel);
  const Buffer src = RandomBuffer(SizeArg(state));
  const std::string text = EncodedText(src, 0);
  for (auto _ : state) {
    auto out = velmor::ipc::Base64Decode(text);
    if (!out || out->size() != src.size()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
  }
  SetBytes(state, src.size());
}

constexpr std::int64_t kSmall = 4 << 10;
constexpr std::int64_t kLarge = 64 << 20;

// Benchmark name -> the memcpy benchmark it is compared with.
std::map<std::string, std::string> gBaseline;

template <typename... Extra>
void Register(const std::string& name, const std::string& baseline, bool small, void (*fn)(benchmark::State&, Extra...),
              Extra... extra) {
  gBaseline[name] = baseline;
  auto* b = benchmark::RegisterBenchmark(name.c_str(), fn, extra...);
  if (small) b->Arg(kSmall);
  b->Arg(kLarge)->UseRealTime();
}

void RegisterAll() {
  Register("BM_Memcpy", "BM_Memcpy", true, BM_Memcpy);
  Register("BM_MemcpyFresh", "BM_MemcpyFresh", false, BM_MemcpyFresh);
  for (Base64Kernel kernel : velmor::ipc::base64Kernels()) {
    // Names built by append: g++ 12 misreports operator+ on strings here
    // (-Wrestrict).
    const auto name = [kernel](std::string_view base) {
      std::string out(base);
      out.append("/").append(velmor::ipc::base64KernelName(kernel));
      return out;
    };
    Register(name("BM_Base64EncodeInto"), "BM_Memcpy", true, BM_Base64EncodeInto, kernel);
    Register(name("BM_Base64DecodeInto"), "BM_Memcpy", true, BM_Base64DecodeInto, kernel, std::size_t{0});
    Register(name("BM_Base64DecodeIntoLines76"), "BM_Memcpy", false, BM_Base64DecodeInto, kernel, std::size_t{76});
    Register(name("BM_Base64Encode"), "BM_MemcpyFresh", false, BM_Base64Encode, kernel);
    Register(name("BM_Base64Decode"), "BM_MemcpyFresh", false, BM_Base64Decode, kernel);
  }
}

// Console output plus a closing summary of rates relative to the baselines.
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
      const std::pair<std::string, std::string> key(run.run_name.function_name, run.run_name.args);
      if (rates_.find(key) == rates_.end()) order_.push_back(key);
      rates_[key] = it->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-34s %10s %8s  %s\n", "benchmark", "size", "GB/s", "share of baseline");
    for (const auto& key : order_) {
      const auto& [name, args] = key;
      const std::string& baseline = gBaseline[name];
      auto base = rates_.find({baseline, args});
      const double rate = rates_[key];
      if (base == rates_.end() || base->second <= 0 || baseline == name) {
        std::printf("%-34s %10s %8.2f\n", name.c_str(), args.c_str(), rate / 1e9);
      } else {
        std::printf("%-34s %10s %8.2f  %6.1f%% of %s\n", name.c_str(), args.c_str(), rate / 1e9,
                    100 * rate / base->second, baseline.c_str());
      }
    }
    std::fflush(stdout);
  }

 private:
  std::vector<std::pair<std::string, std::string>> order_;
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
