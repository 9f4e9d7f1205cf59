// The reserved endpoint "_ipc", which every side answers besides the
// endpoints it publishes: "_ipc.Describe" tells the other side (a tool, a
// person at a shell) what this side publishes. A published endpoint of the
// same name would take its place.
#pragma once

#include <string_view>

#include "velmor/ipc/endpoint.hpp"

namespace velmor::ipc {

inline constexpr std::string_view kReservedEndpoint = "_ipc";

// "_ipc.Describe": takes no arguments and answers one value, a list with an
// object per published method, in byte order of endpoint, then method:
// {"endpoint": "TsIpcApi", "method": "Div", "params": ["integer", "integer"]}.
// The parameter kinds are "integer", "number", "boolean", "text", "bytes",
// "blob", "list", "object" and "any". `apis` is read now: a registry does
// not change once its connection exists.
detail::PublishedMethod MakeDescribeMethod(const Registry& apis);

}  // namespace velmor::ipc
