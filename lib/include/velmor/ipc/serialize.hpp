// Value conversions at the boundary of a call.
//
// `serialize` prepares each top-level argument of an outgoing call;
// `ConvType` adapts each argument of an incoming call to the kind of the
// parameter it is bound to. Both are pure, never fail, and may run
// concurrently.
#pragma once

#include <cstdint>
#include <string_view>

#include "velmor/ipc/export.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// The kind of a published method's parameter, derived from its C++ type.
enum class ParamKind : std::uint8_t {
  Int,     // std::int64_t
  Double,  // double
  Bool,    // bool
  Text,    // std::string
  Bytes,   // Bytes
  List,    // Value::List
  Object,  // Value::Object
  Any,     // Value: any kind but null
  Blob,    // Blob: a blob object {"d": <Base64 text>, "t": "blob"}, or a byte string
};

VELMOR_IPC_EXPORT std::string_view ParamKindName(ParamKind kind) noexcept;

// A byte string (absent, empty or not) becomes the blob object
// {"d": <its bytes, written as standard Base64 text>, "t": "blob"}; an absent
// byte string gives the same object as an empty one. The "d" entry keeps the
// bytes themselves: the writer emits a byte string as its Base64 text, so the
// line is the same as with a text entry, without an intermediate copy. Every
// other value is returned unchanged.
VELMOR_IPC_EXPORT Value serialize(Value value);

// An integer parameter given a number that is whole and within the signed
// 64-bit range receives it as an integer (-0.0 gives 0; 2^63 stays a number,
// -2^63 becomes an integer). Every other argument is returned unchanged
// (blob objects too: a Blob parameter decodes its argument when the call is
// dispatched, where a malformed one can still be refused).
VELMOR_IPC_EXPORT Value ConvType(ParamKind param, Value::Kind argKind, Value arg);

}  // namespace velmor::ipc
