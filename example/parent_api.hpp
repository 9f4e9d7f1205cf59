// ParentIpcApi: the demo's own endpoint, reachable by the child as
// "ParentIpcApi.Div" and "ParentIpcApi.XorData". Defined in main.cpp;
// declared here so the tests can call it directly. Stateless, so concurrent
// calls need no locking.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "velmor/ipc/endpoint.hpp"

struct ParentIpcApi {
  // a / b truncated toward zero; "zero division" for b = 0. The most
  // negative integer divided by -1 wraps around to itself.
  std::tuple<std::int64_t, velmor::ipc::Error> Div(std::int64_t a, std::int64_t b) const;
  // Byte-wise XOR; "empty input data" when either is empty (checked first),
  // "input data length mismatch" when the lengths differ.
  std::tuple<std::optional<velmor::ipc::Bytes>, velmor::ipc::Error> XorData(velmor::ipc::Bytes data1,
                                                                            velmor::ipc::Bytes data2) const;
};
VELMOR_IPC_ENDPOINT(ParentIpcApi, Div, XorData)
