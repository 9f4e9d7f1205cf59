// The tool's command line, read into what each subcommand needs. Nothing
// here touches a file or a process: the words are checked for form only.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::cli {

// What every subcommand that runs a child takes.
struct ChildOptions {
  std::optional<std::chrono::nanoseconds> timeout;  // per call
  std::optional<std::string> serveFile;             // canned answers to the child's calls
  std::optional<std::string> recordFile;            // where the connection is recorded
  std::vector<std::string> command;                 // the child's program and its arguments
};

// One argument of the call: a JSON text, or the contents of a --blob file.
struct CallArgument {
  std::string json;          // empty when `blob` names the file
  std::string blob;          // the NAME of "@NAME"
  std::size_t position = 0;  // 1-based, for messages
};

struct CallCommand {
  ChildOptions child;
  std::vector<std::pair<std::string, std::string>> blobs;  // NAME, FILE (in the order given)
  std::vector<std::string> outFiles;                       // the i-th takes the i-th result value
  std::size_t repeat = 0;                                  // 0: one call, results printed
  std::size_t inflight = 1;
  std::string method;
  std::vector<CallArgument> args;
};

struct DescribeCommand {
  ChildOptions child;
};

struct ShowCommand {
  std::string file;
};

struct ReplayCommand {
  std::string file;
  bool strict = false;
  std::vector<std::string> childArgs;  // the rest, "--ipc-socket PATH" among them
};

struct HelpCommand {};
struct VersionCommand {};

using Invocation = std::variant<HelpCommand, VersionCommand, CallCommand, DescribeCommand, ShowCommand, ReplayCommand>;

// `args` without the program name. A failure is the text to show the user.
std::expected<Invocation, std::string> ParseCommandLine(std::span<const std::string_view> args);

// "500ms", "2s", "1.5m", "250us", "10ns", "1h"; a bare number is seconds.
// Positive durations only.
std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view text);

}  // namespace velmor::cli
