/*
 * Turns the JSON text of a --serve file into a registry of methods that answer from stored values.
 * CannedAnswers parses the text and walks its top-level object; answerOf reads each entry into an
 * Answer, whose parts then move into the published method and its handler. The first failure ends
 * the load, so a caller gets a complete registry or one message. The helpers word a failure
 * without saying where it is; CannedAnswers puts the file name in front and, for a bad answer, the
 * method name.
 */
#include "canned_answers.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "velmor/ipc/error.hpp"
#include "velmor/ipc/json.hpp"
#include "velmor/ipc/runtime_endpoint.hpp"
#include "velmor/ipc/serialize.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::cli {
namespace {

namespace ipc = velmor::ipc;
using Failure = std::unexpected<std::string>;

// The kind words describe prints. "bytes" is left out: no argument that
// comes over the socket is a byte string, so such a method could never run.
std::optional<ipc::ParamKind> kindOfWord(std::string_view word) {
  // Words match exactly, case included: "Integer" falls through to nullopt, which params turns
  // into a failure.
  if (word == "integer") return ipc::ParamKind::Int;
  if (word == "number") return ipc::ParamKind::Double;
  if (word == "boolean") return ipc::ParamKind::Bool;
  if (word == "text") return ipc::ParamKind::Text;
  if (word == "blob") return ipc::ParamKind::Blob;
  if (word == "list") return ipc::ParamKind::List;
  if (word == "object") return ipc::ParamKind::Object;
  if (word == "any") return ipc::ParamKind::Any;
  return std::nullopt;
}

// Decoded JSON numbers are doubles; a count must be a whole one.
std::expected<std::size_t, std::string> paramCount(const ipc::Value& value) {
  const double* d = value.ifDouble();
  constexpr double kMost = 1024;
  // The range is tested before the cast below, because converting a double that does not fit
  // size_t is undefined. 2.5 truncates to 2 and is refused, 3.0 passes, and a NaN would fail the
  // last test since it equals nothing.
  if (d == nullptr || *d < 0 || *d > kMost || std::trunc(*d) != *d) {
    return Failure("\"params\" is a whole number from 0 to 1024, or a list of kinds");
  }
  return static_cast<std::size_t>(*d);
}

// A list gives one kind per argument; any other value must be a count. 3 becomes three Any kinds,
// while 0 and [] both mean no arguments.
std::expected<std::vector<ipc::ParamKind>, std::string> params(const ipc::Value& value) {
  std::vector<ipc::ParamKind> kinds;
  if (const auto* list = value.ifList(); list != nullptr && list->has_value()) {
    for (const ipc::Value& word : **list) {
      const std::string* text = word.ifText();
      // An entry that is not a text ends as nullopt too, so it gets the same message as an unknown
      // word.
      std::optional<ipc::ParamKind> kind = text ? kindOfWord(*text) : std::nullopt;
      if (!kind) {
        return Failure("\"params\" lists kinds: integer, number, boolean, text, blob, list, object or any");
      }
      kinds.push_back(*kind);
    }
    return kinds;
  }
  auto count = paramCount(value);
  if (!count) return Failure(std::move(count.error()));
  kinds.assign(*count, ipc::ParamKind::Any);
  return kinds;
}

// The defaults carry meaning: empty params is a method without arguments, and an empty error is a
// call that succeeds.
struct Answer {
  std::vector<ipc::ParamKind> params;
  ipc::Vals result;
  std::string error;
};

std::expected<Answer, std::string> answerOf(const ipc::Value& value) {
  Answer answer;
  // The short form leaves params empty, so ["1.0"] answers a method that takes no arguments.
  if (const auto* list = value.ifList(); list != nullptr && list->has_value()) {
    answer.result = **list;
    return answer;
  }
  const auto* object = value.ifObject();
  if (object == nullptr || !object->has_value()) {
    return Failure("an answer is a list of result values or an object with \"result\", \"error\", \"params\"");
  }
  // Each key is optional, so {} is accepted and leaves the defaults. An unknown key is refused,
  // which catches a misspelt "params" at load time.
  for (const auto& [key, entry] : **object) {
    if (key == "result") {
      const auto* list = entry.ifList();
      if (list == nullptr || !list->has_value()) return Failure("\"result\" is a list of values");
      answer.result = **list;
    } else if (key == "error") {
      const std::string* text = entry.ifText();
      if (text == nullptr) return Failure("\"error\" is a text");
      answer.error = *text;
    } else if (key == "params") {
      auto kinds = params(entry);
      if (!kinds) return Failure(std::move(kinds.error()));
      answer.params = std::move(*kinds);
    } else {
      return Failure("unknown key \"" + key + "\" (an answer holds \"result\", \"error\" and \"params\")");
    }
  }
  return answer;
}

}  // namespace

std::expected<ipc::Registry, std::string> CannedAnswers(std::string_view name, std::string_view json) {
  const std::string prefix = "--serve " + std::string(name) + ": ";
  auto document = ipc::ParseJson(json);
  if (!document) return Failure(prefix + document.error().message());
  const auto* methods = document->ifObject();
  if (methods == nullptr || !methods->has_value()) {
    return Failure(prefix + "not an object of \"Endpoint.Method\" to its answer");
  }
  ipc::Registry registry;
  for (const auto& [methodName, value] : **methods) {
    // The first dot splits the name: "A.B.C" is endpoint "A" with method "B.C".
    const std::size_t dot = methodName.find('.');
    if (dot == std::string::npos) return Failure(prefix + "\"" + methodName + "\" is not Endpoint.Method");
    auto answer = answerOf(value);
    if (!answer) return Failure(prefix + methodName + ": " + answer.error());
    ipc::RuntimeMethod method;
    method.params = std::move(answer->params);
    // Answered the same to every call, so each one gets a copy.
    method.handler = [result = std::move(answer->result), error = std::move(answer->error)](std::vector<ipc::Value>&) {
      // With both "result" and "error" given, both are returned together.
      return std::pair<ipc::Vals, ipc::Error>(result, error.empty() ? ipc::Error() : ipc::Error::New(error));
    };
    ipc::Error err = ipc::PublishRuntimeMethod(registry, std::string_view(methodName).substr(0, dot),
                                               std::string_view(methodName).substr(dot + 1), std::move(method));
    if (err) return Failure(prefix + err.message());
  }
  return registry;
}

}  // namespace velmor::cli
