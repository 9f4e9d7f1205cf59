// The argument of an incoming call, checked against the kind of the
// parameter it is bound to. Pure; safe to call from any number of threads at
// once.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "velmor/ipc/serialize.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

// Applies ConvType's rule and then decides whether the argument suits the
// parameter, in one look at its kind. An argument that suits comes back in
// the one form the parameter's type is taken from: an integer for Int, a
// byte string (present) for Bytes and Blob (a blob object decoded), a present
// list or object, any non-null value for Any. One that does not suit gives
// the description that follows "handle call panicked: <Endpoint.Method>: "
// in the answer, e.g. "parameter 2 is text, it wants integer"; `index` is
// the argument's 0-based index, the text counts from 1. Defined in
// serialize.cpp, beside ConvType.
std::expected<Value, std::string> AcceptArgument(ParamKind param, std::size_t index, Value arg);

}  // namespace velmor::ipc
