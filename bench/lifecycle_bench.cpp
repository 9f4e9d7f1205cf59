// What the library adds to a child's start-up and shutdown.
//
// `Start` (listen, spawn, accept) and `Stop` (SIGINT, wait, clean up) are
// timed against the same steps done with bare system calls on the same
// child, in the same run:
//
//   tiny   bench/programs/bench_child.c: connects at once, then blocks
//          reading until SIGINT; a plain C program, so its own start-up is
//          about as cheap as a process gets and the library's share shows.
//   node   node ts/dist/index.js, the demo's child (skipped when node or the
//          script is missing). Before Stop each variant waits for, and
//          answers, the child's one call to ParentIpcApi.Div, so both stop
//          a child in the same state.
//
// A third pair times a whole start-call-stop cycle with the tiny child
// answering one call. The process alone (spawn, exit, reap) is measured too:
// it is what the child itself costs before any IPC happens.
//
// Each benchmark reports its iteration time as the manual time; the summary
// after the table uses medians. The node benchmarks set their own minimum
// time (a node start takes tens of milliseconds, and a median of two or
// three samples says little).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.hpp"
#include "velmor/ipc.hpp"

using velmor::ipc::Error;

// The parent endpoint the node child calls once after connecting. It only
// counts, so a benchmark can wait until the call has been answered.
struct ParentIpcApi {
  std::atomic<int>* divCalls = nullptr;
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) const {
    divCalls->fetch_add(1, std::memory_order_release);
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
};
VELMOR_IPC_ENDPOINT(ParentIpcApi, Div)

namespace {

using bench::Clock;
using bench::SecondsSince;

constexpr double kNodeMinTime = 1.0;

// Medians in microseconds, per benchmark, for the summary.
struct Timings {
  double start = -1;
  double stop = -1;
  double total = -1;
  double startIqr = -1;  // interquartile range of the start samples: their spread
  std::size_t samples = 0;
};
std::map<std::string, Timings> gTimings;

double Micros(double seconds) { return seconds * 1e6; }

void Record(benchmark::State& state, const std::string& key, const std::vector<double>& starts,
            const std::vector<double>& stops, const std::vector<double>& totals) {
  Timings t;
  t.samples = std::max({starts.size(), stops.size(), totals.size()});
  if (starts.size() >= 4) {
    std::vector<double> sorted = starts;
    std::sort(sorted.begin(), sorted.end());
    t.startIqr = Micros(sorted[sorted.size() * 3 / 4] - sorted[sorted.size() / 4]);
  }
  if (!starts.empty()) t.start = Micros(bench::Median(starts));
  if (!stops.empty()) t.stop = Micros(bench::Median(stops));
  if (!totals.empty()) t.total = Micros(bench::Median(totals));
  if (t.start >= 0) state.counters["start_us"] = t.start;
  if (t.stop >= 0) state.counters["stop_us"] = t.stop;
  if (t.total >= 0) state.counters["median_us"] = t.total;
  gTimings[key] = t;  // the last (measured) run of the benchmark wins
}

// The child's command line for one run, or why there is none.
struct ChildKind {
  std::string key;
  std::vector<std::string> argv;  // program and its arguments, without the socket
  std::string missing;            // set when the child cannot run here
};

ChildKind TinyChild(const char* mode) {
  ChildKind kind{"tiny", {}, {}};
  if (auto child = bench::BenchChild()) {
    kind.argv = {*child, mode};
  } else {
    kind.missing = "bench child not built: add add_subdirectory(programs) to bench/CMakeLists.txt";
  }
  return kind;
}

ChildKind NodeChild() {
  ChildKind kind{"node", {}, {}};
  auto node = bench::FindNode();
  auto script = bench::NodeChildScript();
  if (!node) {
    kind.missing = "node not found in PATH";
  } else if (!script) {
    kind.missing = "ts/dist/index.js missing: run `cd ts && npm ci && npm run build`";
  } else {
    kind.argv = {*node, *script};
  }
  return kind;
}

bool SkipIfMissing(benchmark::State& state, const ChildKind& kind) {
  if (kind.missing.empty()) return false;
  state.SkipWithError(kind.missing.c_str());
  for (auto _ : state) {}
  return true;
}

// --- the process alone -------------------------------------------------------

// Spawn, exit, reap. For the tiny child its "exit" mode; for node the script
// without a socket argument, which makes it print its usage (to the null
// device) and exit: node's start-up plus loading the script.
void BM_ChildAlone(benchmark::State& state, ChildKind kind, bool forkExec) {
  if (SkipIfMissing(state, kind)) return;
  std::vector<std::string> argv = kind.argv;
  if (kind.key == "tiny") argv.back() = "exit";
  std::vector<double> totals;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const pid_t pid = forkExec ? bench::ForkExec(argv) : bench::Spawn(argv, bench::Quiet::Both);
    (void)bench::Reap(pid);
    const double elapsed = SecondsSince(t0);
    state.SetIterationTime(elapsed);
    totals.push_back(elapsed);
  }
  Record(state, kind.key + (forkExec ? "/alone-fork" : "/alone"), {}, {}, totals);
}

// --- without the library -----------------------------------------------------

// One raw child session: listen, spawn with --ipc-socket, accept, close the
// listener (start); SIGINT, reap, close (stop).
struct RawSession {
  std::string path;
  int listener = -1;
  int conn = -1;
  pid_t pid = -1;
  std::string pending;

  void Start(const std::vector<std::string>& argv) {
    path = bench::FreshSocketPath("raw");
    listener = bench::ListenAt(path);
    std::vector<std::string> args = argv;
    args.push_back("--ipc-socket");
    args.push_back(path);
    pid = bench::Spawn(args, bench::Quiet::Stdout);
    conn = bench::AcceptOne(listener);
    ::close(listener);
    ::unlink(path.c_str());
  }

  // Answers the node child's call to ParentIpcApi.Div.
  void AnswerOneCall() {
    std::string line;
    if (!bench::ReadLine(conn, pending, line)) bench::Die("child closed before calling");
    const auto at = line.find("\"id\":");
    const long long id = at == std::string::npos ? 0 : std::atoll(line.c_str() + at + 5);
    bench::WriteAll(conn, "{\"type\":2,\"id\":" + std::to_string(id) +
                              ",\"method\":\"\",\"args\":null,\"result\":[4],\"error\":\"\"}\n");
  }

  void Stop() {
    ::kill(pid, SIGINT);
    (void)bench::Reap(pid);
    ::close(conn);
    ::unlink(path.c_str());
  }
};

void BM_RawStartStop(benchmark::State& state, ChildKind kind) {
  if (SkipIfMissing(state, kind)) return;
  std::vector<double> starts, stops;
  for (auto _ : state) {
    RawSession session;
    auto t0 = Clock::now();
    session.Start(kind.argv);
    const double start = SecondsSince(t0);
    if (kind.key == "node") session.AnswerOneCall();
    t0 = Clock::now();
    session.Stop();
    const double stop = SecondsSince(t0);
    state.SetIterationTime(start + stop);
    starts.push_back(start);
    stops.push_back(stop);
  }
  Record(state, kind.key + "/raw", starts, stops, {});
}

// Start, one call answered by the tiny child, stop: the cycle below, bare.
void BM_RawCycle(benchmark::State& state, ChildKind kind) {
  if (SkipIfMissing(state, kind)) return;
  const std::string callLine =
      "{\"type\":1,\"id\":0,\"method\":\"Bench.Ping\",\"args\":null,\"result\":null,\"error\":\"\"}\n";
  std::vector<double> totals;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    RawSession session;
    session.Start(kind.argv);
    bench::WriteAll(session.conn, callLine);
    std::string line;
    if (!bench::ReadLine(session.conn, session.pending, line)) bench::Die("no response");
    session.Stop();
    const double elapsed = SecondsSince(t0);
    state.SetIterationTime(elapsed);
    totals.push_back(elapsed);
  }
  Record(state, kind.key + "/raw-cycle", {}, {}, totals);
}

// --- with the library --------------------------------------------------------

// The command is a local: the parent runs its own copy of it, so only the
// parent needs to outlive this function.
std::unique_ptr<velmor::ipc::ParentIPC> NewParentFor(benchmark::State& state, const ChildKind& kind,
                                                     ParentIpcApi* api) {
  std::vector<std::string> args(kind.argv.begin() + 1, kind.argv.end());
  velmor::ipc::Command cmd = velmor::ipc::MakeCommand(kind.argv.front(), std::move(args));
  // The tiny child never calls back, so it gets a parent without endpoints.
  auto parent = api ? velmor::ipc::NewParent(cmd, api) : velmor::ipc::NewParent(cmd);
  if (!parent) {
    state.SkipWithError(("NewParent: " + parent.error().message()).c_str());
    return nullptr;
  }
  return std::move(*parent);
}

// Stop refuses while the child's own call is still being answered; that
// refusal changes nothing, so only the Stop that goes through is timed.
Error StopWhenIdle(velmor::ipc::ParentIPC& parent, double& seconds) {
  for (;;) {
    const auto t0 = Clock::now();
    Error err = parent.Stop();
    seconds = SecondsSince(t0);
    if (!err.Is(Error::Kind::Busy)) return err;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void BM_LibraryStartStop(benchmark::State& state, ChildKind kind) {
  if (SkipIfMissing(state, kind)) return;
  std::vector<double> starts, stops;
  for (auto _ : state) {
    std::atomic<int> divCalls{0};
    ParentIpcApi api{&divCalls};
    auto parent = NewParentFor(state, kind, &api);
    if (!parent) break;
    Error err;
    double start = 0;
    {
      // The child inherits standard output at spawn; keep the node child's
      // line out of the table. The redirection itself is not timed.
      std::optional<bench::QuietStdout> quiet;
      if (kind.key == "node") quiet.emplace();
      const auto t0 = Clock::now();
      err = parent->Start();
      start = SecondsSince(t0);
    }
    if (err) {
      state.SkipWithError(("Start: " + err.message()).c_str());
      break;
    }
    if (kind.key == "node") {
      while (divCalls.load(std::memory_order_acquire) == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    double stop = 0;
    err = StopWhenIdle(*parent, stop);
    if (err) {
      state.SkipWithError(("Stop: " + err.message()).c_str());
      break;
    }
    state.SetIterationTime(start + stop);
    starts.push_back(start);
    stops.push_back(stop);
  }
  Record(state, kind.key + "/library", starts, stops, {});
}

// NewParent, Start, one call, Stop, destruction: everything a user pays for
// one short-lived child.
void BM_LibraryCycle(benchmark::State& state, ChildKind kind) {
  if (SkipIfMissing(state, kind)) return;
  std::vector<double> totals;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      auto parent = NewParentFor(state, kind, nullptr);
      if (!parent) break;
      if (Error err = parent->Start()) {
        state.SkipWithError(("Start: " + err.message()).c_str());
        break;
      }
      auto result = parent->Call("Bench.Ping");
      if (!result) {
        state.SkipWithError(("Call: " + result.error().message()).c_str());
        break;
      }
      if (Error err = parent->Stop()) {
        state.SkipWithError(("Stop: " + err.message()).c_str());
        break;
      }
    }
    const double elapsed = SecondsSince(t0);
    state.SetIterationTime(elapsed);
    totals.push_back(elapsed);
  }
  Record(state, kind.key + "/library-cycle", {}, {}, totals);
}

void RegisterAll() {
  const auto tiny = TinyChild("block");
  const auto tinyResponder = TinyChild("respond");
  const auto node = NodeChild();
  auto manual = [](benchmark::internal::Benchmark* b) { return b->UseManualTime()->Unit(benchmark::kMicrosecond); };
  manual(benchmark::RegisterBenchmark("Tiny/ChildAlone/posix_spawn", BM_ChildAlone, tiny, false));
  manual(benchmark::RegisterBenchmark("Tiny/ChildAlone/fork_exec", BM_ChildAlone, tiny, true));
  manual(benchmark::RegisterBenchmark("Tiny/StartStop/raw", BM_RawStartStop, tiny));
  manual(benchmark::RegisterBenchmark("Tiny/StartStop/library", BM_LibraryStartStop, tiny));
  manual(benchmark::RegisterBenchmark("Tiny/StartCallStop/raw", BM_RawCycle, tinyResponder));
  manual(benchmark::RegisterBenchmark("Tiny/StartCallStop/library", BM_LibraryCycle, tinyResponder));
  manual(benchmark::RegisterBenchmark("Node/ChildAlone/posix_spawn", BM_ChildAlone, node, false))
      ->Unit(benchmark::kMillisecond)
      ->MinTime(kNodeMinTime);
  manual(benchmark::RegisterBenchmark("Node/StartStop/raw", BM_RawStartStop, node))
      ->Unit(benchmark::kMillisecond)
      ->MinTime(kNodeMinTime);
  manual(benchmark::RegisterBenchmark("Node/StartStop/library", BM_LibraryStartStop, node))
      ->Unit(benchmark::kMillisecond)
      ->MinTime(kNodeMinTime);
}

std::string Cell(double micros) {
  if (micros < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", micros);
  return text;
}

// A difference, which may be negative.
std::string Diff(double micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.0f", micros);
  return text;
}

const Timings* Find(const std::string& key) {
  auto it = gTimings.find(key);
  return it == gTimings.end() ? nullptr : &it->second;
}

// The library's share: its medians minus the bare steps', against the
// 1 ms budget for each of start-up and shutdown.
void PrintSummary() {
  constexpr double kBudgetMicros = 1000;
  std::printf("\nLifecycle summary (medians, microseconds)\n");
  std::printf("%-6s %-52s %10s %10s %10s\n", "child", "measurement", "start", "stop", "total");
  auto row = [](const char* child, const char* what, const Timings* t) {
    if (t == nullptr) return;
    std::printf("%-6s %-52s %10s %10s %10s\n", child, what, Cell(t->start).c_str(), Cell(t->stop).c_str(),
                Cell(t->total).c_str());
  };
  for (const char* child : {"tiny", "node"}) {
    const std::string c = child;
    row(child, "process alone: posix_spawn, exit, waitpid", Find(c + "/alone"));
    row(child, "process alone: fork, exec, waitpid", Find(c + "/alone-fork"));
    const Timings* raw = Find(c + "/raw");
    const Timings* lib = Find(c + "/library");
    row(child, "bare: listen+spawn+accept / SIGINT+waitpid", raw);
    row(child, "library: Start / Stop", lib);
    if (raw && lib && raw->start >= 0 && lib->start >= 0) {
      const double ds = lib->start - raw->start;
      const double dt = lib->stop - raw->stop;
      std::printf("%-6s %-52s %10s %10s   start %s, stop %s (target: under %.0f us each)\n", child, "library adds",
                  Diff(ds).c_str(), Diff(dt).c_str(), ds < kBudgetMicros ? "met" : "MISSED",
                  dt < kBudgetMicros ? "met" : "MISSED", kBudgetMicros);
      // A child whose own start-up varies by milliseconds hides a difference
      // below that spread; say so rather than print it as a finding.
      const double spread = std::max(raw->startIqr, lib->startIqr);
      if (spread > kBudgetMicros / 2) {
        std::printf(
            "%-6s   (start-up spread, interquartile: %s us over %zu/%zu samples: the start difference is "
            "within noise; the tiny child measures the library's share)\n",
            child, Cell(spread).c_str(), raw->samples, lib->samples);
      }
    }
    const Timings* rawCycle = Find(c + "/raw-cycle");
    const Timings* libCycle = Find(c + "/library-cycle");
    row(child, "bare: start, one call, stop", rawCycle);
    row(child, "library: NewParent, Start, Call, Stop, destroy", libCycle);
    if (rawCycle && libCycle && rawCycle->total > 0 && libCycle->total >= 0) {
      std::printf("%-6s %-52s %10s %10s %10s   (%.2fx the bare cycle)\n", child, "library adds", "", "",
                  Diff(libCycle->total - rawCycle->total).c_str(), libCycle->total / rawCycle->total);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
