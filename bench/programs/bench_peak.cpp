// Peak memory of one operation of the library parent, measured in a process
// of its own, so that the peak is that operation's and nothing run before it:
//
//   bench_peak xor BYTES NODE SCRIPT   one TsIpcApi.XorData call with two
//                                      byte strings of BYTES each to the
//                                      Node child (NODE SCRIPT)
//   bench_peak method BYTES CHILD      the C child (CHILD bigcall) calls us
//                                      once with a method name of BYTES, and
//                                      gets "find method: method not found:
//                                      MMM..." back
//   bench_peak echo BYTES CHILD        one call of the C child (CHILD echo)
//                                      with a text of BYTES, which it sends
//                                      back as the result
//
// Prints one JSON object on standard output, sizes in bytes:
//   baseline_bytes   the high-water mark of RSS after Start, right before
//                    the operation
//   arguments_bytes  the same once the call's arguments are built (xor and
//                    echo; they are the caller's, moved into the call)
//   peak_bytes       the same after the operation
//   stop_refused_s   how long Stop then answered "there are calls processing"
// The figure the benchmark reports is (peak - baseline) / BYTES: it includes
// the caller's arguments and the result it gets back.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <tuple>

#include "../bench_support.hpp"
#include "velmor/ipc.hpp"

using velmor::ipc::Bytes;
using velmor::ipc::Error;

struct ParentIpcApi {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) const {
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
};
VELMOR_IPC_ENDPOINT(ParentIpcApi, Div)

namespace {

// The high-water mark of this process's RSS, in bytes. On Linux from
// /proc/self/status (VmHWM): getrusage's ru_maxrss would do, but it keeps the
// high-water mark of the process image before execve, so run from a big
// benchmark process it starts at that process's size.
long long PeakRss() {
#if defined(__linux__)
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    long long kib = -1;
    while (kib < 0 && std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atoll(line + 6);
    }
    std::fclose(status);
    if (kib >= 0) return kib * 1024;
  }
#endif
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
#if defined(__APPLE__)
  return static_cast<long long>(usage.ru_maxrss);  // bytes
#else
  return static_cast<long long>(usage.ru_maxrss) * 1024;  // KiB
#endif
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_peak: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Fail("usage: bench_peak xor|method|echo BYTES PROGRAM [SCRIPT]");
  const std::string mode = argv[1];
  const auto size = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
  velmor::ipc::Command cmd;
  if (mode == "xor" && argc >= 5) {
    cmd = velmor::ipc::MakeCommand(argv[3], {argv[4]});
  } else if (mode == "method") {
    cmd = velmor::ipc::MakeCommand(argv[3], {"bigcall", std::to_string(size)});
  } else if (mode == "echo") {
    cmd = velmor::ipc::MakeCommand(argv[3], {"echo"});
  } else {
    return Fail("unknown mode " + mode);
  }
  ParentIpcApi api;
  auto parent = velmor::ipc::NewParent(cmd, &api);
  if (!parent) return Fail("NewParent: " + parent.error().message());
  {
    bench::QuietStdout quiet;  // the child's output stays off our JSON
    if (Error err = (*parent)->Start()) return Fail("Start: " + err.message());
  }
  velmor::ipc::ParentIPC& ipc = **parent;

  const long long baseline = PeakRss();
  long long arguments = -1;
  std::string failure;
  if (mode == "xor") {
    Bytes a(size), b(size);
    for (std::size_t i = 0; i < size; ++i) {
      a[i] = static_cast<std::uint8_t>(i * 7 + 3);
      b[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    arguments = PeakRss();
    auto result = velmor::ipc::RemoteCall<Bytes>(ipc, "TsIpcApi.XorData", std::move(a), std::move(b));
    if (!result) {
      failure = result.error().message();
    } else if (result->size() != size ||
               (*result)[size - 1] != static_cast<std::uint8_t>(((size - 1) * 7 + 3) ^ ((size - 1) * 13 + 5))) {
      failure = "XorData gave a wrong result";
    }
  } else if (mode == "method") {
    // Any call sets the child off; it answers once our answer to its call
    // has come, 1 when that answer was the expected one.
    auto result = velmor::ipc::RemoteCall<std::int64_t>(ipc, "Bench.Go");
    if (!result) failure = result.error().message();
  } else {
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; i += 4096) text[i] = static_cast<char>('a' + (i / 4096) % 26);
    arguments = PeakRss();
    auto result = velmor::ipc::RemoteCall<std::string>(ipc, "Bench.Echo", std::move(text));
    if (!result) {
      failure = result.error().message();
    } else if (result->size() != size || (size > 4096 && (*result)[4096] != 'b')) {
      failure = "echo gave a different text back";
    }
  }
  const long long peak = PeakRss();
  // Stop refuses while an incoming call is still being processed, which may
  // last a little after its answer went out (its texts being freed): retry
  // for a while, and report how long it refused.
  const auto stopStart = bench::Clock::now();
  double refusedFor = 0;
  Error stopped = ipc.Stop();
  while (stopped.Is(Error::Kind::Busy) && bench::SecondsSince(stopStart) < 5) {
    refusedFor = bench::SecondsSince(stopStart);
    ::usleep(1000);
    stopped = ipc.Stop();
  }
  if (!failure.empty()) return Fail(mode + ": " + failure);
  if (stopped) return Fail("Stop: " + stopped.message());
  std::printf("{\"baseline_bytes\":%lld,\"arguments_bytes\":%lld,\"peak_bytes\":%lld,\"stop_refused_s\":%.6f}\n",
              baseline, arguments, peak, refusedFor);
  return 0;
}
