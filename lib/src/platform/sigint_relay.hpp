// SigintRelay: SIGINT as an event a thread can wait for.
//
// Internal to the library; kept apart from the rest of the platform seam
// because it is the one place that installs a signal handler.
//
// While a relay is installed, SIGINT runs a handler that only writes one
// byte into a pipe (write(2) is async-signal-safe; errno is preserved), and
// wait() on the relay's thread reads that pipe. The pipe is made once and
// kept for the life of the process: a handler that is still running on
// another thread when the relay goes away never writes to a closed, or
// reused, descriptor. Both ends are close-on-exec.
//
// Threading: at most one relay is installed in a process at a time. wait()
// runs on one thread; restore() and close() may be called from any thread at
// any time. Destroy the relay only once no thread is inside wait().
#pragma once

#include <atomic>
#include <expected>
#include <memory>

#include "velmor/ipc/error.hpp"

namespace velmor::ipc::platform {

class SigintRelay {
 public:
  // Installs the handler, remembering the disposition SIGINT had. Fails when
  // another relay is installed in this process.
  static std::expected<std::unique_ptr<SigintRelay>, Error> install();

  SigintRelay(const SigintRelay&) = delete;
  SigintRelay& operator=(const SigintRelay&) = delete;
  // Restores the previous disposition and frees the process's one relay.
  ~SigintRelay();

  // Blocks until a SIGINT arrives (true) or close() is called (false).
  bool wait();
  // Makes the running and every later wait() return false.
  void close() noexcept;
  // Gives SIGINT back the disposition it had before Install, unless the
  // program has installed another handler meanwhile (that one is left in
  // place). Idempotent.
  void restore() noexcept;

  struct Saved;

 private:
  explicit SigintRelay(std::unique_ptr<Saved> saved) noexcept;
  std::unique_ptr<Saved> saved_;  // the previous disposition
  std::atomic<bool> closed_{false};
  std::atomic<bool> restored_{false};
};

}  // namespace velmor::ipc::platform
