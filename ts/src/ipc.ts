// The library's public face: what a Node child needs to publish endpoints and call its parent.

export { decodeBase64Strict, deserializeArg, serializeArg } from "./blob";
export { connectToParent, kSocketFlag, runChild, socketPathFromArgs, type RunChildOptions } from "./child";
export {
  Connection,
  ConnectionError,
  kCancelledText,
  kMaxPendingOutput,
  RemoteError,
  type ConnectionOptions,
} from "./connection";
export { DecodeError, decodeMessage } from "./decode";
export { executeCall, type CallOutcome } from "./dispatch";
export { EncodeError, encodeMessage, encodeMessagePieces } from "./encode";
export {
  EndpointRegistry,
  MethodLookupError,
  Reply,
  type Handler,
  type HandlerResult,
  type PublishedMethod,
} from "./endpoints";
export { LineSplitter, LineTooLongError } from "./framing";
export { kMaxMessageLength, kMaxNestingDepth, MsgCall, MsgResponse, type Message, type Value } from "./message";
