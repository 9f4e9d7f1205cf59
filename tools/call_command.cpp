// velmor-ipc call: one call with its results printed, or --repeat's many
// with their latencies.
#include <chrono>
#include <cstdio>
#include <deque>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_session.hpp"
#include "commands.hpp"
#include "files.hpp"
#include "latency.hpp"
#include "velmor/ipc/base64.hpp"
#include "velmor/ipc/json.hpp"
#include "velmor/ipc/parent.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::cli {
namespace {

namespace ipc = velmor::ipc;
using Clock = std::chrono::steady_clock;

// The call's arguments, read before the child runs so that a bad one costs
// no child. Each --blob file is read once, however often it is used.
std::expected<ipc::Vals, std::string> arguments(const CallCommand& call) {
  if (call.args.empty()) return ipc::Vals();  // written "args":null
  std::map<std::string, ipc::Bytes> blobs;
  for (const auto& [name, file] : call.blobs) {
    auto contents = ReadWholeFile(file);
    if (!contents) return std::unexpected("--blob " + name + ": " + contents.error());
    blobs.emplace(name, ipc::Bytes(contents->begin(), contents->end()));
  }
  std::vector<ipc::Value> values;
  for (const CallArgument& arg : call.args) {
    if (!arg.blob.empty()) {
      values.emplace_back(blobs.at(arg.blob));
      continue;
    }
    auto value = ipc::ParseJson(arg.json);
    if (!value) {
      return std::unexpected("argument " + std::to_string(arg.position) + " is not JSON: " + value.error().message());
    }
    values.push_back(std::move(*value));
  }
  return values;
}

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string failed(const CallCommand& call, const ipc::Error& err) {
  return "call to " + call.method + " failed: " + err.message();
}

// Byte strings come back as their Base64 text, as typed clients decode them.
int writeOutFiles(const CallCommand& call, const std::vector<ipc::Value>& values) {
  if (values.size() < call.outFiles.size()) {
    Complain("call to " + call.method + ": " + std::to_string(values.size()) + " result values for " +
             std::to_string(call.outFiles.size()) + " --out files");
    return kExitCallFailed;
  }
  for (std::size_t i = 0; i < call.outFiles.size(); ++i) {
    const std::string where = "call to " + call.method + ": result " + std::to_string(i + 1);
    const std::string* text = values[i].ifText();
    if (text == nullptr) {
      Complain(where + " is " + std::string(ipc::KindName(values[i].kind())) + ", --out wants a byte string");
      return kExitCallFailed;
    }
    auto bytes = ipc::Base64Decode(*text);
    if (!bytes) {
      Complain(where + ": error decoding blob: " + bytes.error().message());
      return kExitCallFailed;
    }
    if (auto written = WriteWholeFile(call.outFiles[i], *bytes); !written) {
      Complain("--out " + written.error());
      return kExitCallFailed;
    }
  }
  return kExitOk;
}

int callOnce(ipc::ParentIPC& parent, const CallCommand& call, ipc::Vals params) {
  auto result = parent.Call(CallContext(call.child), call.method, std::move(params));
  if (!result) {
    Complain(failed(call, result.error()));
    return kExitCallFailed;
  }
  const std::vector<ipc::Value> values = result->value_or(std::vector<ipc::Value>{});
  if (int status = writeOutFiles(call, values); status != kExitOk) return status;
  std::string out;
  for (std::size_t i = call.outFiles.size(); i < values.size(); ++i) {
    // Decoded values hold no NaN or infinity, so every one has a JSON text.
    out += ipc::ToJson(values[i]).value_or("null");
    out += '\n';
  }
  print(out);
  return kExitOk;
}

// K calls in flight from this thread: each answer is collected in order and
// its place taken by the next call. A call's latency runs from sending it to
// collecting its answer.
int callRepeatedly(ipc::ParentIPC& parent, const CallCommand& call, const ipc::Vals& params) {
  struct InFlight {
    ipc::CallFuture future;
    Clock::time_point since;
  };
  std::deque<InFlight> window;
  std::vector<std::chrono::nanoseconds> latencies;
  latencies.reserve(call.repeat);
  std::string firstFailure;
  std::size_t sent = 0;
  std::size_t collected = 0;
  const auto start = Clock::now();
  // After a failure no more calls are sent, but those in flight are still
  // collected, so none is pending when the child is stopped.
  while (collected < sent || (sent < call.repeat && firstFailure.empty())) {
    while (firstFailure.empty() && sent < call.repeat && window.size() < call.inflight) {
      const auto since = Clock::now();
      window.push_back({parent.CallAsync(CallContext(call.child), call.method, params), since});
      ++sent;
    }
    InFlight next = std::move(window.front());
    window.pop_front();
    auto result = next.future.Get();
    ++collected;
    if (result) {
      latencies.push_back(Clock::now() - next.since);
    } else if (firstFailure.empty()) {
      firstFailure = "call " + std::to_string(collected) + " of " + std::to_string(call.repeat) + ": " +
                     failed(call, result.error());
    }
  }
  if (!firstFailure.empty()) {
    Complain(firstFailure);
    return kExitCallFailed;
  }
  print(LatencyReport(std::move(latencies), Clock::now() - start, call.inflight));
  return kExitOk;
}

}  // namespace

int RunCall(const CallCommand& call) {
  auto params = arguments(call);
  if (!params) {
    Complain(params.error());
    return kExitTrouble;
  }
  auto parent = StartChild(call.child);
  if (!parent) return kExitTrouble;
  const int status =
      call.repeat > 0 ? callRepeatedly(*parent, call, *params) : callOnce(*parent, call, std::move(*params));
  return StopChild(*parent, status);
}

}  // namespace velmor::cli
