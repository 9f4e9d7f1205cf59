// The C++ child (example/cpp_child, built on NewChild) under a C++ parent,
// against references measured in the same run:
//
//   raw ping-pong   one call-sized line between this process and a fork()ed
//                   echo process over a socketpair, both blocking: a round
//                   trip between two plain processes, no library
//   raw pipelined   the same echo process kept 64 lines ahead from one thread
//   bare spawn      the child program started without "--ipc-socket" (it
//                   exits at once): the process's own start-up and exit
//
// Jobs: sequential TsIpcApi.Div round trips (median of the round trips);
// Div calls per second with 64 in flight from one thread (CallAsync
// futures; also with the connection recorded) and from 64 threads; XorData of two 64 MiB byte strings (MB/s of
// one argument's bytes); and Start (listen, spawn, the child connects) to
// the connected parent, against the bare spawn. Every benchmark runs
// kRepetitions times; the summary works from the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
#include "connection/connection.hpp"
#include "connection/context_access.hpp"
#include "parent_api.hpp"
#include "platform/platform.hpp"
#include "velmor/ipc.hpp"

using velmor::ipc::Bytes;
using velmor::ipc::Error;

namespace {

using bench::Clock;
using bench::ParentIpcApi;
using bench::SecondsSince;

// The reporter stores figures from aggregate runs only, and the benchmark library makes aggregates
// only from two or more repetitions. At 1, every library and measured reference figure in the
// summary would print as "-".
constexpr int kRepetitions = 5;
// Shared by the library's window, the thread count and the raw pipeline, so both sides of a ratio
// run at the same depth. The benchmark names and summary labels spell out 64 and have to change
// with it.
constexpr int kInFlight = 64;
constexpr std::int64_t kBatchCalls = 20000;
constexpr std::size_t kMiB = std::size_t{1} << 20;
// The trailing LF is essential: ReadLine returns only at an LF, so an echo without one would leave
// the raw benchmarks blocked.
const std::string kDivLine =
    "{\"type\":1,\"id\":12345,\"method\":\"TsIpcApi.Div\",\"args\":[10,2],\"result\":null,\"error\":\"\"}\n";

// Benchmark name -> counter -> median, filled while the benchmarks run and read by the summary.
// The key leaves out arguments, so XorData is found without its size, and a second size of it
// would overwrite the first.
std::map<std::string, std::map<std::string, double>> gFigures;

// Returns -1 for a benchmark that was filtered out, skipped or failed; Num and Row take a negative
// figure as absent.
double Figure(const std::string& benchmark, const std::string& counter) {
  auto b = gFigures.find(benchmark);
  if (b == gFigures.end()) return -1;
  auto c = b->second.find(counter);
  return c == b->second.end() ? -1 : c->second;
}

// The console table with only the median and cv of repeated runs; keeps the
// medians' counters.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  FigureReporter() : ConsoleReporter(::isatty(1) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (!run.error_occurred && aggregate && run.aggregate_name == "median") {
        // The value is a median over repetitions. For median_us that makes it the median of five
        // medians, each taken over one repetition's round trips.
        for (const auto& [counter, value] : run.counters) gFigures[run.run_name.function_name][counter] = value.value;
      }
      // Failed runs are shown even when they are single repetitions, since otherwise their error
      // text would never reach the console.
      if (run.error_occurred || (aggregate && run.aggregate_name != "mean" && run.aggregate_name != "stddev")) {
        shown.push_back(run);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

// VELMOR_BENCH_CPP_CHILD names another build of the child, to compare two
// builds of it from one parent binary.
std::optional<std::string> CppChild() {
  if (const char* program = std::getenv("VELMOR_BENCH_CPP_CHILD"); program != nullptr && *program != '\0') {
    // Once the variable is set it decides alone: a path that is no regular file gives no child at
    // all, not the built-in one, so a mistyped path cannot pass for a measurement of the other
    // build.
    if (bench::IsFile(program)) return std::string(program);
    return std::nullopt;
  }
#ifdef VELMOR_CPP_CHILD
  if (bench::IsFile(VELMOR_CPP_CHILD)) return std::string(VELMOR_CPP_CHILD);
#endif
  return std::nullopt;
}

// True means the benchmark is already marked as skipped and the caller must return. After
// SkipWithError the loop's body runs zero times.
bool SkipWithoutChild(benchmark::State& state) {
  if (CppChild()) return false;
  state.SkipWithError("cpp_child not built (example/)");
  for (auto _ : state) {}
  return true;
}

// One parent with the C++ child, started on first use and shared.
class Session {
 public:
  // With `recorded`, a second parent whose connection is recorded
  // (SetRecording) into a scratch file.
  static Session* Shared(benchmark::State& state, bool recorded = false) {
    static std::unique_ptr<Session> sessions[2];
    static std::string failures[2];
    std::unique_ptr<Session>& session = sessions[recorded ? 1 : 0];
    std::string& failure = failures[recorded ? 1 : 0];
    if (!session && failure.empty()) {
      auto started = std::make_unique<Session>();
      if (recorded) started->recording_ = bench::FreshSocketPath("recording") + ".jsonl";
      failure = started->start();
      if (failure.empty()) session = std::move(started);
    }
    if (!session) {
      state.SkipWithError(failure.c_str());
      for (auto _ : state) {}
    }
    return session.get();
  }

  ~Session() {
    if (parent_ && started_) (void)parent_->Stop();
    if (!recording_.empty()) std::remove(recording_.c_str());
  }

  // Like the other job functions here, returns an empty string for success and the failure's text
  // otherwise.
  std::string Div() { return check(velmor::ipc::RemoteCall<std::int64_t>(*parent_, "TsIpcApi.Div", 10, 2)); }

  // `total` Divs with `window` in flight from this thread.
  std::string DivWindow(int window, std::int64_t total) {
    std::deque<velmor::ipc::RemoteFuture<std::int64_t>> inFlight;
    // With a window of 64 and 20000 calls, the first pass starts 64 and waits for the oldest; each
    // later pass starts one more, until pass 19937 starts the last and the queue drains. Only the
    // oldest future is waited for, so one slow reply delays the refill even if later ones have
    // arrived.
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

  velmor::ipc::ParentIPC& parent() { return *parent_; }

 private:
  std::string start() {
    auto program = CppChild();
    if (!program) return "cpp_child not built (example/)";
    cmd_ = velmor::ipc::MakeCommand(*program);
    auto parent = velmor::ipc::NewParent(cmd_, &api_);
    if (!parent) return parent.error().message();
    parent_ = std::move(*parent);
    if (!recording_.empty()) parent_->SetRecording(recording_);
    {
      bench::QuietStdout quiet;  // the child's one line of output
      if (Error err = parent_->Start()) return "Start: " + err.message();
    }
    started_ = true;
    for (int i = 0; i < 2000; ++i) {
      if (std::string failure = Div(); !failure.empty()) return "warm-up: " + failure;
    }
    return {};
  }
  std::string check(const std::expected<std::int64_t, Error>& q) const {
    if (!q) return q.error().message();
    return *q == 5 ? std::string() : "wrong quotient " + std::to_string(*q);
  }

  ParentIpcApi api_;
  velmor::ipc::Command cmd_;
  std::unique_ptr<velmor::ipc::ParentIPC> parent_;
  bool started_ = false;
  std::string recording_;  // empty: not recorded
};

// A fork()ed process echoing every byte back over a socketpair.
struct EchoProcess {
  // Each side closes the end it does not use. If the child kept its copy of fds[0], it would hold
  // its own peer open and never see end of stream.
  EchoProcess() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) bench::Die("socketpair");
    pid = ::fork();
    if (pid < 0) bench::Die("fork");
    if (pid == 0) {
      // Only read and write from here on: this process has other threads.
      ::close(fds[0]);
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
        // End of stream means the parent closed its end. _exit skips the static destructors and
        // stdio buffers copied by fork, which belong to the parent.
        if (n <= 0) ::_exit(0);
        // A write may take only part of the data, so the rest is offered again until the whole
        // block is echoed.
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(fds[1], buffer + off, static_cast<std::size_t>(n - off));
          if (w <= 0) ::_exit(1);
          off += w;
        }
      }
    }
    ::close(fds[1]);
    fd = fds[0];
  }
  // The close has to come first: it is what ends the child's read loop, and waiting before it
  // would block forever.
  ~EchoProcess() {
    ::close(fd);
    (void)bench::Reap(pid);
  }
  int fd = -1;
  pid_t pid = -1;
};

// `roundTrip` returns an empty string or an error text. The clock is read before the result is
// examined, and a failed trip ends the benchmark without leaving a sample. Times go to the library
// in seconds and to the samples in microseconds.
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
  if (!samples.empty()) state.counters["median_us"] = bench::Median(samples);
}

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
  // Total calls over total time, not a mean of rates: batches of 20000 taking 0.1 s and 0.3 s give
  // 40000 / 0.4 = 100000 calls/s, where averaging the two rates would give about 133000.
  if (calls > 0) state.counters["calls_per_s"] = static_cast<double>(calls) / seconds;
}

void BM_RawPingPong(benchmark::State& state) {
  EchoProcess echo;
  // `pending` outlives the single round trip because ReadLine may leave bytes in it that belong to
  // the next line.
  std::string pending, reply;
  TimeRoundTrips(state, [&] {
    bench::WriteAll(echo.fd, kDivLine);
    return bench::ReadLine(echo.fd, pending, reply) ? std::string() : std::string("echo process ended");
  });
}

// `window` lines kept in flight from one thread: write them, then one more
// for each echo read.
void BM_RawPipelined(benchmark::State& state) {
  EchoProcess echo;
  std::string pending, reply;
  TimeBatches(state, [&](std::int64_t total) {
    std::int64_t sent = 0, received = 0;
    // The window also prevents a deadlock. 64 lines of 85 bytes are 5440 bytes in flight, while
    // writing all 20000 (1.7 MB) before reading could fill both directions and leave the two
    // processes blocked in their writes.
    while (sent < std::min<std::int64_t>(kInFlight, total)) {
      bench::WriteAll(echo.fd, kDivLine);
      ++sent;
    }
    while (received < total) {
      if (!bench::ReadLine(echo.fd, pending, reply)) return std::string("echo process ended");
      ++received;
      // One line out for each line in keeps 64 in flight until everything is sent; the last 64
      // echoes are then read without refilling.
      if (sent < total) {
        bench::WriteAll(echo.fd, kDivLine);
        ++sent;
      }
    }
    return std::string();
  });
}

void BM_CppChildDiv(benchmark::State& state) {
  Session* session = Session::Shared(state);
  if (session == nullptr) return;
  TimeRoundTrips(state, [&] { return session->Div(); });
}

void BM_CppChildDivAsync(benchmark::State& state) {
  Session* session = Session::Shared(state);
  if (session == nullptr) return;
  TimeBatches(state, [&](std::int64_t calls) { return session->DivWindow(kInFlight, calls); });
}

// The same with the connection recorded: what recording costs a busy
// connection (its summary row wants at most 10 % fewer calls per second).
void BM_CppChildDivAsyncRecorded(benchmark::State& state) {
  Session* session = Session::Shared(state, /*recorded=*/true);
  if (session == nullptr) return;
  TimeBatches(state, [&](std::int64_t calls) { return session->DivWindow(kInFlight, calls); });
}

void BM_CppChildDivThreads(benchmark::State& state) {
  Session* session = Session::Shared(state);
  if (session == nullptr) return;
  TimeBatches(state, [&](std::int64_t calls) {
    std::atomic<std::int64_t> remaining{calls};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // Each thread has one blocking call open at a time, so the thread count is the number in
    // flight. Creating and joining the threads is part of the measured batch.
    for (int t = 0; t < kInFlight; ++t) {
      threads.emplace_back([&] {
        // fetch_sub returns the value before the subtraction, so exactly `calls` claims succeed
        // (20000 down to 1) and each thread stops at its first value of 0 or less. Relaxed order
        // is enough, as the counter publishes no other data.
        while (remaining.fetch_sub(1, std::memory_order_relaxed) > 0) {
          if (!session->Div().empty()) failed = true;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return failed ? std::string("a Div failed") : std::string();
  });
}

// Bytes wrap modulo 256: with 7 and 3 the sequence starts 3, 10, 17, and index 37 gives 262,
// stored as 6.
Bytes Pattern(std::size_t size, unsigned mul, unsigned add) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * mul + add);
  return out;
}

void BM_CppChildXorData(benchmark::State& state) {
  Session* session = Session::Shared(state);
  if (session == nullptr) return;
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes a = Pattern(size, 7, 3);
  const Bytes b = Pattern(size, 13, 5);
  double seconds = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    Bytes data1 = a, data2 = b;  // copied before the clock starts
    const auto t0 = Clock::now();
    auto result =
        velmor::ipc::RemoteCall<Bytes>(session->parent(), "TsIpcApi.XorData", std::move(data1), std::move(data2));
    const double elapsed = SecondsSince(t0);
    // Checks the size and the middle byte only, after the clock has stopped. For 64 MiB the middle
    // index is a multiple of 256, so the inputs there are 3 and 5 and the result must be 6. `a`
    // and `b` stay intact for this because the call consumed copies.
    if (!result || result->size() != size || (*result)[size / 2] != (a[size / 2] ^ b[size / 2])) {
      state.SkipWithError(result ? "XorData gave a wrong result" : result.error().message().c_str());
      break;
    }
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    ++calls;
  }
  // Counts one argument per call, although two travel out and one result comes back. MB is 10^6
  // bytes, so a 64 MiB call lasting about 67 ms comes to 1000 MB/s.
  if (calls > 0)
    state.counters["MB_per_s"] = static_cast<double>(size * static_cast<std::size_t>(calls)) / seconds / 1e6;
}

// The child program started bare: it finds no "--ipc-socket" and exits.
void BM_BareSpawn(benchmark::State& state) {
  if (SkipWithoutChild(state)) return;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    (void)bench::Reap(bench::Spawn({*CppChild()}, bench::Quiet::Both));
    // Read after Reap, so the child's exit is included as well as its start.
    const double elapsed = SecondsSince(t0);
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1e6);
  }
  state.counters["median_us"] = bench::Median(samples);
}

// NewParent and Start until the child is connected; Stop is not timed.
void BM_CppChildStart(benchmark::State& state) {
  if (SkipWithoutChild(state)) return;
  ParentIpcApi api;
  std::vector<double> samples;
  for (auto _ : state) {
    velmor::ipc::Command cmd = velmor::ipc::MakeCommand(*CppChild());
    // Set up before the clock starts, and declared before `parent`, so output stays redirected
    // until the parent has been destroyed.
    bench::QuietStdout quiet;
    const auto t0 = Clock::now();
    auto parent = velmor::ipc::NewParent(cmd, &api);
    Error err = parent ? (*parent)->Start() : parent.error();
    const double elapsed = SecondsSince(t0);
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1e6);
    // Untimed: the child's own Div may still be answering.
    Error stopErr;
    // Stop is retried only while it reports calls in progress, recognised by the exact message
    // text. The sleeps allow at least 0.1 s in total; if it is still busy after that, the last
    // error is reported below.
    for (int i = 0; i < 1000; ++i) {
      stopErr = (*parent)->Stop();
      if (stopErr.message() != "there are calls processing") break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (stopErr) {
      state.SkipWithError(("Stop: " + stopErr.message()).c_str());
      break;
    }
  }
  if (!samples.empty()) state.counters["median_us"] = bench::Median(samples);
}

// A caller's deadline reaching the callee: two connection cores over a
// socketpair, the callee's method waiting on its call's context. Each
// round trip is a call with a deadline 2 ms ahead; the figure is the median
// time from that deadline to the callee's context ending (the cancel's
// line, read and handled on the other side).
struct CancelCallee {
  struct Ended final : velmor::ipc::detail::ContextWaiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Clock::time_point> at;  // guarded by mu
    void onContextEnded() override {
      std::lock_guard lock(mu);
      at = Clock::now();
      cv.notify_all();
    }
  };
  Error Wait(const velmor::ipc::Context& ctx) {
    auto ended = std::make_shared<Ended>();
    if (velmor::ipc::detail::ContextAccess::AddWaiter(ctx, ended)) {
      std::unique_lock lock(ended->mu);
      ended->cv.wait_for(lock, std::chrono::seconds(5), [&] { return ended->at.has_value(); });
    }
    std::lock_guard lock(mu);
    endedAt = ended->at.value_or(Clock::now());
    ++ends;
    cv.notify_all();
    return ctx.Err();
  }
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point endedAt;  // guarded by mu
  std::int64_t ends = 0;      // guarded by mu
};
VELMOR_IPC_ENDPOINT(CancelCallee, Wait)

void BM_CancelReachesCallee(benchmark::State& state) {
  using velmor::ipc::Connection;
  using velmor::ipc::Context;
  auto pair = velmor::ipc::platform::SocketPair();
  if (!pair) {
    state.SkipWithError("socketpair");
    return;
  }
  CancelCallee callee;
  auto caller = std::make_unique<Connection>(velmor::ipc::Registry{}, "/unused.sock", Context());
  auto served = std::make_unique<Connection>(velmor::ipc::mapTypeNames(&callee), "/unused.sock", Context());
  caller->attachConn(std::make_unique<velmor::ipc::platform::UnixConn>(std::move(pair->first)));
  served->attachConn(std::make_unique<velmor::ipc::platform::UnixConn>(std::move(pair->second)));
  std::vector<double> micros;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(2);
    (void)caller->Call(Context::WithDeadline(deadline), "CancelCallee.Wait");
    std::unique_lock lock(callee.mu);
    callee.cv.wait_for(lock, std::chrono::seconds(5), [&] { return callee.ends > rounds; });
    rounds = callee.ends;
    micros.push_back(std::chrono::duration<double, std::micro>(callee.endedAt - deadline).count());
    state.SetIterationTime(SecondsSince(deadline - std::chrono::milliseconds(2)));
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros.empty() ? -1 : micros[micros.size() / 2];
  caller->closeConn();
  served->closeConn();
}

std::string Num(double v, const char* format) {
  if (v < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// A plain quotient, so lower is better for times and higher for rates: 13 us against 10 us prints
// 1.30x. `target` is only printed, never compared with the ratio.
void Row(const char* job, double ours, double theirs, const char* format, const std::string& target) {
  const double ratio = ours >= 0 && theirs > 0 ? ours / theirs : -1;
  std::printf("%-58s %11s %11s %7s  %s\n", job, Num(ours, format).c_str(), Num(theirs, format).c_str(),
              Num(ratio, "%.2fx").c_str(), target.c_str());
}

void PrintSummary() {
  const auto f = Figure;
  std::printf("\nC++ child summary: medians of %d repetitions\n", kRepetitions);
  std::printf("%-58s %11s %11s %7s  %s\n", "job: C++ parent <-> C++ child / reference", "library", "reference", "ratio",
              "target");
  Row("Div sequential, median us / raw ping-pong", f("CppChild/Div/sequential", "median_us"),
      f("Raw/Div/socketpair_pingpong", "median_us"), "%.1f", "<= 1.3x");
  Row("Div 64 in flight one thread, calls/s / raw pipelined",
      f("CppChild/Div/64_in_flight_one_thread_async", "calls_per_s"), f("Raw/Div/pipelined_64", "calls_per_s"), "%.0f",
      ">= 0.5x");
  Row("Div 64 in flight one thread, recorded / not, calls/s",
      f("CppChild/Div/64_in_flight_one_thread_async_recorded", "calls_per_s"),
      f("CppChild/Div/64_in_flight_one_thread_async", "calls_per_s"), "%.0f", ">= 0.91x");
  Row("Div 64 in flight 64 threads, calls/s / raw pipelined", f("CppChild/Div/64_in_flight", "calls_per_s"),
      f("Raw/Div/pipelined_64", "calls_per_s"), "%.0f", "");
  const double xor64 = f("CppChild/XorData", "MB_per_s");
  Row("XorData 64 MiB, MB/s of one argument / 1000 MB/s", xor64, 1000, "%.0f", ">= 1.00x");
  Row("Start to connected, median us / bare spawn and exit", f("CppChild/Start/connected", "median_us"),
      f("Bare/Spawn/exit", "median_us"), "%.0f", "a few ms over");
  Row("Caller's deadline to the callee's context end, median us / 1000 us", f("Cancel/deadline_to_callee", "median_us"),
      1000, "%.0f", "<= 1.00x");
  const double over = f("CppChild/Start/connected", "median_us") - f("Bare/Spawn/exit", "median_us");
  std::printf("(Start over the bare process: %s us)\n", Num(over, "%.0f").c_str());
}

void RegisterAll() {
  auto repeated = [](const char* name, auto function, benchmark::TimeUnit unit) {
    return benchmark::RegisterBenchmark(name, function)->UseManualTime()->Unit(unit)->Repetitions(kRepetitions);
  };
  using benchmark::kMicrosecond, benchmark::kMillisecond;
  repeated("Raw/Div/socketpair_pingpong", BM_RawPingPong, kMicrosecond);
  repeated("Raw/Div/pipelined_64", BM_RawPipelined, kMillisecond);
  repeated("CppChild/Div/sequential", BM_CppChildDiv, kMicrosecond);
  repeated("CppChild/Div/64_in_flight_one_thread_async", BM_CppChildDivAsync, kMillisecond);
  repeated("CppChild/Div/64_in_flight_one_thread_async_recorded", BM_CppChildDivAsyncRecorded, kMillisecond);
  repeated("CppChild/Div/64_in_flight", BM_CppChildDivThreads, kMillisecond);
  repeated("CppChild/XorData", BM_CppChildXorData, kMillisecond)
      ->Arg(static_cast<std::int64_t>(64 * kMiB))
      ->Iterations(3);
  repeated("Bare/Spawn/exit", BM_BareSpawn, kMicrosecond)->Iterations(50);
  repeated("CppChild/Start/connected", BM_CppChildStart, kMicrosecond)->Iterations(50);
  repeated("Cancel/deadline_to_callee", BM_CancelReachesCallee, kMicrosecond)->Iterations(200);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Has to follow the run, which fills gFigures. Skipped or failed benchmarks do not change the
  // exit status.
  PrintSummary();
  return 0;
}
