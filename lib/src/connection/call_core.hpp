// The connection core's face toward the public objects: what `CoreIpc` (the
// one IpcCommon of the parent, the child and the core) and `CallFuture` call
// into. The public headers only declare these, so the core's own type stays
// out of them.
#pragma once

#include <expected>
#include <string_view>

#include "velmor/ipc/common.hpp"
#include "velmor/ipc/context.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc::detail {

// Makes outgoing calls. A core is also an IpcCommon itself (through the same
// forwarding as the public objects), so code that has only the core, like
// the test suites, calls it in the public forms.
class CallCore : public CoreIpc {
 public:
  // `callCtx` bounds the call besides the core's own context; one that
  // never ends bounds nothing.
  virtual std::expected<Vals, Error> call(const Context& callCtx, std::string_view method, Vals params) = 0;
  virtual CallFuture callAsync(const Context& callCtx, std::string_view method, Vals params) = 0;

 protected:
  CallCore() noexcept : CoreIpc(*this) {}
};

// A call in flight, as its future sees it.
class FutureSource {
 public:
  virtual ~FutureSource() = default;
  // Whether the outcome is in.
  virtual bool ready() = 0;
  // Waits for the outcome; called once.
  virtual std::expected<Vals, Error> get() = 0;
};

}  // namespace velmor::ipc::detail
