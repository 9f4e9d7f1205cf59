/*
 * Turns the program's words into one Invocation, or into an error text to show the user.
 * ParseCommandLine picks a parser by the first word and gives it a Words cursor over the others;
 * the helpers advance that same cursor, so each must leave it right behind what it consumed.
 * Option names are tried one after another: a result of false means the cursor has not moved and
 * the next name may be tried. Checks that involve several options wait until the words they depend
 * on have been read.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <system_error>

namespace velmor::cli {
namespace {

using Failure = std::unexpected<std::string>;

// Walks the words after the subcommand: options first, each as "--name
// value" or "--name=value".
class Words {
 public:
  explicit Words(std::span<const std::string_view> words) : words_(words) {}

  bool done() const { return next_ == words_.size(); }
  // peek and take do no bounds check, so callers test done() first.
  std::string_view peek() const { return words_[next_]; }
  std::string_view take() { return words_[next_++]; }
  std::span<const std::string_view> rest() const { return words_.subspan(next_); }

  // The next word is option `name` (with or without "=value"); its value is
  // stored in `value`.
  std::expected<bool, std::string> option(std::string_view name, std::string& value) {
    // Reads peek() straight away, so at least one word must be left. A failure, unlike false,
    // means the name matched but its value is missing.
    const std::string_view word = peek();
    if (word == name) {
      ++next_;
      if (done()) return Failure(std::string(name) + " needs a value");
      value = std::string(take());
      return true;
    }
    // The size test keeps word[name.size()] in range, and the '=' test keeps "--outer=x" from
    // matching "--out". An empty value, as in "--out=", is accepted here and left to the caller to
    // judge.
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
      ++next_;
      value = std::string(word.substr(name.size() + 1));
      return true;
    }
    return false;
  }

 private:
  std::span<const std::string_view> words_;
  std::size_t next_ = 0;
};

// A bare "--" is the separator before the child's command, so option loops must stop at it.
bool isOption(std::string_view word) { return word.starts_with("--") && word != "--"; }
bool isHelp(std::string_view word) { return word == "--help" || word == "-h"; }

std::expected<std::size_t, std::string> parseCount(std::string_view option, std::string_view text) {
  std::size_t n = 0;
  // from_chars takes no sign or blank for an unsigned type and stops at the first character that
  // is no digit: "12x" parses as 12 with end before the 'x', hence the comparison with the text's
  // end. Overflow shows up in ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
    return Failure(std::string(option) + " wants a whole number of at least 1, not \"" + std::string(text) + "\"");
  }
  return n;
}

bool validBlobName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The options every subcommand that runs a child shares. Returns whether the
// word was one of them.
std::expected<bool, std::string> childOption(Words& words, ChildOptions& child) {
  // An option given twice overwrites the earlier value, so the last one wins.
  std::string value;
  auto timeout = words.option("--timeout", value);
  if (!timeout) return Failure(std::move(timeout.error()));
  if (*timeout) {
    auto d = ParseDuration(value);
    if (!d) return Failure("--timeout: " + d.error());
    child.timeout = *d;
    return true;
  }
  auto record = words.option("--record", value);
  if (!record) return Failure(std::move(record.error()));
  if (*record) {
    if (value.empty()) return Failure("--record needs a file name");
    child.recordFile = value;
    return true;
  }
  auto serve = words.option("--serve", value);
  if (!serve) return Failure(std::move(serve.error()));
  if (*serve) {
    if (value.empty()) return Failure("--serve needs a file name");
    child.serveFile = value;
    return true;
  }
  return false;
}

// "-- CHILD_COMMAND...": the rest of the words.
std::expected<void, std::string> childCommand(Words& words, ChildOptions& child) {
  // Only the first "--" is removed: "-- prog -- x" gives the command prog, "--", x.
  if (words.done() || words.take() != "--") return Failure("missing \"--\" before the child's command");
  for (std::string_view word : words.rest()) child.command.emplace_back(word);
  if (child.command.empty() || child.command.front().empty()) {
    return Failure("missing the child's command after \"--\"");
  }
  return {};
}

// Reads in a fixed order: options, METHOD, arguments up to "--", then the child's command. Blobs
// must be known before the arguments, because each "@NAME" is looked up among them as it is read.
std::expected<Invocation, std::string> parseCall(Words& words) {
  CallCommand call;
  // inflight already holds 1 by default, so its value alone cannot tell whether the option was
  // given.
  bool inflightGiven = false;
  while (!words.done() && (isOption(words.peek()) || isHelp(words.peek()))) {
    if (isHelp(words.peek())) return HelpCommand{};
    auto shared = childOption(words, call.child);
    if (!shared) return Failure(std::move(shared.error()));
    if (*shared) continue;
    std::string value;
    if (auto blob = words.option("--blob", value); !blob) {
      return Failure(std::move(blob.error()));
    } else if (*blob) {
      // Splits at the first '=', so "a=b=c" is NAME a and FILE b=c. "a=" is refused just below for
      // its empty FILE, "=f" by validBlobName for its empty NAME.
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || eq + 1 == value.size()) {
        return Failure("--blob wants NAME=FILE, not \"" + value + "\"");
      }
      std::string name = value.substr(0, eq);
      if (!validBlobName(name)) {
        return Failure("--blob " + value + ": a NAME is letters, digits, '_' and '-' only");
      }
      for (const auto& [known, file] : call.blobs) {
        if (known == name) return Failure("--blob " + name + " is given twice");
      }
      call.blobs.emplace_back(std::move(name), value.substr(eq + 1));
      continue;
    }
    if (auto out = words.option("--out", value); !out) {
      return Failure(std::move(out.error()));
    } else if (*out) {
      if (value.empty()) return Failure("--out needs a file name");
      call.outFiles.push_back(value);
      continue;
    }
    if (auto repeat = words.option("--repeat", value); !repeat) {
      return Failure(std::move(repeat.error()));
    } else if (*repeat) {
      auto n = parseCount("--repeat", value);
      if (!n) return Failure(std::move(n.error()));
      call.repeat = *n;
      continue;
    }
    if (auto inflight = words.option("--inflight", value); !inflight) {
      return Failure(std::move(inflight.error()));
    } else if (*inflight) {
      auto k = parseCount("--inflight", value);
      if (!k) return Failure(std::move(k.error()));
      call.inflight = *k;
      inflightGiven = true;
      continue;
    }
    return Failure("unknown option " + std::string(words.peek()) + " for call");
  }
  if (words.done() || words.peek() == "--") return Failure("call: missing METHOD (Endpoint.Method)");
  call.method = std::string(words.take());

  std::set<std::string> used;
  // Options are no longer recognised here: "--repeat" after METHOD becomes an argument's text.
  // That text is not parsed as JSON at this point.
  while (!words.done() && words.peek() != "--") {
    CallArgument arg;
    arg.position = call.args.size() + 1;
    const std::string_view word = words.take();
    if (word.starts_with('@')) {
      // JSON never begins with '@', so "@NAME" cannot be mistaken for a value.
      arg.blob = std::string(word.substr(1));
      // A lone "@" gives an empty name, which validBlobName kept out of the blobs, so it fails
      // here too.
      bool known = false;
      for (const auto& [name, file] : call.blobs) known = known || name == arg.blob;
      if (!known) {
        return Failure("argument " + std::to_string(arg.position) + " (" + std::string(word) + "): no --blob " +
                       arg.blob + "=FILE given");
      }
      used.insert(arg.blob);
    } else {
      arg.json = std::string(word);
    }
    call.args.push_back(std::move(arg));
  }
  for (const auto& [name, file] : call.blobs) {
    if (!used.contains(name)) return Failure("--blob " + name + " is not used: write @" + name + " where it goes");
  }
  // repeat is 0 only when the option was not given, since parseCount refuses 0.
  if (inflightGiven && call.repeat == 0) return Failure("--inflight goes with --repeat");
  if (call.repeat > 0 && !call.outFiles.empty()) return Failure("--out does not go with --repeat");
  // There cannot be more calls in flight than calls to make: --repeat 3 --inflight 8 becomes 3.
  // Without the repeat > 0 test a plain call would drop from 1 to 0.
  if (call.inflight > call.repeat && call.repeat > 0) call.inflight = call.repeat;

  if (auto tail = childCommand(words, call.child); !tail) return Failure(std::move(tail.error()));
  return call;
}

std::expected<Invocation, std::string> parseDescribe(Words& words) {
  DescribeCommand describe;
  while (!words.done() && (isOption(words.peek()) || isHelp(words.peek()))) {
    if (isHelp(words.peek())) return HelpCommand{};
    auto shared = childOption(words, describe.child);
    if (!shared) return Failure(std::move(shared.error()));
    if (!*shared) return Failure("unknown option " + std::string(words.peek()) + " for describe");
  }
  if (auto tail = childCommand(words, describe.child); !tail) return Failure(std::move(tail.error()));
  return describe;
}

std::expected<Invocation, std::string> parseShow(Words& words) {
  ShowCommand show;
  while (!words.done()) {
    const std::string_view word = words.take();
    if (isHelp(word)) return HelpCommand{};
    if (isOption(word)) return Failure("unknown option " + std::string(word) + " for show");
    // An empty file string stands for not yet given, so an empty word counts as no FILE.
    if (!show.file.empty()) return Failure("show takes one FILE");
    show.file = std::string(word);
  }
  if (show.file.empty()) return Failure("show: missing the recording's FILE");
  return show;
}

// FILE and --strict in any order; every other word goes to the child's
// side of the library, which finds "--ipc-socket PATH" among them.
std::expected<Invocation, std::string> parseReplay(Words& words) {
  ReplayCommand replay;
  while (!words.done()) {
    const std::string_view word = words.take();
    if (isHelp(word)) return HelpCommand{};
    if (word == "--strict") {
      replay.strict = true;
    } else if (replay.file.empty() && !isOption(word)) {
      replay.file = std::string(word);
    } else {
      // With FILE already read, words keep their order here: "rec --ipc-socket PATH" passes on the
      // option followed by its path.
      replay.childArgs.emplace_back(word);
    }
  }
  if (replay.file.empty()) return Failure("replay: missing the recording's FILE");
  return replay;
}

}  // namespace

std::expected<Invocation, std::string> ParseCommandLine(std::span<const std::string_view> args) {
  if (args.empty()) return Failure("missing subcommand: call, describe, show or replay");
  const std::string_view subcommand = args.front();
  Words words(args.subspan(1));
  if (isHelp(subcommand) || subcommand == "help") return HelpCommand{};
  if (subcommand == "--version") return VersionCommand{};
  if (subcommand == "call") return parseCall(words);
  if (subcommand == "describe") return parseDescribe(words);
  if (subcommand == "show") return parseShow(words);
  if (subcommand == "replay") return parseReplay(words);
  return Failure("unknown subcommand \"" + std::string(subcommand) + "\": call, describe, show or replay");
}

std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view text) {
  // Digits with at most one point, then the unit. (strtod reads only what
  // was checked here, so neither signs, exponents nor "inf" get through;
  // libc++ has no floating-point from_chars.)
  std::size_t digits = 0;
  bool point = false;
  while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || (text[digits] == '.' && !point))) {
    point = point || text[digits] == '.';
    ++digits;
  }
  const std::string number(text.substr(0, digits));
  // No digits at all gives 0, which the lower bound below refuses, so "s" and "." fail like "0s".
  const double amount = number.empty() || number == "." ? 0 : std::strtod(number.c_str(), nullptr);
  const std::string_view unit = text.substr(digits);
  // Stays 0 for an unknown unit, which the check below uses as its mark.
  double nanosPerUnit = 0;
  if (unit.empty() || unit == "s") {
    nanosPerUnit = 1e9;
  } else if (unit == "ms") {
    nanosPerUnit = 1e6;
  } else if (unit == "us") {
    nanosPerUnit = 1e3;
  } else if (unit == "ns") {
    nanosPerUnit = 1;
  } else if (unit == "m") {
    nanosPerUnit = 60e9;
  } else if (unit == "h") {
    nanosPerUnit = 3600e9;
  }
  // For "1.5m" this is 1.5 * 60e9 = 90e9. A very long run of digits can make it infinite, and
  // "0.5ns" falls below the smallest step of 1; both are refused.
  const double nanos = amount * nanosPerUnit;
  // Up to about 31 years: far beyond any call, and no overflow on the clock.
  if (nanosPerUnit == 0 || !std::isfinite(nanos) || nanos < 1 || nanos > 1e18) {
    // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict for
    // the same text built with operator+.
    std::string message = "\"";
    message.append(text).append("\" is not a positive duration such as 500ms, 2s or 1.5m");
    return Failure(std::move(message));
  }
  // Drops any fraction of a nanosecond: "1.5ns" gives 1. The cast is defined because 1e18 is below
  // the int64 limit of about 9.2e18.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

}  // namespace velmor::cli
