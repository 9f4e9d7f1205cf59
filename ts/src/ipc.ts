// The package's public face: what a Node child needs to publish endpoints and call its parent.
// The codec, the framing and the dispatcher stay internal; tests reach them by module path.

export { connectToParent, kSocketFlag, kWindDownMs, runChild, socketPathFromArgs, type ChildEnd, type RunChildOptions } from "./child";
export { Connection, kMaxPendingOutput, type CallOptions, type ConnectionOptions } from "./connection";
export { ConnectionError, RemoteError, type ConnectionErrorCode, type RemoteErrorCode } from "./errors";
export {
  EndpointRegistry,
  Reply,
  type FindMethodResult,
  type Handler,
  type HandlerResult,
  type PublishedMethod,
} from "./endpoints";
export { withSignal } from "./handler_signal";
export { kMaxMessageLength, type Value } from "./message";
export type { StreamPair, Transport } from "./transport";
export {
  defineMethod,
  kBooleanResult,
  kBytesResult,
  kIntegerResult,
  kNoResult,
  kNumberResult,
  kTextResult,
  kValueResult,
  type Caller,
  type ConversionFailure,
  type Converted,
  type RemoteMethod,
  type ResultType,
} from "./remote_method";
export {
  kAny,
  kBoolean,
  kBytes,
  kInteger,
  kList,
  kNumber,
  kObject,
  kText,
  typedMethod,
  type ParamType,
  type TypedHandler,
  type TypedResult,
  type ValueType,
} from "./typed_endpoint";
