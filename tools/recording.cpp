/*
 * Reads a recording, one JSON object per line, and rebuilds the calls it holds. ReadRecording
 * takes the first line as the header, whose side then decides for each later line whether parent
 * or child wrote it; a bad line fails the whole read with its number, except a last line cut
 * short. ExtractCalls goes over those lines once in order and pairs answers and cancels with calls
 * by caller and id. It has no error result: a line it cannot parse only adds to otherLines.
 */
#include "recording.hpp"

#include <cmath>
#include <map>
#include <utility>

#include "files.hpp"
#include "velmor/ipc/base64.hpp"
#include "velmor/ipc/json.hpp"

namespace velmor::cli {
namespace {

namespace ipc = velmor::ipc;
using Failure = std::unexpected<std::string>;

// The format version this tool reads.
constexpr double kVersion = 1;

// The pointer leads into `object` and is good only while that lives. Null means the key is absent;
// a key holding JSON null still gives a pointer.
const ipc::Value* field(const ipc::Value::Object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

const std::string* textField(const ipc::Value::Object& object, std::string_view key) {
  const ipc::Value* value = field(object, key);
  return value == nullptr ? nullptr : value->ifText();
}

// Whole numbers a double holds exactly, so converting one is always defined.
constexpr double kMostWhole = 9007199254740992.0;  // 2^53

// NaN fails the comparison with itself; infinity passes it and is stopped by the bounds.
bool isWhole(double d) { return std::trunc(d) == d && d >= -kMostWhole && d <= kMostWhole; }

std::optional<double> numberField(const ipc::Value::Object& object, std::string_view key) {
  const ipc::Value* value = field(object, key);
  if (value == nullptr) return std::nullopt;
  if (const double* d = value->ifDouble()) return *d;
  if (const std::int64_t* i = value->ifInt()) return static_cast<double>(*i);
  return std::nullopt;
}

// The bytes kept under `key`, or under `key`Base64.
std::expected<std::string, std::string> bytesField(const ipc::Value::Object& object, const std::string& key) {
  // The plain key wins when both are present. Decoded bytes may be anything, zero bytes included.
  if (const std::string* text = textField(object, key)) return *text;
  const std::string* encoded = textField(object, key + "Base64");
  if (encoded == nullptr) return Failure("no \"" + key + "\"");
  auto decoded = ipc::Base64Decode(*encoded);
  if (!decoded) return Failure("\"" + key + "Base64\": " + decoded.error().message());
  return std::string(decoded->begin(), decoded->end());
}

std::expected<RecordedLine, std::string> readLine(const ipc::Value::Object& object, bool recordedByParent) {
  RecordedLine line;
  const auto t = numberField(object, "t");
  const std::string* dir = textField(object, "dir");
  if (!t || dir == nullptr || (*dir != "in" && *dir != "out")) return Failure("no \"t\" and \"dir\" (in or out)");
  line.t = *t;
  // Two yes-or-no values compared: "out" in a parent's recording and "in" in a child's both mean
  // the parent wrote the line.
  line.byParent = (*dir == "out") == recordedByParent;
  if (const ipc::Value* truncated = field(object, "truncated");
      truncated != nullptr && truncated->ifBool() && *truncated->ifBool()) {
    auto prefix = bytesField(object, "prefix");
    const auto bytes = numberField(object, "bytes");
    // These tests come before the cast to size_t below, which is undefined for a double outside
    // its range. isWhole lets negative numbers through, so the sign is tested apart.
    if (!prefix || !bytes || *bytes < 0 || !isWhole(*bytes)) {
      return Failure("a truncated line wants \"bytes\" (a whole number) and \"prefix\"");
    }
    line.text = std::move(*prefix);
    line.bytes = static_cast<std::size_t>(*bytes);
    line.truncated = true;
    return line;
  }
  auto text = bytesField(object, "line");
  if (!text) return Failure(std::move(text.error()));
  line.text = std::move(*text);
  line.bytes = line.text.size();
  return line;
}

// What a line says about a call, read whole or, for a truncated one, from
// its first bytes (the encoders write "type", "id" and "method" first).
struct Header {
  // 1 is a call, 2 an answer and 3 a cancel, as ExtractCalls reads them.
  int type = 0;
  std::int64_t id = 0;
  std::string method;
  // Left empty for a truncated line; for a whole line without arguments it holds a null value, so
  // `whole` implies that it may be dereferenced.
  std::optional<ipc::Value> args;
  ipc::Value result;
  std::string error;
  bool whole = false;
};

// A plain text search, for a prefix that need not be complete JSON: it finds the first occurrence
// of the key and wants the number directly behind it, without a blank.
std::optional<std::int64_t> scanNumber(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + key.size();
  bool negative = false;
  if (i < text.size() && text[i] == '-') negative = true, ++i;
  std::int64_t n = 0;
  bool any = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, any = true) {
    // Tested before each step: n is below 2^53, so n * 10 + 9 stays near 9e16 at most and cannot
    // overflow an int64.
    if (n >= (std::int64_t{1} << 53)) return std::nullopt;
    n = n * 10 + static_cast<std::int64_t>(text[i] - '0');
  }
  if (!any) return std::nullopt;
  return negative ? -n : n;
}

std::optional<Header> readHeader(const RecordedLine& line) {
  Header header;
  if (line.truncated) {
    const auto type = scanNumber(line.text, "\"type\":");
    const auto id = scanNumber(line.text, "\"id\":");
    if (!type || !id) return std::nullopt;
    header.type = static_cast<int>(*type);
    header.id = *id;
    // The method's JSON string: from its opening quote to the closing one.
    const std::string_view key = "\"method\":";
    if (const std::size_t at = line.text.find(key); at != std::string::npos) {
      const std::size_t open = at + key.size();
      // Starts behind the opening quote. A backslash skips two characters, so an escaped quote
      // does not end the string; that jump may pass the end, which the test after the loop
      // catches.
      std::size_t close = open + 1;
      while (close < line.text.size() && line.text[close] != '"')
        close += line.text[close] == '\\' ? std::size_t{2} : std::size_t{1};
      if (close < line.text.size()) {
        // Both quotes are included, so the parser undoes the escapes. If the prefix ends inside
        // the name, method stays empty and the header is still returned.
        auto method = ipc::ParseJson(std::string_view(line.text).substr(open, close + 1 - open));
        if (method && method->ifText()) header.method = *method->ifText();
      }
    }
    return header;
  }
  auto parsed = ipc::ParseJson(line.text);
  if (!parsed) return std::nullopt;
  const auto* object = parsed->ifObject();
  if (object == nullptr || !object->has_value()) return std::nullopt;
  const auto type = numberField(**object, "type");
  const auto id = numberField(**object, "id");
  // Range checks before the casts below: isWhole bounds the id for int64, and the limit of 1000
  // bounds the type for int.
  if (!type || !id || !isWhole(*id) || !isWhole(*type) || std::abs(*type) > 1000) return std::nullopt;
  header.type = static_cast<int>(*type);
  header.id = static_cast<std::int64_t>(*id);
  if (const std::string* method = textField(**object, "method")) header.method = *method;
  if (const std::string* error = textField(**object, "error")) header.error = *error;
  if (const ipc::Value* args = field(**object, "args")) header.args = *args;
  if (!header.args) header.args = ipc::Value();
  if (const ipc::Value* result = field(**object, "result")) header.result = *result;
  header.whole = true;
  return header;
}

}  // namespace

std::expected<Recording, std::string> ReadRecording(const std::string& path) {
  auto contents = ReadWholeFile(path);
  if (!contents) return Failure(std::move(contents.error()));
  Recording recording;
  std::string_view rest = *contents;
  bool recordedByParent = false;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::size_t lf = rest.find('\n');
    const bool last = lf == std::string_view::npos;
    const std::string_view text = rest.substr(0, lf);
    // After a final LF nothing remains and the loop ends; a blank line in between is an empty
    // text, which fails to parse and is an error.
    rest.remove_prefix(last ? rest.size() : lf + 1);
    auto where = [&] { return path + " line " + std::to_string(number) + ": "; };
    auto parsed = ipc::ParseJson(text);
    const auto* object = parsed ? parsed->ifObject() : nullptr;
    if (object == nullptr || !object->has_value()) {
      // A recording cut short mid-write ends in part of a line.
      if (last && number > 1) break;
      return Failure(where() + (number == 1 ? "not a velmor-ipc recording" : "not a JSON object"));
    }
    if (number == 1) {
      const std::string* kind = textField(**object, "recording");
      const auto version = numberField(**object, "version");
      const std::string* side = textField(**object, "side");
      if (kind == nullptr || *kind != "velmor-ipc" || !version || side == nullptr) {
        return Failure(where() + "not a velmor-ipc recording");
      }
      if (*version != kVersion) {
        return Failure(where() + "a recording of format version " + ipc::ToJson(*version).value_or("?") +
                       ", this tool reads version 1");
      }
      if (*side != "parent" && *side != "child") return Failure(where() + "\"side\" is parent or child");
      recording.side = *side;
      recordedByParent = *side == "parent";
      if (const std::string* started = textField(**object, "started")) recording.started = *started;
      continue;
    }
    auto line = readLine(**object, recordedByParent);
    if (!line) return Failure(where() + line.error());
    recording.lines.push_back(std::move(*line));
  }
  if (recording.side.empty()) return Failure(path + ": empty, not a velmor-ipc recording");
  return recording;
}

CallsOf ExtractCalls(const Recording& recording) {
  CallsOf out;
  // Calls not answered yet, by caller and id.
  std::map<std::pair<bool, std::int64_t>, std::size_t> open;
  // Answers recorded before their call's line, by caller and id: an
  // outgoing line is recorded once it is written, and the peer may have
  // answered, and the answer been read and recorded, in between.
  std::map<std::pair<bool, std::int64_t>, std::pair<RecordedLine, Header>> early;
  // Moves the result and error out of `header`. The 1 added is the line's LF.
  auto answer = [](RecordedCall& call, const RecordedLine& line, Header& header) {
    call.answered = line.t;
    call.bytes += line.bytes + 1;
    call.answerKept = header.whole;
    call.result = std::move(header.result);
    call.error = std::move(header.error);
  };
  std::size_t parentCalls = 0;
  for (std::size_t index = 0; index < recording.lines.size(); ++index) {
    const RecordedLine& line = recording.lines[index];
    auto header = readHeader(line);
    if (!header) {
      ++out.otherLines;
      continue;
    }
    const std::size_t wireBytes = line.bytes + 1;
    if (header->type == 1) {
      RecordedCall call;
      call.byParent = line.byParent;
      call.id = header->id;
      call.method = std::move(header->method);
      if (header->whole) {
        call.args = std::move(header->args);
        call.argsJson = ipc::ToJson(*call.args).value_or("");
      }
      call.sent = line.t;
      call.lineIndex = index;
      call.bytes = wireBytes;
      call.parentCallsBefore = parentCalls;
      // Inside the latest call of the other side still open.
      for (const auto& [key, at] : open) {
        // The map is ordered by caller and id, not by time, so the latest open call is found by
        // comparing line indexes.
        if (key.first == call.byParent) continue;
        if (!call.inside || out.calls[at].lineIndex > out.calls[*call.inside].lineIndex) call.inside = at;
      }
      // With a parent's call at depth 0, the child's call inside it gets 1 and a parent's call
      // inside that gets 2.
      if (call.inside) call.depth = out.calls[*call.inside].depth + 1;
      if (call.byParent) ++parentCalls;
      // An answer found here closes the call at once: it never enters `open`, so no later call
      // counts as made inside it.
      if (auto found = early.find({call.byParent, call.id}); found != early.end()) {
        answer(call, found->second.first, found->second.second);
        early.erase(found);
      } else {
        // The size is the index the push below will give, so this must come first. Indexes stay
        // valid when the vector grows; pointers might not.
        open[{call.byParent, call.id}] = out.calls.size();
      }
      out.calls.push_back(std::move(call));
    } else if (header->type == 2) {
      // An answer is written by the side that was called, so the caller in the key is the other
      // one.
      auto found = open.find({!line.byParent, header->id});
      if (found == open.end()) {
        early.insert({{!line.byParent, header->id}, {line, std::move(*header)}});
        continue;
      }
      RecordedCall& call = out.calls[found->second];
      open.erase(found);
      answer(call, line, *header);
    } else if (header->type == 3) {
      // A cancel comes from the caller itself, so the side is not flipped. The call stays open, as
      // an answer may still follow.
      auto found = open.find({line.byParent, header->id});
      if (found == open.end()) {
        ++out.otherLines;
        continue;
      }
      out.calls[found->second].cancelled = header->error;
    } else {
      ++out.otherLines;
    }
  }
  out.otherLines += early.size();  // answers to no call at all
  return out;
}

std::string Shorten(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  // text[cut] is the first byte left out, and exists because the text is longer than `most`. The
  // cut moves back while that is a UTF-8 continuation byte: "aé" is 3 bytes, so with most 2 the
  // cut goes to 1 and gives "a...". The dots are not counted in `most`.
  std::size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace velmor::cli
