/*
 * Forwards outgoing calls to the connection core and hands out their outcomes through futures; a
 * call made without a context gets one that never ends.
 */
#include "connection/call_core.hpp"

#include <utility>

#include "velmor/ipc/serialize.hpp"

namespace velmor::ipc {

namespace detail {

std::expected<Vals, Error> CoreIpc::Call(std::string_view method, Vals params) {
  return core_->call(Context(), method, std::move(params));
}

CallFuture CoreIpc::CallAsync(std::string_view method, Vals params) {
  return core_->callAsync(Context(), method, std::move(params));
}

std::expected<Vals, Error> CoreIpc::Call(const Context& callCtx, std::string_view method, Vals params) {
  return core_->call(callCtx, method, std::move(params));
}

CallFuture CoreIpc::CallAsync(const Context& callCtx, std::string_view method, Vals params) {
  return core_->callAsync(callCtx, method, std::move(params));
}

Value CoreIpc::ConvType(ParamKind param, Value::Kind argKind, Value arg) const {
  return velmor::ipc::ConvType(param, argKind, std::move(arg));
}

}  // namespace detail

// False for a future that holds nothing, although Get then returns at once with an error.
bool CallFuture::Ready() const { return outcome_.has_value() || (source_ && source_->ready()); }

std::expected<Vals, Error> CallFuture::Get() {
  if (outcome_) {
    auto out = std::move(*outcome_);
    // A moved-from optional still has a value, so without this Ready would stay true.
    outcome_.reset();
    return out;
  }
  if (!source_) return std::unexpected(Error::New("call future holds no call"));
  // Emptied before the wait, because a source's get may run only once; a repeated Get meets the
  // error above.
  auto source = std::move(source_);
  return source->get();
}

}  // namespace velmor::ipc
