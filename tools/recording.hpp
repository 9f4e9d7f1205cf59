// A connection's recording read back (the format is in README.md,
// "Recording a connection"), and the calls it holds: who called whom, with
// what, when, how it ended, and inside which call of the other side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/ipc/value.hpp"

namespace velmor::cli {

struct RecordedLine {
  double t = 0;           // seconds since the recording began
  bool byParent = false;  // written by the parent (whichever side recorded)
  std::string text;       // the whole line, or its first bytes when truncated
  std::size_t bytes = 0;  // the line's size on the wire, its LF not counted
  bool truncated = false;
};

struct Recording {
  std::string side;     // who recorded: "parent" or "child"
  std::string started;  // wall time, as the header says
  std::vector<RecordedLine> lines;
};

// Reads the file at `path`; a failure names the file and the line.
std::expected<Recording, std::string> ReadRecording(const std::string& path);

struct RecordedCall {
  bool byParent = false;
  std::int64_t id = 0;
  std::string method;
  // The argument list (null for none); absent when the line was truncated.
  std::optional<velmor::ipc::Value> args;
  std::string argsJson;  // the arguments as the wire writes them ("[10,2]"), empty when truncated
  double sent = 0;
  std::size_t lineIndex = 0;  // of the call's line in Recording::lines
  // The answer: when, its result list and error text; `answerKept` false
  // for an answer line that was truncated.
  std::optional<double> answered;
  velmor::ipc::Value result;
  std::string error;
  bool answerKept = true;
  // The caller gave up and said why (a cancel line).
  std::optional<std::string> cancelled;
  std::size_t bytes = 0;  // call and answer lines on the wire, LFs included
  // The latest call of the other side still open when this one was sent,
  // if any: the call it was made inside of (an index into the calls).
  std::optional<std::size_t> inside;
  std::size_t depth = 0;
  // Calls of the parent whose lines came before this one.
  std::size_t parentCallsBefore = 0;
};

struct CallsOf {
  std::vector<RecordedCall> calls;  // in the order their lines were recorded
  std::size_t otherLines = 0;       // lines that are no call, answer or cancel we could read
};

CallsOf ExtractCalls(const Recording& recording);

// `text` cut to `most` bytes with "..." (never inside a UTF-8 sequence).
std::string Shorten(std::string_view text, std::size_t most);

}  // namespace velmor::cli
