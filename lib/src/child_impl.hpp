// What a ChildIPC holds behind its opaque pointer. Internal to the library
// (child.cpp builds it; child_access.hpp reaches into it for tests).
#pragma once

#include <memory>
#include <thread>

#include "base/mutex.hpp"
#include "connection/connection.hpp"
#include "connection/sync.hpp"
#include "platform/sigint_relay.hpp"
#include "velmor/ipc/child.hpp"
#include "velmor/ipc/export.hpp"

namespace velmor::ipc {

// Counts the published methods running; defined in child.cpp.
struct MethodGate;

struct VELMOR_IPC_HIDDEN ChildIPC::Impl {
  // Takes the connected core. `relay` is set when SIGINT is ours: a thread
  // then waits for it and stops the connection.
  Impl(std::unique_ptr<Connection> core, std::shared_ptr<MethodGate> gate,
       std::unique_ptr<platform::SigintRelay> relay);
  // Gives SIGINT back, joins the watcher, then closes the connection, joins
  // the reader and waits for the incoming calls still running.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Hands the finished object to its user (only Impl may construct one).
  static std::unique_ptr<ChildIPC> own(std::unique_ptr<Impl> impl) {
    return std::unique_ptr<ChildIPC>(new ChildIPC(std::move(impl)));
  }
  static Impl& of(ChildIPC& child) noexcept { return *child.impl_; }

  Error Wait();
  void Stop();

  std::unique_ptr<Connection> core_;
  std::shared_ptr<WakeGroup> group_;  // the core's; outlives `stopped_`
  OneTimeSignal stopped_;             // Stop() or SIGINT
  std::shared_ptr<MethodGate> gate_;
  std::unique_ptr<platform::SigintRelay> relay_;
  std::thread sigintWatcher_;

  Mutex waitMu_;  // one Wait at a time; later ones return the outcome
  bool waited_ GUARDED_BY(waitMu_) = false;
  Error outcome_ GUARDED_BY(waitMu_);
};

}  // namespace velmor::ipc
