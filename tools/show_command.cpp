// velmor-ipc show: a recording as a timeline of calls, then totals per
// method.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "child_session.hpp"
#include "commands.hpp"
#include "recording.hpp"
#include "velmor/ipc/json.hpp"

namespace velmor::cli {
namespace {

namespace ipc = velmor::ipc;

constexpr std::size_t kArgsShown = 60;
constexpr std::size_t kOutcomeShown = 60;

// The format must consume exactly one double. Output past 63 characters is cut by snprintf, not
// overrun.
std::string formatted(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string millis(double seconds) { return formatted("%.3f ms", seconds * 1e3); }

// Tests run from least to most known: no answer at all, an answer whose content was not kept, an
// error, then a result. A call can be both cancelled and answered, so the give-up reason is added
// to whichever text was chosen.
std::string outcomeOf(const RecordedCall& call) {
  if (!call.answered) return call.cancelled ? "given up (" + *call.cancelled + "), no answer" : "no answer";
  std::string text;
  if (!call.answerKept) {
    text = "answered (truncated)";
  } else if (!call.error.empty()) {
    text = "error: " + Shorten(call.error, kOutcomeShown);
  } else {
    text = "ok " + Shorten(ipc::ToJson(call.result).value_or("?"), kOutcomeShown);
  }
  if (call.cancelled) text += " (given up: " + *call.cancelled + ")";
  return text;
}

// Empty argsJson prints as "(...)", which stays distinct from "()" for a JSON null. An array loses
// its brackets, so [1,"a"] becomes (1,"a"); any other value is shown whole inside the parentheses.
std::string argumentsOf(const RecordedCall& call) {
  if (call.argsJson.empty()) return "(...)";
  std::string_view inner = call.argsJson;
  if (inner == "null") return "()";
  if (inner.size() >= 2 && inner.front() == '[') inner = inner.substr(1, inner.size() - 2);
  return "(" + Shorten(inner, kArgsShown) + ")";
}

// Nearest rank, of sorted durations.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // With 10 durations, p50 gives rank 5 and so index 4, while p99 gives ceil(9.9) = 10, the
  // largest value.
  std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  // A rank of 0, as p = 0 would give, would wrap around in the subtraction below.
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

// Unanswered calls add to count and bytes but not to durations, so durations can be shorter than
// count or empty.
struct Totals {
  std::size_t count = 0;
  std::vector<double> durations;
  std::size_t bytes = 0;
};

}  // namespace

int RunShow(const ShowCommand& command) {
  auto recording = ReadRecording(command.file);
  if (!recording) {
    Complain(recording.error());
    return kExitTrouble;
  }
  const CallsOf extracted = ExtractCalls(*recording);
  std::string out = "recorded by the " + recording->side +
                    (recording->started.empty() ? "" : ", started " + recording->started) + ": " +
                    std::to_string(recording->lines.size()) + " lines, " + std::to_string(extracted.calls.size()) +
                    " calls\n\n";
  out += "      time  who              call (took, outcome)\n";
  // The ordered map makes the totals table come out sorted by method name.
  std::map<std::string, Totals> totals;
  for (const RecordedCall& call : extracted.calls) {
    std::string row = formatted("%10.6f", call.sent) + "  ";
    row += call.byParent ? "parent -> child  " : "child -> parent  ";
    row += std::string(2 * call.depth, ' ') + call.method + argumentsOf(call);
    // An answer recorded just before its call (see ExtractCalls) took no time.
    const double took = call.answered ? std::max(0.0, *call.answered - call.sent) : 0;
    // A dash means no answer came, whereas 0.000 ms is a real, answered call.
    row += "  " + (call.answered ? millis(took) : std::string("-")) + ", " + outcomeOf(call);
    out += row + "\n";
    Totals& total = totals[call.method];
    ++total.count;
    total.bytes += call.bytes;
    if (call.answered) total.durations.push_back(took);
  }
  if (extracted.otherLines > 0) {
    out += "(lines that are no call, answer or cancel: " + std::to_string(extracted.otherLines) + ")\n";
  }
  out += "\nmethod                              calls       p50       p99     bytes\n";
  for (auto& [method, total] : totals) {
    // percentile needs ascending input, and the durations were gathered in call order. Sorting in
    // place is why the loop binds a non-const reference.
    std::sort(total.durations.begin(), total.durations.end());
    char row[256];
    // The temporary strings behind the c_str() pointers live until this whole call ends, so the
    // pointers must not be moved into variables beforehand.
    std::snprintf(row, sizeof row, "%-34s %6zu %9s %9s %9zu\n", Shorten(method, 34).c_str(), total.count,
                  total.durations.empty() ? "-" : formatted("%.3fms", 1e3 * percentile(total.durations, 50)).c_str(),
                  total.durations.empty() ? "-" : formatted("%.3fms", 1e3 * percentile(total.durations, 99)).c_str(),
                  total.bytes);
    out += row;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kExitOk;
}

}  // namespace velmor::cli
