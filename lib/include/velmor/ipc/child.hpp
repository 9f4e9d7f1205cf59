// `ChildIPC`: the child side. A program started by a parent (a `ParentIPC`,
// or any parent speaking the same protocol) connects to the socket named
// after "--ipc-socket" on its command line, serves its endpoints and calls
// the parent's, until the parent closes the connection or asks it to stop.
//
//   int main(int argc, char** argv) {
//     TsIpcApi api;
//     auto child = velmor::ipc::NewChild(argc, argv, &api);
//     if (!child) { /* print child.error().message() */ return 1; }
//     ... (*child)->Call("ParentIpcApi.Div", 12, 3) ...
//     return (*child)->Wait() ? 1 : 0;
//   }
//
// SIGINT is how the parent asks its child to stop. By default
// (ChildOptions::handleSigint) the child object takes SIGINT over for as
// long as it serves: the signal then ends the connection instead of the
// process, so Wait() returns and the program ends on its own terms (exit
// status 0). Its handler only writes a byte into a pipe, which a thread of
// the object reads; when the connection's end is known (Wait returns, or the
// object is destroyed) SIGINT gets back the disposition it had before,
// unless the program has installed a handler of its own meanwhile. Only one
// child object at a time may handle SIGINT in a process. Programs that
// handle signals themselves turn the option off and call Stop() when they
// see the parent's SIGINT.
//
// Threading and lifetime: Call and CallAsync may be used from any number of
// threads at once, also from inside published methods (which run
// concurrently on the library's tasks, as on the parent side). Wait and Stop
// may be called from any thread. Endpoints are given by pointer and must
// outlive the object, as must every typed client that calls through it.
// Destroying the object closes the connection, joins its threads and waits
// for published methods still running; do not destroy it from inside one of
// its own published methods. No descriptor it opens is inherited by
// programs it or anyone else in the process starts, and a parent that has
// gone makes writes fail with an error, never raise SIGPIPE.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/ipc/common.hpp"
#include "velmor/ipc/context.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "velmor/ipc/error.hpp"
#include "velmor/ipc/export.hpp"
#include "velmor/ipc/value.hpp"

namespace velmor::ipc {

struct ChildOptions {
  // Bounds how long outgoing calls wait (as on the parent side); the
  // default never ends.
  Context context{};
  // Whether SIGINT ends the connection (see above). Off: SIGINT keeps the
  // process's own disposition (by default it ends the process, which the
  // parent counts as a clean stop).
  bool handleSigint = true;
  IncomingCallLimits incomingCallLimits{};
  // Observes every call both ways, as ParentIPC::SetTrace; empty traces
  // nothing.
  TraceHook trace{};
  // Records every line both ways into this file, as
  // ParentIPC::SetRecording (NewChild fails with "open recording PATH: ..."
  // when it cannot be created); empty records nothing.
  std::string recording{};
};

class ChildIPC;

namespace detail {
// Finds the socket path in `args`, connects and starts serving (see
// NewChildWithOptions).
VELMOR_IPC_EXPORT std::expected<std::unique_ptr<ChildIPC>, Error> newChild(ChildOptions options,
                                                                           std::span<const std::string_view> args,
                                                                           Registry registry);
}  // namespace detail

namespace detail {
struct ChildAccess;
}  // namespace detail

// Its calls (IpcCommon's Call and CallAsync, with or without a context of
// the call's own) go to the parent, as on the parent side.
class VELMOR_IPC_EXPORT ChildIPC final : public detail::CoreIpc {
 public:
  ~ChildIPC() override;
  ChildIPC(const ChildIPC&) = delete;
  ChildIPC& operator=(const ChildIPC&) = delete;

  // Waits for the end of the connection: the parent closing it (or dying),
  // SIGINT or Stop(), or an internal error. Then the connection is closed,
  // calls still waiting for the parent fail with "call cancelled due to ipc
  // termination", and Wait returns once no published method runs any more.
  // Incoming calls follow the parent side's rules meanwhile: once the stop
  // is requested, calls not yet begun are dropped without a response.
  // Returns no error for the first three ways, "ipc internal error: <cause>"
  // for the last (an undecodable line from the parent, a response to a call
  // that is not pending, ...). Every later call returns the same outcome.
  Error Wait();

  // What SIGINT does: new outgoing calls fail with "ipc is stopping",
  // incoming calls not yet begun get no response, and the connection is
  // closed, so Wait returns. Idempotent.
  void Stop();

  // The path given after "--ipc-socket".
  const std::string& SocketPath() const noexcept;

 private:
  // The library's side of the object: the connection core, the gate of the
  // published methods, the SIGINT relay and its watcher; detail::newChild
  // makes it, and tests reach its core through detail::ChildAccess.
  struct Impl;
  friend std::expected<std::unique_ptr<ChildIPC>, Error> detail::newChild(ChildOptions,
                                                                          std::span<const std::string_view>, Registry);
  friend struct detail::ChildAccess;
  explicit ChildIPC(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
VELMOR_IPC_EXPORT std::vector<std::string_view> argViews(int argc, const char* const* argv);
VELMOR_IPC_EXPORT std::vector<std::string_view> argViews(std::span<const std::string> args);
}  // namespace detail

// Builds the child from the process's arguments (argv[0] included or not:
// only "--ipc-socket" and what follows matter), connects and starts serving.
// The socket path is the argument after the first "--ipc-socket"
// ("--ipc-socket=x" is an ordinary argument, as on the parent side).
// Endpoints are given by pointer, with the registry rules of NewParent.
// Fails, naming what it found, on: no "--ipc-socket" argument; nothing, or
// an empty text, after it; a path too long for a socket address; no socket
// at the path; a socket nobody accepts connections on; any other connect
// failure; SIGINT already handled by another child object (with
// handleSigint).
template <class... Endpoints>
std::expected<std::unique_ptr<ChildIPC>, Error> NewChildWithOptions(ChildOptions options, int argc,
                                                                    const char* const* argv, Endpoints... endpoints) {
  return detail::newChild(std::move(options), detail::argViews(argc, argv), mapTypeNames(endpoints...));
}
template <class... Endpoints>
std::expected<std::unique_ptr<ChildIPC>, Error> NewChildWithOptions(ChildOptions options,
                                                                    std::span<const std::string> args,
                                                                    Endpoints... endpoints) {
  return detail::newChild(std::move(options), detail::argViews(args), mapTypeNames(endpoints...));
}

// Outgoing calls end when `ctx` ends.
template <class... Endpoints>
std::expected<std::unique_ptr<ChildIPC>, Error> NewChildWithContext(Context ctx, int argc, const char* const* argv,
                                                                    Endpoints... endpoints) {
  return NewChildWithOptions(ChildOptions{.context = std::move(ctx)}, argc, argv, endpoints...);
}
template <class... Endpoints>
std::expected<std::unique_ptr<ChildIPC>, Error> NewChildWithContext(Context ctx, std::span<const std::string> args,
                                                                    Endpoints... endpoints) {
  return NewChildWithOptions(ChildOptions{.context = std::move(ctx)}, args, endpoints...);
}

// The same with a context that never ends.
template <class... Endpoints>
std::expected<std::unique_ptr<ChildIPC>, Error> NewChild(int argc, const char* const* argv, Endpoints... endpoints) {
  return NewChildWithOptions(ChildOptions{}, argc, argv, endpoints...);
}
template <class... Endpoints>
std::expected<std::unique_ptr<ChildIPC>, Error> NewChild(std::span<const std::string> args, Endpoints... endpoints) {
  return NewChildWithOptions(ChildOptions{}, args, endpoints...);
}

}  // namespace velmor::ipc
