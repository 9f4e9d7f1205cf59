// Fuzzes incoming-call dispatch: every line of the input that decodes to a
// call is handled by a real core over a socketpair, and the peer checks that
// exactly one well-formed response with the call's id comes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "connection/connection.hpp"
#include "platform/platform.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "wire/codec.hpp"
#include "wire/line_reader.hpp"

namespace {

using velmor::ipc::Bytes;
using velmor::ipc::Error;
using velmor::ipc::Value;

// Endpoint whose methods vary in parameter kinds, result counts and ways to fail, so that argument
// conversion and response building are both exercised.
struct Fuzzed {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    // INT64_MIN / -1 overflows int64 and can trap, so it shares the zero-divisor error here,
    // whereas ParentIpcApi::Div wraps.
    if (b == 0 || (b == -1 && a == INT64_MIN)) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
  std::tuple<std::optional<Bytes>, Error> XorData(Bytes a, Bytes b) {
    if (a.size() != b.size()) return {std::nullopt, Error::New("input data length mismatch")};
    // Returns the first input unchanged: only the length rule and the byte string's round trip
    // matter here.
    return {std::move(a), Error()};
  }
  // One blob by value and one by const reference, so both parameter forms are converted.
  std::tuple<std::int64_t, Error> Blobs(velmor::ipc::Blob a, const velmor::ipc::Blob& b) {
    return {static_cast<std::int64_t>(a.bytes.size() + b.bytes.size()), Error()};
  }
  std::tuple<double, bool, std::string, Error> Mix(double d, bool b, std::string s) { return {d, !b, s, Error()}; }
  std::tuple<std::int64_t, Error> Shape(Value::List list, Value::Object object) {
    return {static_cast<std::int64_t>(list.size() + object.size()), Error()};
  }
  std::tuple<Value, Error> Any(Value v) { return {std::move(v), Error::New("")}; }
  // Never returns normally; the peer still expects one response for the call.
  Error Throw(std::string why) { throw std::runtime_error(why); }
};
VELMOR_IPC_ENDPOINT(Fuzzed, Div, XorData, Blobs, Mix, Shape, Any, Throw)

struct Harness {
  Harness() {
    auto pair = velmor::ipc::platform::SocketPair();
    if (!pair) std::abort();
    core = std::make_unique<velmor::ipc::Connection>(velmor::ipc::mapTypeNames(&endpoint), "/unused.sock",
                                                     velmor::ipc::Context());
    core->attachConn(std::make_unique<velmor::ipc::platform::UnixConn>(std::move(pair->first)));
    peer = std::make_unique<velmor::ipc::platform::UnixConn>(std::move(pair->second));
    // The lambda captures this, so a Harness must stay at the address where it was built.
    reader = std::make_unique<velmor::ipc::LineReader>(
        [this](char* buffer, std::size_t capacity) { return peer->read(buffer, capacity); });
  }
  // Declared before core, which is built from its address, so it is constructed first and
  // destroyed last.
  Fuzzed endpoint;
  std::unique_ptr<velmor::ipc::Connection> core;
  std::unique_ptr<velmor::ipc::platform::UnixConn> peer;
  std::unique_ptr<velmor::ipc::LineReader> reader;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();  // kept for the whole run: no thread start per input
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t lf = input.find('\n');
    // Without an LF, find gives npos and substr takes the whole rest, so "a\nb" yields "a" and
    // then "b".
    const std::string_view line = input.substr(0, lf);
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    auto msg = velmor::ipc::DecodeMessage(line);
    if (!msg || msg->Type != velmor::ipc::MsgCall) continue;
    // Copied first, because msg is moved into handleCall.
    const std::int64_t id = msg->Id;
    // Run on this thread, as a pool task would.
    harness->core->handleCall(std::move(*msg));
    // Read one response per handled call: the harness outlives the input, so one left unread would
    // be taken for a later call's answer.
    auto response = harness->reader->next();
    if (!response) std::abort();
    auto decoded = velmor::ipc::DecodeMessage(*response);
    if (!decoded || decoded->Type != velmor::ipc::MsgResponse || decoded->Id != id || decoded->Args) std::abort();
    // Results may accompany an error only when a method returned both, as Div does with 0 and
    // "zero division". A new Fuzzed error text returned with results needs its prefix here, or the
    // run aborts.
    if (!decoded->Error.empty() && decoded->Result && !decoded->Error.starts_with("zero division") &&
        !decoded->Error.starts_with("input data")) {
      std::abort();  // dispatch failures carry no results
    }
  }
  return 0;
}
