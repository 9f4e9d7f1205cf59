// velmor-ipc replay: a child that plays the recorded child's part. It
// answers the parent's calls with the recorded answers, matched by method
// and arguments in their recorded order, and makes the child's recorded
// calls where the child made them: inside the parent's call they were made
// in, before answering it, or once as many of the parent's calls have come
// as had come when the child made it.
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_session.hpp"
#include "commands.hpp"
#include "recording.hpp"
#include "velmor/ipc/child.hpp"
#include "velmor/ipc/json.hpp"
#include "velmor/ipc/runtime_endpoint.hpp"

namespace velmor::cli {
namespace {

namespace ipc = velmor::ipc;

// The reserved method the library answers itself, recorded or not.
constexpr std::string_view kDescribe = "_ipc.Describe";

// "[...]" of the arguments as the wire writes them; none is "[]".
std::string argumentsKey(const std::string& argsJson) { return argsJson == "null" ? "[]" : argsJson; }

ipc::Vals asVals(const ipc::Value& list) {
  const auto* items = list.ifList();
  if (items == nullptr || !items->has_value()) return std::nullopt;
  return **items;
}

class Replay {
 public:
  Replay(CallsOf extracted, bool strict) : calls_(std::move(extracted.calls)), strict_(strict) {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      const RecordedCall& call = calls_[i];
      if (call.byParent) {
        byMethod_[call.method].push_back(i);
      } else if (call.inside) {
        nested_[*call.inside].push_back(i);
      } else {
        topLevel_.push_back(i);
      }
    }
  }

  // One runtime method for each method the parent called, taking whatever
  // arguments a call brings: matching them is the replay's own job.
  ipc::Registry registry() {
    ipc::Registry registry;
    for (const auto& [method, indexes] : byMethod_) {
      if (method == kDescribe) continue;
      const std::size_t dot = method.find('.');
      if (dot == std::string::npos) continue;  // the library refuses such a name before any method runs
      ipc::RuntimeMethod runtime;
      runtime.anyArguments = true;
      runtime.handler = [this, method](std::vector<ipc::Value>& args) { return answer(method, args); };
      // A name the library refuses to publish (a method in lower case) is
      // one it never looks up either: its calls are answered "find method".
      (void)ipc::PublishRuntimeMethod(registry, method.substr(0, dot), method.substr(dot + 1), std::move(runtime));
    }
    return registry;
  }

  // Tells the replay which child it answers for, and starts making the
  // child's calls that were made outside any call of the parent's.
  void begin(ipc::ChildIPC& child) {
    {
      std::lock_guard lock(mu_);
      child_ = &child;
    }
    changed_.notify_all();
    driver_ = std::thread([this] { drive(); });
  }

  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    changed_.notify_all();
    if (driver_.joinable()) driver_.join();
  }

  // The trace tells calls the library answered before any method of ours
  // ran: a method the recording never saw.
  void traced(const ipc::TraceEvent& event) {
    if (event.kind == ipc::TraceEvent::Kind::kIncomingStarted) {
      answeredHere() = false;
    } else if (event.kind == ipc::TraceEvent::Kind::kIncomingFinished && !answeredHere() && event.method != kDescribe) {
      notHeld(std::string(event.method), "; answered \"" + (event.error ? event.error.message() : "") + "\"");
    }
  }

  bool failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  static bool& answeredHere() {
    thread_local bool here = false;
    return here;
  }

  // Told once under --strict (the first such call fails the replay), and
  // for each call otherwise, with `lenient` saying how it was answered.
  void notHeld(const std::string& what, const std::string& lenient) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = strict_ && !failed_;
      if (strict_) failed_ = true;
    }
    if (first) Complain("replay: the recording holds no call " + what);
    if (!strict_) Complain("replay: the recording holds no call " + what + lenient);
  }

  std::pair<ipc::Vals, ipc::Error> answer(const std::string& method, std::vector<ipc::Value>& args) {
    answeredHere() = true;
    const std::string key = ipc::ToJson(ipc::Value(std::move(args))).value_or("");
    std::optional<std::size_t> chosen;
    ipc::ChildIPC* child = nullptr;
    bool exact = true;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return child_ != nullptr; });
      child = child_;
      ++parentCalls_;
      std::vector<std::size_t>& indexes = byMethod_[method];
      for (std::size_t index : indexes) {
        if (!used_[index] && argumentsKey(calls_[index].argsJson) == key) {
          chosen = index;
          break;
        }
      }
      if (!chosen) {
        exact = false;
        // Not strict: the next recorded call of the method, whatever its
        // arguments (the last one once all are used).
        for (std::size_t index : indexes) {
          if (!used_[index]) {
            chosen = index;
            break;
          }
        }
        if (!chosen) chosen = indexes.back();
      }
      used_[*chosen] = true;
    }
    changed_.notify_all();
    const std::string what = method + "(" + Shorten(key.substr(1, key.size() - 2), 200) + ")";
    if (!exact) {
      notHeld(what, "; answered as the next recorded " + method);
      if (strict_) return {std::nullopt, ipc::Error::New("replay: the recording holds no call " + what)};
    }
    for (std::size_t nested : nested_[*chosen]) makeCall(*child, calls_[nested]);
    const RecordedCall& recorded = calls_[*chosen];
    if (!recorded.answered) return {std::nullopt, ipc::Error::New("replay: the recording holds no answer to " + what)};
    if (!recorded.answerKept) {
      return {std::nullopt, ipc::Error::New("replay: the recorded answer to " + what + " was not kept whole")};
    }
    return {asVals(recorded.result), recorded.error.empty() ? ipc::Error() : ipc::Error::New(recorded.error)};
  }

  // One of the recorded child's calls; a different outcome is told, not
  // fatal: the parent under test is what answers it now.
  void makeCall(ipc::ChildIPC& child, const RecordedCall& call) {
    if (!call.args) {
      Complain("replay: the child's call to " + call.method + " was not kept whole; not made");
      return;
    }
    auto result = child.Call(call.method, asVals(*call.args));
    if (!call.answered || !call.answerKept) return;
    std::string got = result ? ipc::ToJson(result->has_value() ? ipc::Value(**result) : ipc::Value()).value_or("?")
                             : "error: " + result.error().message();
    std::string recorded =
        call.error.empty() ? ipc::ToJson(call.result).value_or("?") : "error: remote error: " + call.error;
    if (got != recorded) {
      Complain("replay: " + call.method + " was answered " + Shorten(got, 200) + ", the recording says " +
               Shorten(recorded, 200));
    }
  }

  void drive() {
    for (std::size_t index : topLevel_) {
      const RecordedCall& call = calls_[index];
      ipc::ChildIPC* child = nullptr;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return ended_ || parentCalls_ >= call.parentCallsBefore; });
        if (ended_) return;
        child = child_;
      }
      makeCall(*child, call);
    }
  }

  const std::vector<RecordedCall> calls_;
  const bool strict_;
  std::map<std::string, std::vector<std::size_t>> byMethod_;  // the parent's calls of each method
  std::map<std::size_t, std::vector<std::size_t>> nested_;    // the child's calls inside each of them
  std::vector<std::size_t> topLevel_;                         // the child's other calls

  std::mutex mu_;
  std::condition_variable changed_;
  ipc::ChildIPC* child_ = nullptr;
  std::map<std::size_t, bool> used_;
  std::size_t parentCalls_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::thread driver_;
};

}  // namespace

int RunReplay(const ReplayCommand& command) {
  auto recording = ReadRecording(command.file);
  if (!recording) {
    Complain(recording.error());
    return kExitTrouble;
  }
  Replay replay(ExtractCalls(*recording), command.strict);
  std::vector<const char*> argv{"velmor-ipc"};
  for (const std::string& arg : command.childArgs) argv.push_back(arg.c_str());
  ipc::ChildOptions options;
  options.trace = [&replay](const ipc::TraceEvent& event) { replay.traced(event); };
  auto child =
      ipc::NewChildWithRegistry(std::move(options), static_cast<int>(argv.size()), argv.data(), replay.registry());
  if (!child) {
    Complain(child.error().message());
    return kExitTrouble;
  }
  replay.begin(**child);
  ipc::Error err = (*child)->Wait();
  replay.end();
  child->reset();
  if (err) {
    Complain(err.message());
    return kExitTrouble;
  }
  return replay.failed() ? kExitCallFailed : kExitOk;
}

}  // namespace velmor::cli
