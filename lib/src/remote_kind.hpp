// What kind of failure a peer's error answer is, read from the texts the
// protocol fixes for a method that cannot be found and for arguments that do
// not suit the method. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "velmor/ipc/error.hpp"

namespace velmor::ipc {

// MethodNotFound, BadArguments or MethodFailed (every other text) for the
// error text of a response. The Node child reads the same texts the same way
// (ts/src/errors.ts, remoteErrorCode).
Error::Kind RemoteKindOf(std::string_view errorText) noexcept;

// The error a call answered with `errorText` (not empty) fails with:
// "remote error: <text>", of kind Remote, its remoteKind() RemoteKindOf(text).
Error RemoteFailure(std::string_view errorText);

}  // namespace velmor::ipc
