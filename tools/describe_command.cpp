// velmor-ipc describe: the child's published methods, one a line.
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "child_session.hpp"
#include "commands.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/parent.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::cli {
namespace {

namespace ipc = velmor::ipc;

// The leading part, "_ipc", is the endpoint and "Describe" the method; notDescribed compares
// against texts that spell out both, so they must change together with this name.
constexpr std::string_view kDescribe = "_ipc.Describe";

// What a peer that follows only the protocol answers the reserved method
// (or one with an "_ipc" endpoint of its own that lacks it).
bool notDescribed(const ipc::Error& err) {
  if (!err.Is(ipc::Error::Kind::Remote)) return false;
  // The whole message has to match. Any other remote error is reported as a failed call, with the
  // same exit status but its own text.
  return err.message() == "remote error: find method: endpoint not found: _ipc" ||
         err.message() == "remote error: find method: method not found: Describe";
}

// A missing key and an entry that is not a text both give nullptr, so render needs one test for
// either.
const std::string* textAt(const ipc::Value::Object& entry, std::string_view key) {
  auto found = entry.find(key);
  return found == entry.end() ? nullptr : found->second.ifText();
}

// "Endpoint.Method(kind, kind)" for each entry of the description, or why
// it is not in the shape both children answer with.
std::expected<std::string, std::string> render(const ipc::Vals& result) {
  const std::string malformed = "the child's description is malformed: ";
  // The optional is tested before the list inside it is touched, and front() below needs at least
  // one value.
  if (!result || result->empty()) return std::unexpected(malformed + "no result value");
  const auto* list = result->front().ifList();
  if (list == nullptr || !list->has_value()) return std::unexpected(malformed + "the first result is not a list");
  // The text is collected whole before anything is printed, so a malformed later entry leaves
  // standard output empty.
  std::string out;
  for (const ipc::Value& item : **list) {
    const auto* entry = item.ifObject();
    if (entry == nullptr || !entry->has_value()) return std::unexpected(malformed + "an entry is not an object");
    const std::string* endpoint = textAt(**entry, "endpoint");
    const std::string* method = textAt(**entry, "method");
    auto params = (*entry)->find("params");
    const auto* kinds = params == (*entry)->end() ? nullptr : params->second.ifList();
    if (endpoint == nullptr || method == nullptr || kinds == nullptr || !kinds->has_value()) {
      return std::unexpected(malformed + "an entry lacks \"endpoint\", \"method\" or \"params\"");
    }
    // Endpoint "A", method "B" and kinds ["integer", "text"] give "A.B(integer, text)"; an empty
    // kinds list gives "A.B()".
    out += *endpoint + "." + *method + "(";
    for (std::size_t i = 0; i < (*kinds)->size(); ++i) {
      const std::string* kind = (**kinds)[i].ifText();
      if (kind == nullptr) return std::unexpected(malformed + "a parameter kind is not a text");
      if (i > 0) out += ", ";
      out += *kind;
    }
    out += ")\n";
  }
  return out;
}

int describe(ipc::ParentIPC& parent, const DescribeCommand& command) {
  auto result = parent.Call(CallContext(command.child), kDescribe);
  if (!result) {
    if (notDescribed(result.error())) {
      Complain("the child does not describe itself");
    } else {
      Complain("call to " + std::string(kDescribe) + " failed: " + result.error().message());
    }
    return kExitCallFailed;
  }
  auto text = render(*result);
  if (!text) {
    Complain(text.error());
    return kExitCallFailed;
  }
  // An empty description is still a success: the note goes to standard error, nothing is written
  // to standard output, and the status stays kExitOk.
  if (text->empty()) Complain("the child publishes no methods");
  std::fwrite(text->data(), 1, text->size(), stdout);
  return kExitOk;
}

}  // namespace

int RunDescribe(const DescribeCommand& command) {
  auto parent = StartChild(command.child);
  if (!parent) return kExitTrouble;
  const int status = describe(*parent, command);
  // The child is stopped after a failed call as well. The call's status is handed through
  // StopChild, which replaces it with kExitTrouble if the child ended uncleanly.
  return StopChild(*parent, status);
}

}  // namespace velmor::cli
