// The public JSON functions: the wire's value reader and writer applied to a
// whole document instead of a message line.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/ipc/json.hpp"
#include "wire/codec.hpp"
#include "wire/json_reader.hpp"

namespace velmor::ipc {
namespace {

// A document is one value and nothing after it but whitespace. The value is
// held by no container, so its own nesting starts at the first level.
class DocumentReader : public JsonReader {
 public:
  using JsonReader::JsonReader;

  bool read(Value& out) {
    if (!parseValue(out, 0)) return false;
    skipSpace();
    if (p_ != end_) return failExpected("end of text after the value");
    return true;
  }
};

}  // namespace

std::expected<Value, Error> ParseJson(std::string_view text) {
  DocumentReader reader(text);
  Value value;
  if (!reader.read(value)) return std::unexpected(reader.takeError());
  return value;
}

std::expected<std::string, Error> ToJson(const Value& value) {
  std::string out;
  if (Error err = EncodeValue(value, out)) return std::unexpected(std::move(err));
  return out;
}

}  // namespace velmor::ipc
