// End to end: a C++ parent calling the real Node child (node ts/dist/index.js)
// through the library, against references measured in the same run:
//
//   fork IPC   the same jobs between two Node processes over the IPC channel
//              of child_process.fork() (bench/node/fork_ipc_reference.js;
//              blobs as Base64 text over the default JSON channel, the
//              encoding this library's wire uses, answered with Base64 text)
//   raw        one call-sized line ping-ponged over a socketpair between this
//              process and a fork()ed child that echoes it, both blocking:
//              one round trip between two plain processes on this machine
//   bare C     a parent of plain read/write calls on one thread, against the
//              same children the library talks to
//
// Jobs: sequential TsIpcApi.Div round trips (median), Div throughput with 64
// calls kept in flight, in two forms: 64 threads each calling Call back to
// back, and one thread keeping 64 CallAsync futures outstanding (start 64,
// then start one more each time the oldest one's Get() returns); XorData
// throughput for 1 MiB and 64 MiB blobs (one blob's size per call, 10^6
// bytes per second); and the parent's peak memory for one large operation,
// each in a short-lived process of its own (bench/programs/bench_peak.cpp):
// an XorData call with two 256 MiB byte strings, an incoming call with a
// 64 MiB method name, and a 128 MiB text echoed by the C child.
//
// The Split rows take a Div apart: the library parent against a C child that
// answers at once (bench/programs/bench_child.c), and a bare C parent against
// the Node child and against the same C child. Each shows one side's share;
// together they say which side bounds a figure.
//
// Every benchmark but the fork IPC reference (kForkRepetitions times) and
// the memory rows (once) runs kRepetitions times; the table shows the median and the spread (cv) of the
// repetitions, and the summary at the end works from those medians, with
// the ratios and targets. The children are started once and shared by the
// benchmarks. One run of the fork IPC reference takes about 15 s (its 64 MiB
// calls take seconds each). Without node or the built script those rows are
// skipped with a message. Meant for --benchmark_min_time=0.2; the 64 MiB
// XorData, the fork reference and the memory rows use fixed iteration counts
// whatever that flag says.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "parent_api.hpp"
#include "velmor/ipc.hpp"

using velmor::ipc::Bytes;
using velmor::ipc::Error;

namespace {

using bench::Clock;
using bench::ParentIpcApi;
using bench::SecondsSince;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kRepetitions = 5;
constexpr int kForkRepetitions = 3;
constexpr int kInFlight = 64;
constexpr std::int64_t kBatchCalls = std::int64_t{kInFlight} * 100;  // per iteration of an in-flight benchmark
// Untimed calls to each child before measuring (the fork reference warms up
// the same way).
constexpr int kWarmUpCalls = 3000;

// ---------------------------------------------------------------------------
// Figures for the summary: benchmark name -> counter -> value, the median of
// the repetitions (or the one run of a benchmark that runs once).

std::map<std::string, std::map<std::string, double>> gFigures;

// A figure, or -1 when it was not measured.
double Figure(const std::string& benchmark, const std::string& counter) {
  const auto bench = gFigures.find(benchmark);
  if (bench == gFigures.end()) return -1;
  const auto value = bench->second.find(counter);
  return value == bench->second.end() ? -1 : value->second;
}

// The console table, showing for a repeated benchmark only the median and cv
// of its repetitions (or its first failure), and keeping the figures.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  FigureReporter() : ConsoleReporter(::isatty(1) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    bool failed = false;
    for (const Run& run : runs) {
      if (run.error_occurred && std::exchange(failed, true)) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      const bool repeated = run.repetitions > 1;
      if (!run.error_occurred && (aggregate ? run.aggregate_name == "median" : !repeated)) {
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        for (const auto& [counter, value] : run.counters) gFigures[name][counter] = value.value;
      }
      if (run.error_occurred || !repeated ||
          (aggregate && run.aggregate_name != "mean" && run.aggregate_name != "stddev"))
        shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

// ---------------------------------------------------------------------------
// The children. Each kind is started once, on first use, and shared:
//   Node        node ts/dist/index.js, the real child
//   CResponder  bench/programs/bench_child.c answering every call with [1]:
//               with it a Div's time is the parent's own share

enum class Peer { Node, CResponder };

// The child's program and arguments (the parent adds "--ipc-socket PATH"),
// or why it cannot run here.
std::expected<std::vector<std::string>, std::string> ChildArgv(Peer peer) {
  if (peer == Peer::Node) {
    auto node = bench::FindNode();
    if (!node) return std::unexpected(std::string("node not found in PATH"));
    auto script = bench::NodeChildScript();
    if (!script)
      return std::unexpected(std::string("ts/dist/index.js missing: run `cd ts && npm ci && npm run build`"));
    return std::vector<std::string>{*node, *script};
  }
  auto child = bench::BenchChild();
  if (!child) return std::unexpected(std::string("bench child not built (bench/programs)"));
  return std::vector<std::string>{*child, "respond"};
}

// Div(10, 2) answers 5 from the Node child, 1 (like everything) from the C one.
std::int64_t Quotient(Peer peer) { return peer == Peer::Node ? 5 : 1; }

// Sessions still running, ended by main before the summary.
std::vector<std::function<void()>> gSessionEnds;

// The shared session of `Session` (LibrarySession or RawChild) with `peer`,
// started on first use; nullptr, with the benchmark skipped, when it cannot
// run here.
template <class Session>
Session* SharedOrSkip(benchmark::State& state, Peer peer) {
  struct Slot {
    bool tried = false;
    std::string failure;
    std::unique_ptr<Session> session;
  };
  static Slot slots[2];
  Slot& slot = slots[peer == Peer::Node ? 0 : 1];
  if (!slot.tried) {
    slot.tried = true;
    auto session = std::make_unique<Session>(peer);
    slot.failure = session->Start();
    if (slot.failure.empty()) {
      slot.session = std::move(session);
      gSessionEnds.push_back([&slot] { slot.session.reset(); });
    }
  }
  if (!slot.session) {
    state.SkipWithError(slot.failure.c_str());
    for (auto _ : state) {}
  }
  return slot.session.get();
}

// The library parent with one child.
class LibrarySession {
 public:
  explicit LibrarySession(Peer peer) : peer_(peer) {}
  ~LibrarySession() {
    if (!started_) return;
    if (Error err = parent_->Stop()) std::fprintf(stderr, "e2e: Stop: %s\n", err.message().c_str());
  }

  // An error text, or empty once the child is up and warmed up.
  std::string Start() {
    auto argv = ChildArgv(peer_);
    if (!argv) return argv.error();
    velmor::ipc::Command cmd = velmor::ipc::MakeCommand(argv->front(), {argv->begin() + 1, argv->end()});
    auto parent = velmor::ipc::NewParent(cmd, &api_);
    if (!parent) return "NewParent: " + parent.error().message();
    parent_ = std::move(*parent);
    {
      bench::QuietStdout quiet;  // the Node child's one line of output stays out of the table
      if (Error err = parent_->Start()) return "Start: " + err.message();
    }
    started_ = true;
    // Untimed Divs first: the child is fully up once it answers, and Node's
    // compiler has optimised the call path after a few thousand.
    for (int i = 0; i < kWarmUpCalls; ++i) {
      if (std::string failure = Div(); !failure.empty()) return "warm-up Div: " + failure;
    }
    return {};
  }

  velmor::ipc::ParentIPC& parent() { return *parent_; }

  // One TsIpcApi.Div(10, 2) through the typed-client path; an error text or
  // empty.
  std::string Div() { return check(velmor::ipc::RemoteCall<std::int64_t>(*parent_, "TsIpcApi.Div", 10, 2)); }

  // `total` Divs from this thread with `window` of them in flight: start
  // `window`, then each time the oldest one's Get() returns start another.
  std::string DivWindow(int window, std::int64_t total) {
    std::deque<velmor::ipc::RemoteFuture<std::int64_t>> inFlight;
    for (std::int64_t started = 0; started < total || !inFlight.empty();) {
      while (started < total && inFlight.size() < static_cast<std::size_t>(window)) {
        inFlight.push_back(velmor::ipc::RemoteCallAsync<std::int64_t>(*parent_, "TsIpcApi.Div", 10, 2));
        ++started;
      }
      std::string failure = check(inFlight.front().Get());
      inFlight.pop_front();
      if (!failure.empty()) return failure;
    }
    return {};
  }

 private:
  std::string check(const std::expected<std::int64_t, Error>& q) const {
    if (!q) return q.error().message();
    if (*q != Quotient(peer_)) return "Div gave a wrong quotient: " + std::to_string(*q);
    return {};
  }

  const Peer peer_;
  ParentIpcApi api_;
  std::unique_ptr<velmor::ipc::ParentIPC> parent_;
  bool started_ = false;
};

// A bare parent with one child: Div lines written and read with plain system
// calls from one thread, so a Div's time is the child's share plus the
// transport.
class RawChild {
 public:
  explicit RawChild(Peer peer) : peer_(peer) {}
  ~RawChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      (void)bench::Reap(pid_);
    }
    if (conn_ >= 0) ::close(conn_);
  }

  std::string Start() {
    auto argv = ChildArgv(peer_);
    if (!argv) return argv.error();
    const std::string path = bench::FreshSocketPath("e2e");
    const int listener = bench::ListenAt(path);
    argv->insert(argv->end(), {"--ipc-socket", path});
    pid_ = bench::Spawn(*argv, bench::Quiet::Stdout);
    conn_ = bench::AcceptOne(listener);
    ::close(listener);
    ::unlink(path.c_str());
    if (peer_ == Peer::Node) {
      // The child's own call to ParentIpcApi.Div comes first; answer it.
      std::string line;
      if (!bench::ReadLine(conn_, pending_, line)) return "node child closed the connection";
      const auto at = line.find("\"id\":");
      const long long id = at == std::string::npos ? 0 : std::atoll(line.c_str() + at + 5);
      bench::WriteAll(conn_, "{\"type\":2,\"id\":" + std::to_string(id) +
                                 ",\"method\":\"\",\"args\":null,\"result\":[4],\"error\":\"\"}\n");
    }
    for (int i = 0; i < kWarmUpCalls; ++i) {
      if (std::string failure = Div(); !failure.empty()) return failure;
    }
    return {};
  }

  // One sequential round trip; an error text or empty.
  std::string Div() { return Pipelined(1, 1); }

  // `total` Divs with `window` of them written ahead of the responses read.
  std::string Pipelined(int window, std::int64_t total) {
    const std::string expected = "\"result\":[" + std::to_string(Quotient(peer_)) + "]";
    std::int64_t sent = 0;
    for (; sent < window && sent < total; ++sent) bench::WriteAll(conn_, callLine(nextId_++));
    std::string line;
    for (std::int64_t received = 0; received < total; ++received) {
      if (!bench::ReadLine(conn_, pending_, line)) return "child closed the connection";
      if (line.find(expected) == std::string::npos) return "unexpected response: " + line;
      if (sent < total) {
        bench::WriteAll(conn_, callLine(nextId_++));
        ++sent;
      }
    }
    return {};
  }

 private:
  static std::string callLine(std::int64_t id) {
    return "{\"type\":1,\"id\":" + std::to_string(id) +
           ",\"method\":\"TsIpcApi.Div\",\"args\":[10,2],\"result\":null,\"error\":\"\"}\n";
  }

  const Peer peer_;
  pid_t pid_ = -1;
  int conn_ = -1;
  std::int64_t nextId_ = 0;
  std::string pending_;
};

// ---------------------------------------------------------------------------
// The two measuring loops.

// Times one round trip per iteration; `roundTrip` returns a failure text,
// empty on success. Reports the median and the 99th percentile.
template <class RoundTrip>
void TimeRoundTrips(benchmark::State& state, RoundTrip roundTrip) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string failure = roundTrip();
    const double elapsed = SecondsSince(t0);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1e6);
  }
  if (samples.empty()) return;
  state.counters["median_us"] = bench::Median(samples);
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() * 99 / 100);
  std::nth_element(samples.begin(), at, samples.end());
  state.counters["p99_us"] = *at;
}

// Times one batch of kBatchCalls calls per iteration; `batch(calls)` makes
// them and returns a failure text, empty on success. Reports calls per second.
template <class Batch>
void TimeBatches(benchmark::State& state, Batch batch) {
  double seconds = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string failure = batch(kBatchCalls);
    const double elapsed = SecondsSince(t0);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    calls += kBatchCalls;
  }
  if (calls == 0) return;
  state.SetItemsProcessed(calls);
  state.counters["calls_per_s"] = static_cast<double>(calls) / seconds;
}

// ---------------------------------------------------------------------------
// Div.

void BM_LibraryDiv(benchmark::State& state, Peer peer) {
  LibrarySession* session = SharedOrSkip<LibrarySession>(state, peer);
  if (session == nullptr) return;
  TimeRoundTrips(state, [&] { return session->Div(); });
}

void BM_RawParentDiv(benchmark::State& state, Peer peer) {
  RawChild* child = SharedOrSkip<RawChild>(state, peer);
  if (child == nullptr) return;
  TimeRoundTrips(state, [&] { return child->Div(); });
}

// Call blocks its thread, so 64 threads keep 64 calls in flight; they live
// for the whole benchmark and are released for each batch.
class CallPool {
 public:
  // `callOnce` makes one call and returns an error text, empty on success.
  CallPool(std::function<std::string()> callOnce, int threads) : callOnce_(std::move(callOnce)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~CallPool() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Runs `calls` calls spread over the threads; returns the first failure
  // any call had, or empty.
  std::string Run(std::int64_t calls) {
    std::unique_lock lock(mu_);
    remaining_.store(calls, std::memory_order_relaxed);
    active_ = static_cast<int>(threads_.size());
    ++generation_;
    wake_.notify_all();
    done_.wait(lock, [&] { return active_ == 0; });
    return failure_;
  }

 private:
  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
      }
      while (remaining_.fetch_sub(1, std::memory_order_relaxed) > 0) {
        if (std::string failure = callOnce_(); !failure.empty()) {
          std::lock_guard lock(mu_);
          if (failure_.empty()) failure_ = std::move(failure);
        }
      }
      std::lock_guard lock(mu_);
      if (--active_ == 0) done_.notify_one();
    }
  }

  const std::function<std::string()> callOnce_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::uint64_t generation_ = 0;  // guarded by mu_
  int active_ = 0;                // guarded by mu_
  bool quit_ = false;             // guarded by mu_
  std::string failure_;           // guarded by mu_
  std::atomic<std::int64_t> remaining_{0};
  std::vector<std::thread> threads_;
};

void BM_LibraryDivThreads(benchmark::State& state, Peer peer) {
  LibrarySession* session = SharedOrSkip<LibrarySession>(state, peer);
  if (session == nullptr) return;
  CallPool pool([session] { return session->Div(); }, kInFlight);
  TimeBatches(state, [&](std::int64_t calls) { return pool.Run(calls); });
}

void BM_LibraryDivAsync(benchmark::State& state, Peer peer) {
  LibrarySession* session = SharedOrSkip<LibrarySession>(state, peer);
  if (session == nullptr) return;
  TimeBatches(state, [&](std::int64_t calls) { return session->DivWindow(kInFlight, calls); });
}

void BM_RawParentDivPipelined(benchmark::State& state, Peer peer) {
  RawChild* child = SharedOrSkip<RawChild>(state, peer);
  if (child == nullptr) return;
  TimeBatches(state, [&](std::int64_t calls) { return child->Pipelined(kInFlight, calls); });
}

// ---------------------------------------------------------------------------
// Library: XorData. The typed client takes its byte strings by value; the
// copies are made before the clock starts, so the time is the call's alone:
// Base64 and JSON out, the child's work, JSON and Base64 back.

Bytes Pattern(std::size_t size, unsigned mul, unsigned add) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * mul + add);
  return out;
}

// One XorData call on copies of `a` and `b`; the seconds it took, or an
// error text. `check` compares the result with a ^ b at a few thousand
// places.
std::expected<double, std::string> XorOnce(LibrarySession& session, const Bytes& a, const Bytes& b, bool check) {
  Bytes data1 = a;
  Bytes data2 = b;
  const auto t0 = Clock::now();
  auto result =
      velmor::ipc::RemoteCall<Bytes>(session.parent(), "TsIpcApi.XorData", std::move(data1), std::move(data2));
  const double elapsed = SecondsSince(t0);
  if (!result) return std::unexpected(result.error().message());
  if (check) {
    bool same = result->size() == a.size();
    for (std::size_t i = 0; same && i < a.size(); i += 4093) same = (*result)[i] == (a[i] ^ b[i]);
    if (!same) return std::unexpected(std::string("XorData gave a wrong result"));
  }
  return elapsed;
}

void BM_LibraryXorData(benchmark::State& state) {
  LibrarySession* session = SharedOrSkip<LibrarySession>(state, Peer::Node);
  if (session == nullptr) return;
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes a = Pattern(size, 7, 3);
  const Bytes b = Pattern(size, 13, 5);
  // Untimed warm-up, once per size: the child's compiler and both sides'
  // buffers settle in the first calls of a size (the first 64 MiB call takes
  // about twice as long as the later ones).
  static std::vector<std::size_t> warmedUp;
  const int warmUps = std::ranges::count(warmedUp, size) > 0 ? 0 : size > 8 * kMiB ? 1 : 3;
  warmedUp.push_back(size);
  for (int i = 0; i < warmUps; ++i) {
    if (auto warm = XorOnce(*session, a, b, i == 0); !warm) {
      state.SkipWithError(warm.error().c_str());
      for (auto _ : state) {}
      return;
    }
  }
  double seconds = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto elapsed = XorOnce(*session, a, b, false);
    if (!elapsed) {
      state.SkipWithError(elapsed.error().c_str());
      break;
    }
    state.SetIterationTime(*elapsed);
    seconds += *elapsed;
    ++calls;
  }
  if (calls == 0) return;
  state.SetBytesProcessed(calls * static_cast<std::int64_t>(size));
  state.counters["MB_per_s"] = static_cast<double>(size) * static_cast<double>(calls) / seconds / 1e6;
}

// ---------------------------------------------------------------------------
// Raw: one call-sized line and back over a socketpair.

void BM_RawPingPong(benchmark::State& state) {
  const std::string line =
      "{\"type\":1,\"id\":12345,\"method\":\"TsIpcApi.Div\",\"args\":[10,2],\"result\":null,\"error\":\"\"}\n";
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) bench::Die("socketpair");
  const pid_t pid = ::fork();
  if (pid < 0) bench::Die("fork");
  if (pid == 0) {
    // The echoing child: only read and write from here on (this process has
    // other threads, whose locks the child must not touch).
    ::close(fds[0]);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
      if (n <= 0) ::_exit(0);
      ssize_t off = 0;
      while (off < n) {
        const ssize_t w = ::write(fds[1], buffer + off, static_cast<std::size_t>(n - off));
        if (w <= 0) ::_exit(1);
        off += w;
      }
    }
  }
  ::close(fds[1]);
  const int fd = fds[0];
  std::string pending, reply;
  TimeRoundTrips(state, [&] {
    bench::WriteAll(fd, line);
    return bench::ReadLine(fd, pending, reply) ? std::string() : std::string("echo child ended");
  });
  ::close(fd);
  (void)bench::Reap(pid);
}

// ---------------------------------------------------------------------------
// Programs run to completion: the fork IPC reference and the peak-memory
// rows.

// Runs `argv` and returns its standard output, or nullopt when it failed.
std::optional<std::string> Capture(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) bench::Die("pipe");
  const pid_t pid = bench::Spawn(argv, bench::Quiet::None, out[1]);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const int status = bench::Reap(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// The number after "key": in a flat JSON object, or -1.
double JsonNumber(const std::string& json, const char* key) {
  std::string needle = "\"";
  needle.append(key).append("\":");
  const auto at = json.find(needle);
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + needle.size(), nullptr);
}

void BM_ForkIpcReference(benchmark::State& state) {
  auto node = bench::FindNode();
  const std::string script = bench::SourceDir() + "/bench/node/fork_ipc_reference.js";
  if (!node || !bench::IsFile(script)) {
    state.SkipWithError(node ? "bench/node/fork_ipc_reference.js missing" : "node not found in PATH");
    for (auto _ : state) {}
    return;
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto out = Capture({*node, script});
    state.SetIterationTime(SecondsSince(t0));
    if (!out) {
      state.SkipWithError("fork_ipc_reference.js failed");
      break;
    }
    for (const char* key : {"div_median_us", "div_p99_us", "inflight64_calls_per_s", "xor_1mib_base64_mb_per_s",
                            "xor_64mib_base64_mb_per_s", "xor_1mib_advanced_mb_per_s", "xor_64mib_advanced_mb_per_s"}) {
      state.counters[key] = JsonNumber(*out, key);
    }
  }
}

// One operation of bench/programs/bench_peak.cpp: its mode, its payload (one
// argument's size, the line's, the text's) and the child it runs with.
struct PeakJob {
  const char* mode;
  std::size_t bytes;
  Peer peer;
};

// The parent's peak RSS over its baseline for one operation, per payload byte.
void BM_PeakMemory(benchmark::State& state, PeakJob job) {
  auto peak = bench::BenchPeak();
  auto child = ChildArgv(job.peer);
  if (!peak || !child) {
    state.SkipWithError(!peak ? "bench_peak not built (bench/programs)" : child.error().c_str());
    for (auto _ : state) {}
    return;
  }
  // bench_peak MODE BYTES PROGRAM [SCRIPT]: it chooses the C child's mode.
  std::vector<std::string> argv = {*peak, job.mode, std::to_string(job.bytes), child->front()};
  if (job.peer == Peer::Node) argv.push_back((*child)[1]);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto out = Capture(argv);
    state.SetIterationTime(SecondsSince(t0));
    if (!out) {
      state.SkipWithError("bench_peak failed (see its message above)");
      break;
    }
    const double baseline = JsonNumber(*out, "baseline_bytes");
    const double arguments = JsonNumber(*out, "arguments_bytes");
    const double peakOver = JsonNumber(*out, "peak_bytes") - baseline;
    const auto payload = static_cast<double>(job.bytes);
    state.counters["payload_MiB"] = payload / kMiB;
    state.counters["peak_MiB"] = peakOver / kMiB;
    state.counters["peak_per_payload"] = peakOver / payload;
    if (arguments >= 0) state.counters["arguments_per_payload"] = (arguments - baseline) / payload;
    state.counters["stop_refused_ms"] = JsonNumber(*out, "stop_refused_s") * 1e3;
  }
}

// ---------------------------------------------------------------------------

void RegisterAll() {
  auto add = [](const char* name, auto function, benchmark::TimeUnit unit, auto... args) {
    return benchmark::RegisterBenchmark(name, function, args...)->UseManualTime()->Unit(unit);
  };
  auto repeated = [&](const char* name, auto function, benchmark::TimeUnit unit, auto... args) {
    return add(name, function, unit, args...)->Repetitions(kRepetitions);
  };
  using benchmark::kMicrosecond, benchmark::kMillisecond, benchmark::kSecond;
  repeated("Raw/Div/socketpair_pingpong", BM_RawPingPong, kMicrosecond);
  // A single run of it varies by tens of percent: the median of three.
  add("ForkIpc/AllJobs", BM_ForkIpcReference, kSecond)->Iterations(1)->Repetitions(kForkRepetitions);
  repeated("Library/Div/sequential", BM_LibraryDiv, kMicrosecond, Peer::Node);
  repeated("Library/Div/64_in_flight", BM_LibraryDivThreads, kMillisecond, Peer::Node);
  repeated("Library/Div/64_in_flight_one_thread_async", BM_LibraryDivAsync, kMillisecond, Peer::Node);
  repeated("Library/XorData", BM_LibraryXorData, kMillisecond)->Arg(static_cast<std::int64_t>(kMiB));
  // A 64 MiB call takes about a second: a fixed few of them, whatever the
  // command line's minimum time.
  repeated("Library/XorData", BM_LibraryXorData, kMillisecond)
      ->Arg(static_cast<std::int64_t>(64 * kMiB))
      ->Iterations(2);
  // Where the time of a Div goes: each side against a bare peer.
  repeated("Split/Div/sequential/library_parent_C_child", BM_LibraryDiv, kMicrosecond, Peer::CResponder);
  repeated("Split/Div/sequential/raw_parent_node_child", BM_RawParentDiv, kMicrosecond, Peer::Node);
  repeated("Split/Div/64_in_flight/library_parent_C_child", BM_LibraryDivThreads, kMillisecond, Peer::CResponder);
  repeated("Split/Div/64_in_flight_one_thread_async/library_parent_C_child", BM_LibraryDivAsync, kMillisecond,
           Peer::CResponder);
  repeated("Split/Div/64_in_flight/raw_parent_node_child", BM_RawParentDivPipelined, kMillisecond, Peer::Node);
  repeated("Split/Div/64_in_flight/raw_parent_C_child", BM_RawParentDivPipelined, kMillisecond, Peer::CResponder);
  // Peak memory, one short-lived process per row.
  add("Memory/XorData_2x256MiB/node_child", BM_PeakMemory, kSecond, PeakJob{"xor", 256 * kMiB, Peer::Node})
      ->Iterations(1);
  add("Memory/method_name_64MiB/C_child", BM_PeakMemory, kSecond, PeakJob{"method", 64 * kMiB, Peer::CResponder})
      ->Iterations(1);
  add("Memory/echo_128MiB_text/C_child", BM_PeakMemory, kSecond, PeakJob{"echo", 128 * kMiB, Peer::CResponder})
      ->Iterations(1);
}

// ---------------------------------------------------------------------------
// The summary.

std::string Num(double v, const char* format = "%.1f") {
  if (v < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// One job: the library's figure, the reference's, their ratio and, when
// `target` is positive, whether the ratio meets it (at most or at least).
void Row(const char* job, double ours, double theirs, const char* format, double target, bool atMost) {
  const bool measured = ours >= 0 && theirs > 0;
  const double ratio = measured ? ours / theirs : -1;
  std::string verdict;
  if (target > 0) {
    verdict = (atMost ? "<= " : ">= ") + Num(target, "%.2fx") + " ";
    verdict += !measured ? "not measured" : (atMost ? ratio <= target : ratio >= target) ? "met" : "MISSED";
  }
  std::printf("%-62s %11s %11s %7s  %s\n", job, Num(ours, format).c_str(), Num(theirs, format).c_str(),
              Num(ratio, "%.2fx").c_str(), verdict.c_str());
}

void PrintSummary() {
  auto f = Figure;
  const std::string forkIpc = "ForkIpc/AllJobs";
  std::printf("\nEnd-to-end summary: medians of %d repetitions (fork IPC of %d, memory rows run once)\n", kRepetitions,
              kForkRepetitions);
  std::printf("%-62s %11s %11s %7s  %s\n", "job: library / reference", "library", "reference", "ratio", "target");
  Row("Div sequential, median us: node child / fork IPC", f("Library/Div/sequential", "median_us"),
      f(forkIpc, "div_median_us"), "%.1f", 0.35, true);
  Row("Div sequential, median us: C child / raw C ping-pong",
      f("Split/Div/sequential/library_parent_C_child", "median_us"), f("Raw/Div/socketpair_pingpong", "median_us"),
      "%.1f", 0.5, true);
  Row("Div 64 in flight, calls/s, 64 threads: node child / fork IPC", f("Library/Div/64_in_flight", "calls_per_s"),
      f(forkIpc, "inflight64_calls_per_s"), "%.0f", 1.0, false);
  Row("Div 64 in flight, calls/s, one thread: node child / fork IPC",
      f("Library/Div/64_in_flight_one_thread_async", "calls_per_s"), f(forkIpc, "inflight64_calls_per_s"), "%.0f", 1.5,
      false);
  Row("Div 64 in flight, calls/s, 64 threads: C child / bare C parent",
      f("Split/Div/64_in_flight/library_parent_C_child", "calls_per_s"),
      f("Split/Div/64_in_flight/raw_parent_C_child", "calls_per_s"), "%.0f", -1, false);
  Row("Div 64 in flight, calls/s, one thread: C child / bare C parent",
      f("Split/Div/64_in_flight_one_thread_async/library_parent_C_child", "calls_per_s"),
      f("Split/Div/64_in_flight/raw_parent_C_child", "calls_per_s"), "%.0f", 0.8, false);
  Row("XorData 64 MiB, MB/s: node child / fork IPC", f("Library/XorData/67108864", "MB_per_s"),
      f(forkIpc, "xor_64mib_base64_mb_per_s"), "%.1f", 4.0, false);
  Row("Peak RSS, XorData 2x256 MiB to node child: MiB / one argument",
      f("Memory/XorData_2x256MiB/node_child", "peak_MiB"), f("Memory/XorData_2x256MiB/node_child", "payload_MiB"),
      "%.0f", 3.5, true);
  Row("Peak RSS, incoming call, 64 MiB method name: MiB / line", f("Memory/method_name_64MiB/C_child", "peak_MiB"),
      f("Memory/method_name_64MiB/C_child", "payload_MiB"), "%.0f", 3.0, true);
  Row("Peak RSS, 128 MiB text echoed by the C child: MiB / text", f("Memory/echo_128MiB_text/C_child", "peak_MiB"),
      f("Memory/echo_128MiB_text/C_child", "payload_MiB"), "%.0f", 3.0, true);
  Row("(Div sequential, p99 us: node child / fork IPC)", f("Library/Div/sequential", "p99_us"),
      f(forkIpc, "div_p99_us"), "%.1f", -1, true);
  Row("(XorData 1 MiB, MB/s: node child / fork IPC)", f("Library/XorData/1048576", "MB_per_s"),
      f(forkIpc, "xor_1mib_base64_mb_per_s"), "%.1f", -1, false);

  std::printf("\nWhere a Div's time goes (each side against a bare peer)\n");
  std::printf("%-50s %14s %14s %14s\n", "pair", "median (us)", "64 threads/s", "one thread/s");
  auto split = [&](const char* pair, const std::string& sequential, const std::string& threads,
                   const std::string& oneThread) {
    std::printf("%-50s %14s %14s %14s\n", pair, Num(f(sequential, "median_us")).c_str(),
                Num(f(threads, "calls_per_s"), "%.0f").c_str(), Num(f(oneThread, "calls_per_s"), "%.0f").c_str());
  };
  split("bare C parent <-> echo process (socketpair)", "Raw/Div/socketpair_pingpong", "", "");
  split("bare C parent <-> bare C child", "", "", "Split/Div/64_in_flight/raw_parent_C_child");
  split("library parent <-> bare C child (library's share)", "Split/Div/sequential/library_parent_C_child",
        "Split/Div/64_in_flight/library_parent_C_child",
        "Split/Div/64_in_flight_one_thread_async/library_parent_C_child");
  split("bare C parent <-> node child (the child's share)", "Split/Div/sequential/raw_parent_node_child", "",
        "Split/Div/64_in_flight/raw_parent_node_child");
  split("library parent <-> node child (the product)", "Library/Div/sequential", "Library/Div/64_in_flight",
        "Library/Div/64_in_flight_one_thread_async");
  std::printf("(bare C parents keep 64 calls in flight from one thread, writing ahead of the responses)\n");

  std::printf(
      "\nPeak RSS over the baseline after Start, per payload byte; the caller's own arguments (moved\n"
      "into the call) and the result it gets back are part of it\n");
  for (const char* row :
       {"Memory/XorData_2x256MiB/node_child", "Memory/method_name_64MiB/C_child", "Memory/echo_128MiB_text/C_child"}) {
    std::printf("  %-40s peak %5sx", row, Num(f(row, "peak_per_payload"), "%.2f").c_str());
    if (f(row, "arguments_per_payload") >= 0) {
      std::printf("  (the arguments alone %sx, the call beyond them %sx)",
                  Num(f(row, "arguments_per_payload"), "%.2f").c_str(),
                  Num(f(row, "peak_per_payload") - f(row, "arguments_per_payload"), "%.2f").c_str());
    }
    std::printf("\n");
  }
  if (f(forkIpc, "xor_64mib_advanced_mb_per_s") >= 0) {
    std::printf("\n(fork IPC with serialization \"advanced\", binary Buffers: XorData 1 MiB %s MB/s, 64 MiB %s MB/s)\n",
                Num(f(forkIpc, "xor_1mib_advanced_mb_per_s")).c_str(),
                Num(f(forkIpc, "xor_64mib_advanced_mb_per_s")).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (auto& end : gSessionEnds) end();
  PrintSummary();
  return 0;
}
