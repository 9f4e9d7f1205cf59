// The endpoint the C++ child publishes as "TsIpcApi": the same methods,
// answers and error texts as the Node child's (ts/demo/ts_ipc_api.ts), so a
// parent cannot tell the two children apart by what they answer.
//
// Arguments arrive as decoded JSON values: numbers as doubles, byte strings
// as blob objects {"d": <Base64>, "t": "blob"}. A wrong kind is thrown, which
// answers the call with "handle call panicked: <message>", in the Node
// child's words. (That is why XorData takes `Value` rather than `Blob`
// parameters: a Blob parameter is refused by the library before the method
// runs, in the library's words, and it skips CR and LF in the Base64 text,
// which the Node child refuses. The text is decoded with the library's
// Base64 all the same.) Stateless, so concurrent calls need no locking.
#pragma once

#include <tuple>

#include "velmor/ipc/endpoint.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"

namespace cpp_child {

struct TsIpcApi {
  // Integer division truncated toward zero; b = 0 answers [0] with "zero
  // division". Both must be whole numbers.
  std::tuple<velmor::ipc::Value, velmor::ipc::Error> Div(velmor::ipc::Value a, velmor::ipc::Value b) const;
  // Byte-wise XOR of two equally long, non-empty byte strings sent as blob
  // objects; [null] with "empty input data" or "input data length mismatch".
  std::tuple<velmor::ipc::Value, velmor::ipc::Error> XorData(velmor::ipc::Value data1, velmor::ipc::Value data2) const;
};
VELMOR_IPC_ENDPOINT(TsIpcApi, Div, XorData)

}  // namespace cpp_child
