// End to end: a C++ parent calling the real Node child (node ts/dist/index.js)
// through the library, against two references measured in the same run:
//
//   fork IPC   the same jobs between two Node processes over the IPC channel
//              of child_process.fork() (bench/node/fork_ipc_reference.js;
//              blobs as Base64 text over the default JSON channel, the
//              encoding this library's wire uses, answered with Base64 text)
//   raw        one call-sized line ping-ponged over a socketpair between this
//              process and a fork()ed child that echoes it: the floor for
//              one round trip between two processes on this machine
//
// Jobs: sequential TsIpcApi.Div round trips (median), Div throughput with 64
// calls kept in flight (64 threads, each calling back to back), and XorData
// throughput for 1 MiB and 64 MiB blobs (one blob's size per call, 10^6 bytes
// per second). The summary after the table prints the ratios and targets.
//
// The Split rows take a Div apart: the library parent against a C child that
// answers at once (bench/programs/bench_child.c), and a bare C parent (plain
// read/write from one thread) against the Node child. Each shows one side's
// share; together they say which side bounds a figure.
//
// The Node child is started once and shared by the library benchmarks. The
// fork IPC reference runs once (about 15 s: its 64 MiB calls take seconds
// each). Without node or the built script those rows are skipped with a
// message. Runs well with --benchmark_min_time=0.2; the 64 MiB XorData and
// the fork reference use fixed iteration counts whatever that flag says.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.hpp"
#include "velmor/ipc.hpp"

using velmor::ipc::Bytes;
using velmor::ipc::Error;

// What the Node child calls once after connecting.
struct ParentIpcApi {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) const {
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
};
VELMOR_IPC_ENDPOINT(ParentIpcApi, Div)

namespace {

using bench::Clock;
using bench::SecondsSince;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kInFlight = 64;
constexpr int kCallsPerThread = 100;  // per iteration of the in-flight benchmark
// Untimed calls to each Node child before measuring (the fork reference
// warms up the same way).
constexpr int kWarmUpCalls = 3000;

// Figures for the summary; negative = not measured.
struct Figures {
  double divMedianUs = -1, divP99Us = -1;
  double inFlightCallsPerS = -1;
  double xor1MiBMBps = -1, xor64MiBMBps = -1;
  double rawMedianUs = -1, rawP99Us = -1;
  // fork IPC
  double forkDivMedianUs = -1, forkDivP99Us = -1, forkInFlightCallsPerS = -1;
  double forkXor1MiBMBps = -1, forkXor64MiBMBps = -1;
  double forkXor1MiBAdvancedMBps = -1, forkXor64MiBAdvancedMBps = -1;
  // Where a Div's time goes: each side of the library against a bare peer.
  double libParentCChildMedianUs = -1, rawParentNodeChildMedianUs = -1;
  double libParentCChildInFlight = -1, rawParentNodeChildInFlight = -1;
};
Figures gFigures;

void StoreLatency(benchmark::State& state, std::vector<double> samples, double& median, double* p99) {
  if (samples.empty()) return;
  median = bench::Median(samples);
  state.counters["median_us"] = median;
  const auto at = samples.size() * 99 / 100;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  state.counters["p99_us"] = samples[at];
  if (p99 != nullptr) *p99 = samples[at];
}

// ---------------------------------------------------------------------------
// Library sessions, one per kind of child, started on first use and shared
// by the benchmarks:
//   Node        node ts/dist/index.js, the real child
//   CResponder  bench/programs/bench_child.c answering every call with [1]:
//               with it a Div's time is the library parent's own share

enum class Peer { Node, CResponder };

class LibrarySession {
 public:
  // The running session, or nullptr with `why` set when it cannot run here.
  static LibrarySession* Get(Peer peer, std::string& why) {
    Slot& slot = theSlot(peer);
    if (!slot.tried) {
      slot.tried = true;
      auto session = std::unique_ptr<LibrarySession>(new LibrarySession(peer));
      slot.failure = session->start();
      if (slot.failure.empty()) slot.session = std::move(session);
    }
    why = slot.failure;
    return slot.session.get();
  }

  // Ends the children of the sessions that were started (end of main).
  static void StopAll() {
    for (Peer peer : {Peer::Node, Peer::CResponder}) {
      Slot& slot = theSlot(peer);
      if (!slot.session) continue;
      if (Error err = slot.session->parent_->Stop()) std::fprintf(stderr, "e2e: Stop: %s\n", err.message().c_str());
      slot.session.reset();
    }
  }

  velmor::ipc::ParentIPC& parent() { return *parent_; }

  // One TsIpcApi.Div(10, 2) through the typed-client path; an error text or
  // empty. The C responder answers 1 to everything.
  std::string Div() {
    auto q = velmor::ipc::RemoteCall<std::int64_t>(*parent_, "TsIpcApi.Div", 10, 2);
    if (!q) return q.error().message();
    if (*q != (peer_ == Peer::Node ? 5 : 1)) return "Div gave a wrong quotient: " + std::to_string(*q);
    return {};
  }

 private:
  struct Slot {
    bool tried = false;
    std::string failure;
    std::unique_ptr<LibrarySession> session;
  };
  static Slot& theSlot(Peer peer) {
    static Slot slots[2];
    return slots[peer == Peer::Node ? 0 : 1];
  }

  explicit LibrarySession(Peer peer) : peer_(peer) {}

  std::string start() {
    velmor::ipc::Command cmd;
    if (peer_ == Peer::Node) {
      auto node = bench::FindNode();
      if (!node) return "node not found in PATH";
      auto script = bench::NodeChildScript();
      if (!script) return "ts/dist/index.js missing: run `cd ts && npm ci && npm run build`";
      cmd = velmor::ipc::MakeCommand(*node, {*script});
    } else {
      auto child = bench::BenchChild();
      if (!child) return "bench child not built: add add_subdirectory(programs) to bench/CMakeLists.txt";
      cmd = velmor::ipc::MakeCommand(*child, {"respond"});
    }
    auto parent = velmor::ipc::NewParent(cmd, &api_);
    if (!parent) return "NewParent: " + parent.error().message();
    parent_ = std::move(*parent);
    {
      bench::QuietStdout quiet;  // the Node child's one line of output stays out of the table
      if (Error err = parent_->Start()) return "Start: " + err.message();
    }
    // Untimed Divs first: the child is fully up once it answers, and Node's
    // compiler has optimised the call path after a few thousand.
    for (int i = 0; i < kWarmUpCalls; ++i) {
      if (std::string failure = Div(); !failure.empty()) {
        (void)parent_->Stop();
        return "warm-up Div: " + failure;
      }
    }
    return {};
  }

  const Peer peer_;
  ParentIpcApi api_;
  std::unique_ptr<velmor::ipc::ParentIPC> parent_;
};

LibrarySession* SessionOrSkip(benchmark::State& state, Peer peer) {
  std::string why;
  LibrarySession* session = LibrarySession::Get(peer, why);
  if (session == nullptr) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
  }
  return session;
}

// Times one round trip per iteration; `roundTrip` returns a failure text,
// empty on success. Returns the samples in microseconds.
template <class RoundTrip>
std::vector<double> TimeRoundTrips(benchmark::State& state, RoundTrip roundTrip) {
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
  return samples;
}

// ---------------------------------------------------------------------------
// Library: sequential Div.

void BM_LibraryDiv(benchmark::State& state, Peer peer) {
  LibrarySession* session = SessionOrSkip(state, peer);
  if (session == nullptr) return;
  std::vector<double> samples = TimeRoundTrips(state, [&] { return session->Div(); });
  if (peer == Peer::Node) {
    StoreLatency(state, std::move(samples), gFigures.divMedianUs, &gFigures.divP99Us);
  } else {
    StoreLatency(state, std::move(samples), gFigures.libParentCChildMedianUs, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Library: 64 calls in flight. Call blocks its thread, so 64 threads keep 64
// calls in flight; they live for the whole benchmark and are released for
// each iteration.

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

  // Runs `calls` calls spread over the threads; returns the seconds taken.
  double Run(std::int64_t calls) {
    std::unique_lock lock(mu_);
    remaining_.store(calls, std::memory_order_relaxed);
    active_ = static_cast<int>(threads_.size());
    ++generation_;
    const auto t0 = Clock::now();
    wake_.notify_all();
    done_.wait(lock, [&] { return active_ == 0; });
    return SecondsSince(t0);
  }

  // The first failure any call had, if any.
  std::string Failure() {
    std::lock_guard lock(mu_);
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

void BM_LibraryDivInFlight(benchmark::State& state, Peer peer) {
  LibrarySession* session = SessionOrSkip(state, peer);
  if (session == nullptr) return;
  CallPool pool([session] { return session->Div(); }, kInFlight);
  const std::int64_t perIteration = std::int64_t{kInFlight} * kCallsPerThread;
  double seconds = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const double elapsed = pool.Run(perIteration);
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    calls += perIteration;
  }
  if (std::string failure = pool.Failure(); !failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.SetItemsProcessed(calls);
  const double rate = seconds > 0 ? static_cast<double>(calls) / seconds : -1;
  (peer == Peer::Node ? gFigures.inFlightCallsPerS : gFigures.libParentCChildInFlight) = rate;
  state.counters["calls_per_s"] = rate;
}

// ---------------------------------------------------------------------------
// Bare parent, real Node child: Div lines written and read with plain
// system calls from one thread, so a Div's time is the Node child's share
// plus the transport.

class RawNodeChild {
 public:
  static RawNodeChild* Get(std::string& why) {
    static std::unique_ptr<RawNodeChild> session;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
      tried = true;
      auto s = std::unique_ptr<RawNodeChild>(new RawNodeChild());
      failure = s->start();
      if (failure.empty()) session = std::move(s);
    }
    why = failure;
    return session.get();
  }

  ~RawNodeChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      (void)bench::Reap(pid_);
    }
    if (conn_ >= 0) ::close(conn_);
  }

  // One sequential round trip; an error text or empty.
  std::string Div() {
    bench::WriteAll(conn_, CallLine(nextId_++));
    std::string line;
    if (!bench::ReadLine(conn_, pending_, line)) return "node child closed the connection";
    if (line.find("\"result\":[5]") == std::string::npos) return "unexpected response: " + line;
    return {};
  }

  // `total` calls with `inFlight` of them kept outstanding; returns seconds.
  double InFlight(int inFlight, std::int64_t total, std::string& failure) {
    const auto t0 = Clock::now();
    std::int64_t sent = 0, received = 0;
    for (; sent < inFlight && sent < total; ++sent) bench::WriteAll(conn_, CallLine(nextId_++));
    std::string line;
    while (received < total) {
      if (!bench::ReadLine(conn_, pending_, line)) {
        failure = "node child closed the connection";
        break;
      }
      ++received;
      if (sent < total) {
        bench::WriteAll(conn_, CallLine(nextId_++));
        ++sent;
      }
    }
    return SecondsSince(t0);
  }

 private:
  RawNodeChild() = default;

  static std::string CallLine(std::int64_t id) {
    return "{\"type\":1,\"id\":" + std::to_string(id) +
           ",\"method\":\"TsIpcApi.Div\",\"args\":[10,2],\"result\":null,\"error\":\"\"}\n";
  }

  std::string start() {
    auto node = bench::FindNode();
    if (!node) return "node not found in PATH";
    auto script = bench::NodeChildScript();
    if (!script) return "ts/dist/index.js missing: run `cd ts && npm ci && npm run build`";
    const std::string path = bench::FreshSocketPath("e2e");
    const int listener = bench::ListenAt(path);
    pid_ = bench::Spawn({*node, *script, "--ipc-socket", path}, bench::Quiet::Stdout);
    conn_ = bench::AcceptOne(listener);
    ::close(listener);
    ::unlink(path.c_str());
    // The child's own call to ParentIpcApi.Div comes first; answer it.
    std::string line;
    if (!bench::ReadLine(conn_, pending_, line)) return "node child closed the connection";
    const auto at = line.find("\"id\":");
    const long long id = at == std::string::npos ? 0 : std::atoll(line.c_str() + at + 5);
    bench::WriteAll(conn_, "{\"type\":2,\"id\":" + std::to_string(id) +
                               ",\"method\":\"\",\"args\":null,\"result\":[4],\"error\":\"\"}\n");
    for (int i = 0; i < kWarmUpCalls; ++i) {
      if (std::string failure = Div(); !failure.empty()) return failure;
    }
    return {};
  }

  pid_t pid_ = -1;
  int conn_ = -1;
  std::int64_t nextId_ = 0;
  std::string pending_;
};

RawNodeChild* RawNodeOrSkip(benchmark::State& state) {
  std::string why;
  RawNodeChild* child = RawNodeChild::Get(why);
  if (child == nullptr) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
  }
  return child;
}

void BM_RawParentNodeDiv(benchmark::State& state) {
  RawNodeChild* child = RawNodeOrSkip(state);
  if (child == nullptr) return;
  std::vector<double> samples = TimeRoundTrips(state, [&] { return child->Div(); });
  StoreLatency(state, std::move(samples), gFigures.rawParentNodeChildMedianUs, nullptr);
}

void BM_RawParentNodeDivInFlight(benchmark::State& state) {
  RawNodeChild* child = RawNodeOrSkip(state);
  if (child == nullptr) return;
  const std::int64_t perIteration = std::int64_t{kInFlight} * kCallsPerThread;
  double seconds = 0;
  std::int64_t calls = 0;
  std::string failure;
  for (auto _ : state) {
    const double elapsed = child->InFlight(kInFlight, perIteration, failure);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    calls += perIteration;
  }
  state.SetItemsProcessed(calls);
  gFigures.rawParentNodeChildInFlight = seconds > 0 ? static_cast<double>(calls) / seconds : -1;
  state.counters["calls_per_s"] = gFigures.rawParentNodeChildInFlight;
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
  LibrarySession* session = SessionOrSkip(state, Peer::Node);
  if (session == nullptr) return;
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes a = Pattern(size, 7, 3);
  const Bytes b = Pattern(size, 13, 5);
  // Untimed warm-up: the child's compiler and both sides' buffers settle in
  // the first calls of a size (the first 64 MiB call takes about twice as
  // long as the later ones).
  for (int i = 0; i < (size > 8 * kMiB ? 1 : 3); ++i) {
    if (auto warm = XorOnce(*session, a, b, i == 0); !warm) {
      state.SkipWithError(warm.error().c_str());
      for (auto _ : state) {
      }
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
  const double mbps = static_cast<double>(size) * static_cast<double>(calls) / seconds / 1e6;
  state.counters["MB_per_s"] = mbps;
  (size == kMiB ? gFigures.xor1MiBMBps : gFigures.xor64MiBMBps) = mbps;
}

// ---------------------------------------------------------------------------
// Raw floor: one call-sized line and back over a socketpair.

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
  std::vector<double> samples;
  std::string pending, reply;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bench::WriteAll(fd, line);
    if (!bench::ReadLine(fd, pending, reply)) bench::Die("echo child ended");
    const double elapsed = SecondsSince(t0);
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1e6);
  }
  ::close(fd);
  (void)bench::Reap(pid);
  StoreLatency(state, std::move(samples), gFigures.rawMedianUs, &gFigures.rawP99Us);
}

// ---------------------------------------------------------------------------
// fork IPC reference: runs the Node script once and takes its figures.

// Runs `argv` and returns its standard output, or nullopt when it failed.
std::optional<std::string> Capture(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) bench::Die("pipe");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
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
    for (auto _ : state) {
    }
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
    Figures& f = gFigures;
    f.forkDivMedianUs = JsonNumber(*out, "div_median_us");
    f.forkDivP99Us = JsonNumber(*out, "div_p99_us");
    f.forkInFlightCallsPerS = JsonNumber(*out, "inflight64_calls_per_s");
    f.forkXor1MiBMBps = JsonNumber(*out, "xor_1mib_base64_mb_per_s");
    f.forkXor64MiBMBps = JsonNumber(*out, "xor_64mib_base64_mb_per_s");
    f.forkXor1MiBAdvancedMBps = JsonNumber(*out, "xor_1mib_advanced_mb_per_s");
    f.forkXor64MiBAdvancedMBps = JsonNumber(*out, "xor_64mib_advanced_mb_per_s");
    state.counters["div_median_us"] = f.forkDivMedianUs;
    state.counters["inflight64_calls_per_s"] = f.forkInFlightCallsPerS;
    state.counters["xor_1MiB_MB_per_s"] = f.forkXor1MiBMBps;
    state.counters["xor_64MiB_MB_per_s"] = f.forkXor64MiBMBps;
  }
}

// ---------------------------------------------------------------------------

void RegisterAll() {
  auto manual = [](benchmark::internal::Benchmark* b, benchmark::TimeUnit unit) {
    return b->UseManualTime()->Unit(unit);
  };
  manual(benchmark::RegisterBenchmark("Raw/Div/socketpair_pingpong", BM_RawPingPong), benchmark::kMicrosecond);
  manual(benchmark::RegisterBenchmark("ForkIpc/AllJobs/runs_once", BM_ForkIpcReference), benchmark::kSecond)
      ->Iterations(1);
  manual(benchmark::RegisterBenchmark("Library/Div/sequential", BM_LibraryDiv, Peer::Node), benchmark::kMicrosecond);
  manual(benchmark::RegisterBenchmark("Library/Div/64_in_flight", BM_LibraryDivInFlight, Peer::Node),
         benchmark::kMillisecond);
  manual(benchmark::RegisterBenchmark("Library/XorData", BM_LibraryXorData), benchmark::kMillisecond)
      ->Arg(static_cast<std::int64_t>(kMiB));
  // A 64 MiB call takes about a second: a fixed few of them, whatever the
  // command line's minimum time.
  manual(benchmark::RegisterBenchmark("Library/XorData", BM_LibraryXorData), benchmark::kMillisecond)
      ->Arg(static_cast<std::int64_t>(64 * kMiB))
      ->Iterations(3);
  // Where the time of a Div goes: each side against a bare peer.
  manual(benchmark::RegisterBenchmark("Split/Div/sequential/library_parent_C_child", BM_LibraryDiv,
                                      Peer::CResponder),
         benchmark::kMicrosecond);
  manual(benchmark::RegisterBenchmark("Split/Div/sequential/raw_parent_node_child", BM_RawParentNodeDiv),
         benchmark::kMicrosecond);
  manual(benchmark::RegisterBenchmark("Split/Div/64_in_flight/library_parent_C_child", BM_LibraryDivInFlight,
                                      Peer::CResponder),
         benchmark::kMillisecond);
  manual(benchmark::RegisterBenchmark("Split/Div/64_in_flight/raw_parent_node_child", BM_RawParentNodeDivInFlight),
         benchmark::kMillisecond);
}

std::string Num(double v, const char* format = "%.1f") {
  if (v < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string Ratio(double ours, double theirs) {
  if (ours < 0 || theirs <= 0) return "-";
  return Num(ours / theirs, "%.2fx");
}

const char* Verdict(double ours, double theirs, double target, bool atMost) {
  if (ours < 0 || theirs <= 0) return "not measured";
  const double r = ours / theirs;
  return (atMost ? r <= target : r >= target) ? "met" : "MISSED";
}

void PrintSummary() {
  const Figures& f = gFigures;
  std::printf("\nEnd-to-end summary (library: C++ parent + node ts/dist/index.js)\n");
  std::printf("%-34s %12s %12s %12s  %-32s %s\n", "job", "library", "fork IPC", "raw socket", "ratio", "target");
  std::printf("%-34s %12s %12s %12s  %-32s %s (fork), %s (raw)\n", "Div round trip, median (us)",
              Num(f.divMedianUs).c_str(), Num(f.forkDivMedianUs).c_str(), Num(f.rawMedianUs).c_str(),
              ("vs fork " + Ratio(f.divMedianUs, f.forkDivMedianUs) + ", vs raw " + Ratio(f.divMedianUs, f.rawMedianUs))
                  .c_str(),
              (std::string("<= 0.50x ") + Verdict(f.divMedianUs, f.forkDivMedianUs, 0.5, true)).c_str(),
              (std::string("<= 1.20x ") + Verdict(f.divMedianUs, f.rawMedianUs, 1.2, true)).c_str());
  std::printf("%-34s %12s %12s %12s  %-32s\n", "Div round trip, p99 (us)", Num(f.divP99Us).c_str(),
              Num(f.forkDivP99Us).c_str(), Num(f.rawP99Us).c_str(), "");
  std::printf("%-34s %12s %12s %12s  %-32s >= 1.30x %s\n", "Div, 64 in flight (calls/s)",
              Num(f.inFlightCallsPerS, "%.0f").c_str(), Num(f.forkInFlightCallsPerS, "%.0f").c_str(), "",
              ("vs fork " + Ratio(f.inFlightCallsPerS, f.forkInFlightCallsPerS)).c_str(),
              Verdict(f.inFlightCallsPerS, f.forkInFlightCallsPerS, 1.3, false));
  std::printf("%-34s %12s %12s %12s  %-32s\n", "XorData 1 MiB (MB/s)", Num(f.xor1MiBMBps).c_str(),
              Num(f.forkXor1MiBMBps).c_str(), "", ("vs fork " + Ratio(f.xor1MiBMBps, f.forkXor1MiBMBps)).c_str());
  std::printf("%-34s %12s %12s %12s  %-32s >= 4.00x %s\n", "XorData 64 MiB (MB/s)", Num(f.xor64MiBMBps).c_str(),
              Num(f.forkXor64MiBMBps).c_str(), "", ("vs fork " + Ratio(f.xor64MiBMBps, f.forkXor64MiBMBps)).c_str(),
              Verdict(f.xor64MiBMBps, f.forkXor64MiBMBps, 4.0, false));
  std::printf("\nWhere a Div's time goes (each side of the library against a bare peer)\n");
  std::printf("%-52s %14s %14s\n", "pair", "median (us)", "64 in flight");
  auto split = [](const char* pair, double median, double rate) {
    std::printf("%-52s %14s %14s\n", pair, Num(median).c_str(), Num(rate, "%.0f").c_str());
  };
  split("bare C parent <-> bare C child (socketpair floor)", f.rawMedianUs, -1);
  split("library parent <-> bare C child (library's share)", f.libParentCChildMedianUs, f.libParentCChildInFlight);
  split("bare C parent <-> node child (the Node child's share)", f.rawParentNodeChildMedianUs,
        f.rawParentNodeChildInFlight);
  split("library parent <-> node child (the product)", f.divMedianUs, f.inFlightCallsPerS);
  if (f.forkXor64MiBAdvancedMBps >= 0) {
    std::printf("(fork IPC with serialization \"advanced\", binary Buffers: XorData 1 MiB %s MB/s, 64 MiB %s MB/s)\n",
                Num(f.forkXor1MiBAdvancedMBps).c_str(), Num(f.forkXor64MiBAdvancedMBps).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  LibrarySession::StopAll();
  PrintSummary();
  return 0;
}
