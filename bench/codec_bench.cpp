// The line codec against references measured in the same run, so the
// printed ratios hold across machines:
//  - decoding the Div call and a response line, against simdjson's DOM
//    parse of the same bytes (a parse only: it builds no Message);
//  - decoding a call that carries keys the decoder does not know (values of
//    every kind, and strings only), stepped over by the reader's skip mode;
//  - encoding those messages, against decoding them;
//  - decoding one line whose argument is 64 MiB of Base64 text, and encoding
//    a message holding 64 MiB of bytes, against memcpy of the same bytes.
//    Both codec calls produce a fresh string each time, as in real use, so
//    the like-for-like reference is memcpy into a freshly allocated buffer
//    (at this size every allocation maps new pages, and faulting them in
//    costs about as much as the copy); memcpy into a reused buffer is shown
//    as well;
//  - peak memory (maxrss of a child process) to read one 256 MiB line through
//    LineReader from a socketpair fed by a thread, and decode it.
// After the usual table a summary measures each ratio again with interleaved
// batches (steadier on a loaded machine) and prints it next to its target.
// Pass --skip_peak_memory to leave out the 256 MiB measurement.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire/base64.hpp"
#include "wire/codec.hpp"
#include "wire/line_reader.hpp"

#if defined(VELMOR_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

namespace {

using namespace velmor::ipc;

constexpr std::string_view kDivCall =
    R"({"type":1,"id":0,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":""})";
constexpr std::string_view kResponse = R"({"type":2,"id":0,"method":"","args":null,"result":[5],"error":""})";
// A call from a peer that adds keys of its own, which the decoder steps
// over: values of every JSON kind, and plain strings only (trace ids and the
// like, the common case).
constexpr std::string_view kUnknownMixed =
    R"({"type":1,"id":0,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":"",)"
    R"("trace":"0af7651916cd43dd8448eb211c80319c","retries":2,"sampled":true,"parent":null,)"
    R"("tags":["a","bb","ccc"],"meta":{"host":"node-7","pid":4242,"load":[0.25,1.5e3]}})";
constexpr std::string_view kUnknownStrings =
    R"({"type":1,"id":0,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":"",)"
    R"("trace":"0af7651916cd43dd8448eb211c80319c","span":"b7ad6b7169203331","user":"alice",)"
    R"("zone":"eu-west-1","client":"velmor-ts/0.1.0","note":"retry after backoff"})";
constexpr std::size_t kBig = std::size_t{64} << 20;
constexpr std::size_t kPeakLine = std::size_t{256} << 20;

// A Base64-looking payload: every character of the alphabet, no escapes.
std::string base64Text(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (std::size_t i = 0; i < n; ++i) s[i] = kAlphabet[(i * 7 + i / 64) % 64];
  return s;
}

const std::string& bigLine() {
  static const std::string line = R"({"type":1,"id":7,"method":"TsIpcApi.XorData","args":[")" + base64Text(kBig) +
                                  R"("],"result":null,"error":""})";
  return line;
}

const Message& bigBytesMessage() {
  static const Message msg = [] {
    Bytes bytes(kBig);
    for (std::size_t i = 0; i < kBig; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    return Message{MsgResponse, 7, "", std::nullopt, std::vector<Value>{Value(std::move(bytes))}, ""};
  }();
  return msg;
}

Message decodeOrDie(std::string_view line) {
  auto msg = DecodeMessage(line);
  if (!msg) {
    std::fprintf(stderr, "decode failed: %s\n", msg.error().message().c_str());
    std::abort();
  }
  return std::move(*msg);
}

void BM_DecodeDivCall(benchmark::State& state) {
  for (auto _ : state) {
    auto msg = DecodeMessage(kDivCall);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDivCall.size()));
}
BENCHMARK(BM_DecodeDivCall);

void BM_DecodeResponse(benchmark::State& state) {
  for (auto _ : state) {
    auto msg = DecodeMessage(kResponse);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kResponse.size()));
}
BENCHMARK(BM_DecodeResponse);

void decodeBench(benchmark::State& state, std::string_view line) {
  if (!DecodeMessage(line)) state.SkipWithError("decode failed");
  for (auto _ : state) {
    auto msg = DecodeMessage(line);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
void BM_DecodeUnknownKeysMixed(benchmark::State& state) { decodeBench(state, kUnknownMixed); }
void BM_DecodeUnknownKeysStrings(benchmark::State& state) { decodeBench(state, kUnknownStrings); }
BENCHMARK(BM_DecodeUnknownKeysMixed);
BENCHMARK(BM_DecodeUnknownKeysStrings);

void BM_EncodeDivCall(benchmark::State& state) {
  const Message msg = decodeOrDie(kDivCall);
  for (auto _ : state) {
    auto line = EncodeMessage(msg);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeDivCall);

void BM_EncodeResponse(benchmark::State& state) {
  const Message msg = decodeOrDie(kResponse);
  for (auto _ : state) {
    auto line = EncodeMessage(msg);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeResponse);

#if defined(VELMOR_HAVE_SIMDJSON)
void simdjsonParse(benchmark::State& state, std::string_view line) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(line);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
void BM_SimdjsonDivCall(benchmark::State& state) { simdjsonParse(state, kDivCall); }
void BM_SimdjsonResponse(benchmark::State& state) { simdjsonParse(state, kResponse); }
BENCHMARK(BM_SimdjsonDivCall);
BENCHMARK(BM_SimdjsonResponse);
#endif

void BM_DecodeBigText(benchmark::State& state) {
  const std::string& line = bigLine();
  for (auto _ : state) {
    auto msg = DecodeMessage(line);
    if (!msg || msg->Args->at(0).ifText()->size() != kBig) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_DecodeBigText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeBigBytes(benchmark::State& state) {
  const Message& msg = bigBytesMessage();
  for (auto _ : state) {
    auto line = EncodeMessage(msg);
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBig));
}
BENCHMARK(BM_EncodeBigBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// memcpy of the 64 MiB line into a freshly allocated buffer, as the decoder's
// text is a fresh allocation; and into one reused buffer.
void BM_MemcpyFresh(benchmark::State& state) {
  const std::string& line = bigLine();
  for (auto _ : state) {
    std::unique_ptr<char[]> copy(new char[line.size()]);
    std::memcpy(copy.get(), line.data(), line.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyReused(benchmark::State& state) {
  const std::string& line = bigLine();
  std::unique_ptr<char[]> copy(new char[line.size()]);
  std::memset(copy.get(), 0, line.size());
  for (auto _ : state) {
    std::memcpy(copy.get(), line.data(), line.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_MemcpyReused)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeBigBytesReusedOutput(benchmark::State& state) {
  const Message& msg = bigBytesMessage();
  std::string out;
  for (auto _ : state) {
    out.clear();  // keeps the capacity: no page faults after the first round
    if (EncodeMessage(msg, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBig));
}
BENCHMARK(BM_EncodeBigBytesReusedOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- paired ratios ---------------------------------------------------------

// Runs batches of a and b alternately and keeps the fastest batch of each.
// Other load on the machine slows some batches and never speeds one up, so
// the minimum of interleaved batches gives a steadier ratio than two
// benchmarks run one after the other.
template <typename A, typename B>
double pairedRatio(A&& a, B&& b, int rounds, int batch) {
  using Clock = std::chrono::steady_clock;
  auto time = [batch](auto& f) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) f();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double bestA = 1e300;
  double bestB = 1e300;
  for (int r = 0; r < rounds; ++r) {
    bestA = std::min(bestA, time(a));
    bestB = std::min(bestB, time(b));
  }
  return bestA / bestB;
}

void decodeDiv() { benchmark::DoNotOptimize(DecodeMessage(kDivCall)); }
void decodeResponse() { benchmark::DoNotOptimize(DecodeMessage(kResponse)); }

void printRatio(const char* what, double ratio, const char* target) {
  std::printf("  %-62s %7.3f  (target %s)\n", what, ratio, target);
}

void printSummary() {
  std::printf("\nSummary: interleaved batches, fastest of each; time ratios unless marked.\n");
  const Message div = decodeOrDie(kDivCall);
  const Message response = decodeOrDie(kResponse);
  auto encodeDiv = [&] { benchmark::DoNotOptimize(EncodeMessage(div)); };
  auto encodeResponse = [&] { benchmark::DoNotOptimize(EncodeMessage(response)); };
#if defined(VELMOR_HAVE_SIMDJSON)
  simdjson::dom::parser parser;
  const simdjson::padded_string paddedDiv(kDivCall);
  const simdjson::padded_string paddedResponse(kResponse);
  auto simdDiv = [&] { benchmark::DoNotOptimize(parser.parse(paddedDiv).error()); };
  auto simdResponse = [&] { benchmark::DoNotOptimize(parser.parse(paddedResponse).error()); };
  printRatio("decode Div call / simdjson DOM parse", pairedRatio(decodeDiv, simdDiv, 300, 2000), "<= 1.5");
  printRatio("decode response / simdjson DOM parse", pairedRatio(decodeResponse, simdResponse, 300, 2000), "<= 1.5");
#else
  std::printf("  (simdjson not found: no DOM parse reference)\n");
#endif
  printRatio("encode Div call / decode Div call", pairedRatio(encodeDiv, decodeDiv, 300, 2000), "< 1");
  printRatio("encode response / decode response", pairedRatio(encodeResponse, decodeResponse, 300, 2000), "< 1");

  // Throughput ratio = inverse time ratio: both sides move the same bytes.
  const std::string& line = bigLine();
  std::unique_ptr<char[]> reused(new char[line.size()]);
  std::memset(reused.get(), 0, line.size());
  auto memcpyFresh = [&] {
    std::unique_ptr<char[]> copy(new char[line.size()]);
    std::memcpy(copy.get(), line.data(), line.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  };
  auto memcpyReused = [&] {
    std::memcpy(reused.get(), line.data(), line.size());
    benchmark::DoNotOptimize(reused.get());
    benchmark::ClobberMemory();
  };
  auto decodeBig = [&] { benchmark::DoNotOptimize(DecodeMessage(line)); };
  const Message& big = bigBytesMessage();
  auto encodeBig = [&] { benchmark::DoNotOptimize(EncodeMessage(big)); };
  std::string out;
  auto encodeBigReused = [&] {
    out.clear();
    benchmark::DoNotOptimize(EncodeMessage(big, out));
  };
  printRatio("decode 64 MiB text line / memcpy to fresh buffer (throughput)",
             1 / pairedRatio(decodeBig, memcpyFresh, 8, 1), ">= 0.40");
  printRatio("decode 64 MiB text line / memcpy to reused buffer (throughput)",
             1 / pairedRatio(decodeBig, memcpyReused, 8, 1), "info");
  printRatio("encode 64 MiB bytes / memcpy to fresh buffer (throughput)", 1 / pairedRatio(encodeBig, memcpyFresh, 8, 1),
             ">= 0.20");
  printRatio("encode 64 MiB bytes, reused output / memcpy reused (throughput)",
             1 / pairedRatio(encodeBigReused, memcpyReused, 8, 1), "info");
}

// --- peak memory -----------------------------------------------------------

// In a child process (so earlier allocations do not count): one thread writes
// a 256 MiB line into a socketpair in 1 MiB pieces, generated on the fly;
// this thread reads it through LineReader and decodes it. Returns the child's
// maxrss in bytes, or nullopt on failure.
std::optional<long long> peakMemoryOfBigLine() {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ::_exit(3);
    std::thread writer([fd = fds[1]] {
      const std::string head = R"({"type":1,"id":1,"method":"TsIpcApi.XorData","args":[")";
      const std::string tail = R"("],"result":null,"error":""})"
                               "\n";
      const std::string chunk = base64Text(1 << 20);
      auto sendAll = [fd](const char* p, std::size_t n) {
        while (n > 0) {
          const ssize_t w = ::write(fd, p, n);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return;
          p += w;
          n -= static_cast<std::size_t>(w);
        }
      };
      std::size_t left = kPeakLine - head.size() - tail.size() + 1;  // + 1: the LF is not part of the line
      sendAll(head.data(), head.size());
      while (left > 0) {
        const std::size_t n = std::min(left, chunk.size());
        sendAll(chunk.data(), n);
        left -= n;
      }
      sendAll(tail.data(), tail.size());
      ::close(fd);
    });
    LineReader reader([fd = fds[0]](char* buffer, std::size_t capacity) -> std::expected<std::size_t, Error> {
      for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(Error::FromErrno("read", errno));
      }
    });
    auto line = reader.next();
    bool ok = line && line->size() == kPeakLine;
    if (ok) {
      auto msg = DecodeMessage(*line);
      ok = msg && msg->Args && msg->Args->at(0).ifText() != nullptr;
    }
    writer.join();
    ::_exit(ok ? 0 : 4);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
#if defined(__APPLE__)
  return static_cast<long long>(usage.ru_maxrss);  // bytes
#else
  return static_cast<long long>(usage.ru_maxrss) * 1024;  // KiB
#endif
}

}  // namespace

int main(int argc, char** argv) {
  bool peakMemory = true;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--skip_peak_memory") == 0) {
      peakMemory = false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // Measured first, before benchmark threads or big buffers exist in this
  // process (the child is forked from it).
  std::optional<long long> peak;
  if (peakMemory) peak = peakMemoryOfBigLine();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printSummary();
  if (peakMemory) {
    if (peak) {
      std::printf("  %-62s %7.3f  (target <= 2.5; %lld MiB for a %zu MiB line)\n",
                  "peak RSS / line size, read + decode one 256 MiB line", static_cast<double>(*peak) / kPeakLine,
                  *peak >> 20, kPeakLine >> 20);
    } else {
      std::printf("  peak memory measurement failed\n");
    }
  }
  return 0;
}
