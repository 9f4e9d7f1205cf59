/*
 * Passes each typed call to RemoteCall under its wire name; Ipc defaults to null and is
 * dereferenced here, so set it before calling.
 */
#include "remote.hpp"

#include <utility>

#include "velmor/ipc/client.hpp"

using velmor::ipc::Bytes;
using velmor::ipc::Error;
using velmor::ipc::RemoteCall;

std::expected<std::int64_t, Error> TsIpcApi::Div(std::int64_t a, std::int64_t b) const {
  return RemoteCall<std::int64_t>(*Ipc, "TsIpcApi.Div", a, b);
}

std::expected<Bytes, Error> TsIpcApi::XorData(Bytes data1, Bytes data2) const {
  return RemoteCall<Bytes>(*Ipc, "TsIpcApi.XorData", std::move(data1), std::move(data2));
}
