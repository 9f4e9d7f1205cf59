// `ParentIPC`: the parent side. Starts a child program, waits for it to
// connect over a private Unix socket, serves the parent's endpoints, calls
// the child's, and stops it.
//
// Calling order: NewParent -> Start -> any number of Calls (from any thread)
// -> Stop or Wait, and Shutdown whenever the child must surely be gone.
// Start, Stop, Wait and Shutdown belong to one controlling thread; Call may
// run on other threads meanwhile, and Kill too once Start has returned. The object owns its tasks (the
// waiter for the child's end, the reading thread, the tasks of incoming
// calls) and must outlive every typed client that calls through it.
// Destroying it is safe at any point: the connection is closed, its threads
// are joined (incoming calls still running are waited for), descriptors are
// released, and a child that is still running is left running. The parent
// keeps a copy of the Command given to NewParent and runs that copy: the
// caller's object may go as soon as NewParent returns.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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

// How to run the child. `NewParent` sets the standard output and error to the
// parent's own and appends "--ipc-socket" and the socket path to `args`, in
// the caller's object, and then copies it into the parent: `Start` runs the
// parent's copy, `ParentIPC::command()`, never the caller's object, which
// NewParent does not look at again (the caller may change, reuse or destroy
// it, and the child sees none of that). Changes meant for the child go
// through `command()` before Start: say, `stderrFd` set to the write end of a
// pipe to capture what the child writes there (keep the two appended
// arguments, or the child cannot connect). The child reads standard input
// from the null device.
struct Command {
  std::string program;            // looked up through PATH when it holds no '/'
  std::vector<std::string> args;  // the argument vector; args[0] is the program as named
  int stdoutFd = -1;              // descriptor for the child's standard output (a negative one: the null device)
  int stderrFd = -1;              // descriptor for the child's standard error (likewise)
  // The child's environment: nullopt inherits this process's as it is at
  // Start; otherwise exactly these "NAME=value" entries.
  std::optional<std::vector<std::string>> env;
  // Changes on top of `env`, in order: "NAME=value" sets NAME (replacing any
  // entry of that name), "NAME" alone removes it. `program` is still looked
  // up through this process's PATH, whatever the child's.
  std::vector<std::string> envOverrides;
  // The child's working directory; empty inherits this process's. A
  // `program` with a '/' that is not absolute is taken relative to it. (A
  // relative TMPDIR gives a relative socket path, which the child would
  // resolve from here: set an absolute TMPDIR with this.)
  std::string workingDir;
  // The child leads a new process group, and every signal the parent sends
  // (SIGINT from Stop, Wait and Shutdown; SIGKILL from Kill, Shutdown and
  // the accept timeout) goes to the whole group: what the child started
  // there (say, the commands of a shell script) ends with it instead of
  // running on, holding the child's standard streams open. Shutdown also
  // kills whatever is left in the group once the child itself has ended.
  // Off by default: the child stays in this process's group, and a terminal's
  // Ctrl-C reaches it too (with it on, it does not).
  bool processGroup = false;
};

// A command running `program` with the given further arguments.
VELMOR_IPC_EXPORT Command MakeCommand(std::string program, std::vector<std::string> args = {});

// How long `Start` waits for the child to connect.
inline constexpr std::chrono::seconds defaultAcceptTimeout{10};

// Everything NewParentWithOptions sets up at once.
struct ParentOptions {
  // How long Start waits for the child to connect; then it kills the child
  // and fails with "accept timeout". Zero or negative: no wait at all.
  std::chrono::nanoseconds connectTimeout = defaultAcceptTimeout;
  // Ends the outgoing calls when it ends (see NewParentWithContext); the
  // default never ends.
  Context context{};
  // As SetIncomingCallLimits.
  IncomingCallLimits incomingCallLimits{};
  // As SetTrace; empty traces nothing.
  TraceHook trace{};
  // As SetRecording; empty records nothing.
  std::string recording{};
};

class ParentIPC;

namespace detail {
// What NewParentWithContext does once the endpoints are mapped.
[[nodiscard]] VELMOR_IPC_EXPORT std::expected<std::unique_ptr<ParentIPC>, Error> newParent(Context ctx, Command& cmd,
                                                                                           Registry registry);
// What NewParentWithOptions does once the endpoints are mapped.
[[nodiscard]] VELMOR_IPC_EXPORT std::expected<std::unique_ptr<ParentIPC>, Error> newParentWithOptions(
    ParentOptions options, Command& cmd, Registry registry);
}  // namespace detail

// Its calls (IpcCommon's Call and CallAsync, with or without a context of
// the call's own) go to the child from any thread once Start has returned.
class VELMOR_IPC_EXPORT ParentIPC final : public detail::CoreIpc {
 public:
  ~ParentIPC() override;
  ParentIPC(const ParentIPC&) = delete;
  ParentIPC& operator=(const ParentIPC&) = delete;

  // Listens, starts the child as `command()` stands, and waits up to
  // `defaultAcceptTimeout` for its connection. The socket file is gone again
  // when Start returns.
  Error Start();

  // Refuses while calls are in flight; otherwise sends SIGINT and waits for
  // the child without limit.
  Error Stop();

  // Waits for the child's end or an internal error, sending SIGINT each time
  // `limit` passes (on every pass when it is zero or negative; never without
  // a limit); then closes the connection and removes the socket file.
  Error Wait(std::optional<std::chrono::nanoseconds> limit = std::nullopt);

  // Ends the child whatever is in flight, in about two `grace`s at most
  // (plus what a SIGKILL takes): sets the stop flag (new calls fail with
  // "ipc is stopping"), gives the calls in flight both ways up to `grace` to
  // finish, closes the connection (outgoing calls still waiting fail with
  // "call cancelled due to ipc termination"), sends SIGINT, waits up to
  // `grace` for the child's end and then sends SIGKILL. Works from any state
  // after Start (also after a failed Start, Stop or Wait); a second call
  // returns the first one's outcome, and Wait afterwards reports "ipc has
  // already been waited for".
  //
  // Returns what Wait would: nothing for a clean end (an exit with status 0,
  // or the end by that SIGINT), else "cmd wait: %w" with the child's wait
  // status, after "ipc internal error: %w" when one had been raised before
  // the connection was closed. An end by the SIGKILL reads "shutdown: killed
  // after 2s grace: cmd wait: signal: killed" (of kind Killed). Incoming
  // calls still running when it returns finish on their own; their answers
  // go nowhere.
  Error Shutdown(std::chrono::nanoseconds grace);

  // Sends SIGKILL to the child (its whole group with Command::processGroup)
  // now and returns; Wait then reports "cmd wait: signal: killed". Fails
  // with "ipc child process has not been started" before a child was
  // spawned, and with "send SIGKILL: os: process already finished" once its
  // end has been collected. Safe from any thread once Start has returned.
  Error Kill();

  // Runs `callback` on the waiter thread right after the child's end has
  // been collected. Set it before Start. (Calls waiting for the child need
  // no help from it: they fail with "call cancelled due to ipc termination"
  // as soon as the connection ends.)
  void OnChildEnd(std::function<void()> callback);

  // Bounds the threads and memory taken by the child's calls (see
  // IncomingCallLimits). Set it before Start; later changes are ignored.
  void SetIncomingCallLimits(IncomingCallLimits limits);

  // Observes every call both ways (see TraceEvent); an empty hook traces
  // nothing, and then costs nothing. Set it before Start; later changes are
  // ignored. The hook must stay callable until this object is destroyed
  // (calls that end during destruction are told too).
  void SetTrace(TraceHook hook);

  // Records every line of the connection both ways into the file at `path`
  // (created or emptied by Start, which fails with "open recording PATH:
  // ..." when it cannot be): one JSON object a line, see README.md
  // ("Recording a connection"). Empty records nothing, and then costs
  // nothing. A write that fails later stops the recording, told as a
  // kInternalError trace event; the connection goes on. Set it before
  // Start; later changes are ignored.
  void SetRecording(std::string path);

  // The command Start runs: the parent's own copy of the one given to
  // NewParent, the two socket arguments and the standard streams included.
  // Change it here between NewParent and Start (from the controlling
  // thread); from Start on it holds what was run, and changes to it have no
  // effect.
  [[nodiscard]] Command& command() noexcept;
  [[nodiscard]] const Command& command() const noexcept;

  // The socket path given to the child: "velmor-ipc-<pid>-<n>.sock" in
  // TMPDIR (or /tmp), or, when other users may replace files there (writable
  // by them, no sticky bit), in a directory of this process's own (mode
  // 0700, "vipc-" and 8 random characters) inside it. The whole path must
  // fit a socket address (107 bytes on Linux, 103 on macOS), else Start
  // fails with "listen unix socket: ...": a TMPDIR of up to 63 bytes always
  // fits, 49 where the private directory is needed (61 and 47 on macOS).
  const std::string& SocketPath() const noexcept;
  // The child's process id once started, else 0.
  int Pid() const noexcept;

 private:
  // The library's side of the object: the connection core, the child and its
  // waiter; the two detail functions make it.
  struct Impl;
  friend std::expected<std::unique_ptr<ParentIPC>, Error> detail::newParent(Context, Command&, Registry);
  friend std::expected<std::unique_ptr<ParentIPC>, Error> detail::newParentWithOptions(ParentOptions, Command&,
                                                                                       Registry);
  explicit ParentIPC(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// Builds a parent set up by `options` (see ParentOptions), running a copy of
// `cmd` as NewParentWithContext does.
template <class... Endpoints>
[[nodiscard]] std::expected<std::unique_ptr<ParentIPC>, Error> NewParentWithOptions(ParentOptions options, Command& cmd,
                                                                                    Endpoints... endpoints) {
  return detail::newParentWithOptions(std::move(options), cmd, mapTypeNames(endpoints...));
}

// Builds a parent whose outgoing calls end when `ctx` ends, running a copy of
// `cmd` (see Command for what NewParent writes into `cmd` first). Endpoints
// are given by pointer and must outlive the parent. Fails when the command's
// arguments already hold "--ipc-socket".
template <class... Endpoints>
[[nodiscard]] std::expected<std::unique_ptr<ParentIPC>, Error> NewParentWithContext(Context ctx, Command& cmd,
                                                                                    Endpoints... endpoints) {
  return detail::newParent(std::move(ctx), cmd, mapTypeNames(endpoints...));
}

// The same with a context that never ends.
template <class... Endpoints>
[[nodiscard]] std::expected<std::unique_ptr<ParentIPC>, Error> NewParent(Command& cmd, Endpoints... endpoints) {
  return NewParentWithContext(Context(), cmd, endpoints...);
}

}  // namespace velmor::ipc
