// Child processes (spawn, wait, signals) and the process environment.
//
// Internal to the library, part of the platform seam (see platform.hpp).
// Threading: the free functions may be called from any thread; ChildProcess
// states its own rules below.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "velmor/ipc/error.hpp"

namespace velmor::ipc::platform {

// "os: process already finished": a signal to a child whose end has been
// collected. Returned as is by ChildProcess::Signal.
const Error& ErrProcessDone();

// The number of CPUs this process may run on (its affinity mask where the
// system has one), at least 1.
unsigned UsableCpuCount() noexcept;

// Signal numbers the library sends, so callers need no system header.
extern const int kSigInt;
extern const int kSigKill;

// ---------------------------------------------------------------------------
// Child processes.

struct SpawnOptions {
  // As the caller named it: without '/', searched in PATH (see LookPath);
  // with '/', used as is (relative to `workingDir` when that is set).
  std::string program;
  // The full argument vector including argv[0]; empty means {program}.
  std::vector<std::string> args;
  // Descriptors in this process that become the child's standard output and
  // error; a negative value (the default, as in the public Command) means the
  // null device. Standard input is always the null device.
  int stdoutFd = -1;
  int stderrFd = -1;
  // "NAME=value" entries; nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  // Applied in order on top of `env` (or the inherited environment):
  // "NAME=value" replaces every entry of NAME, "NAME" alone removes them.
  std::vector<std::string> envOverrides;
  // The child's working directory; empty inherits this process's.
  std::string workingDir;
  // The child leads a new process group of its own (its pid is the group's
  // id), so ChildProcess::Signal reaches everything it starts there.
  bool newProcessGroup = false;
};

// Finds `program` the way Spawn does: a name without '/' is searched in the
// directories of PATH (an empty entry is the current directory; an unset
// PATH searches /usr/bin and /bin) for an executable regular file, giving
// `exec: "NAME": executable file not found in $PATH` when there is none. A
// name with '/' is returned as is if it is an executable regular file, else
// `exec: "NAME": ` + the reason (say, "No such file or directory").
std::expected<std::string, Error> LookPath(const std::string& program);

// A started child. Shared between the thread that waits for it and the
// threads that signal it.
//
// Threading: signal() and killGroupOnEnd() from any thread at any time;
// wait() exactly once, from one thread (the waiter). signal() never reaches a
// process that merely reuses the pid: wait() marks the child ended, under the
// lock signal() holds while it sends, while the child is still an unreaped
// zombie, and reaps it only afterwards. A group leader's unreaped pid also
// keeps its group's id from being reused, so the same rule covers signals to
// the group.
//
// Destroying a ChildProcess that was never waited for neither signals nor
// reaps the child (it stays a zombie once it ends); owners wait for it.
class ChildProcess {
 public:
  // Starts the child with posix_spawn. It inherits only descriptors 0, 1 and
  // 2, gets an empty signal mask and default handling of SIGINT and SIGPIPE
  // (a parent that ignores them does not pass that on). Errors: LookPath's,
  // or "spawn PATH: " + the reason.
  static std::expected<std::shared_ptr<ChildProcess>, Error> spawn(const SpawnOptions& options);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const noexcept { return pid_; }

  // Sends `sig` (0 only checks): to the child's whole process group when it
  // was spawned with newProcessGroup, else to the child alone. Fails with
  // ErrProcessDone() once wait() has seen the child end, sending nothing.
  Error signal(int sig);

  // For a child spawned with newProcessGroup: when the child ends, whatever
  // is still running in its group is killed (SIGKILL) before the child is
  // reaped, the last moment at which the group's id is surely still ours; if
  // the child has ended but is not reaped yet, that happens now. Returns
  // false when the child has been reaped already (what is left of its group,
  // if anything, is out of reach), else true. Without a group of its own it
  // does nothing and returns true.
  bool killGroupOnEnd();

  // Blocks until the child ends, then reaps it and returns how it ended.
  // A second call fails without waiting.
  std::expected<WaitStatus, Error> wait();

 private:
  ChildProcess(int pid, bool groupLeader) noexcept : pid_(pid), groupLeader_(groupLeader) {}

  // kill() to the child, or to its group.
  int sendLocked(int sig) REQUIRES(mu_);

  const int pid_;
  const bool groupLeader_;  // spawned as the leader of a process group of its own
  Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;      // set before the child is reaped
  bool reaped_ GUARDED_BY(mu_) = false;     // the pid is no longer known to be ours
  bool killGroup_ GUARDED_BY(mu_) = false;  // KillGroupOnEnd was asked for
  // Only ever exchanged: the first wait() is the one that waits.
  std::atomic<bool> waitCalled_{false};
};

// "exit status N"; or "signal: " + SignalDescription(sig), plus
// " (core dumped)" when the child dumped core.
std::string WaitStatusText(const WaitStatus& status);

// A signal's description by its identity (SIGUSR1 is "user defined signal
// 1" on Linux and macOS alike); "signal N" for one outside the known set.
std::string SignalDescription(int sig);

// ---------------------------------------------------------------------------
// Process environment.

int ProcessId();
// The variable's value (possibly empty), or nullopt when unset. Not safe
// against a concurrent setenv/putenv elsewhere in the process.
std::optional<std::string> GetEnv(const char* name);
std::expected<std::string, Error> CurrentDirectory();
// Removes the file (not a directory) at `path`; failure is ignored.
void RemoveFile(const std::string& path);
// Whether users other than this one may remove or rename entries of the
// directory `dir`: it is writable by its group or by others and has no
// sticky bit. False when it cannot be examined (its own errors show later).
bool OthersCanReplaceEntries(const std::string& dir);
// Creates `path` as a directory only this user may enter (0700); fails if
// anything is there already, or if what was made is not such a directory.
Error MakePrivateDirectory(const std::string& path);
// Removes the empty directory at `path`; failure is ignored.
void RemoveDirectory(const std::string& path);
// 64 random bits from the system's entropy source.
std::uint64_t RandomSeed();

}  // namespace velmor::ipc::platform
