// The endpoint the benchmarks' children call once after connecting: the
// demo's ParentIpcApi.Div.
#pragma once

#include <cstdint>
#include <tuple>

#include "velmor/ipc.hpp"

namespace bench {

struct ParentIpcApi {
  std::tuple<std::int64_t, velmor::ipc::Error> Div(std::int64_t a, std::int64_t b) const {
    if (b == 0) return {0, velmor::ipc::Error::New("zero division")};
    return {a / b, velmor::ipc::Error()};
  }
};
VELMOR_IPC_ENDPOINT(ParentIpcApi, Div)

}  // namespace bench
