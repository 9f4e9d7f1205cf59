// TsIpcApi: the typed client of the endpoint the Node child publishes.
#pragma once

#include <cstdint>
#include <expected>

#include "velmor/ipc/common.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"

// Calls "TsIpcApi.<Method>" through `Ipc`, which must outlive the client.
// Holds nothing else and may be copied freely.
struct TsIpcApi {
  velmor::ipc::IpcCommon* Ipc = nullptr;

  // The child's quotient of a and b, truncated toward zero.
  std::expected<std::int64_t, velmor::ipc::Error> Div(std::int64_t a, std::int64_t b) const;

  // The byte-wise XOR of the two byte strings, computed by the child.
  std::expected<velmor::ipc::Bytes, velmor::ipc::Error> XorData(velmor::ipc::Bytes data1,
                                                                velmor::ipc::Bytes data2) const;
};
