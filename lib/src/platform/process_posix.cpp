// Child processes, signals and the process environment (POSIX; Linux and
// macOS).
//
// The two systems differ here in limiting a spawned child to descriptors 0-2
// (a closefrom file action vs. POSIX_SPAWN_CLOEXEC_DEFAULT), reaching the
// environment (`environ` vs. _NSGetEnviron) and signal numbering (handled by
// naming signals, never numbering them).
//
// The macOS branches are only type-checked on Linux (tests/compile_checks/macos_prelude.hpp,
// against stand-ins); they have not been run.
#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path.hpp"
#include "platform/fd.hpp"
#include "platform/posix_util.hpp"

#if defined(__APPLE__)
#include <crt_externs.h>  // _NSGetEnviron: `environ` is not visible to dylibs on macOS
#endif

#if defined(__linux__)
extern char** environ;
#endif

namespace velmor::ipc::platform {

const int kSigInt = SIGINT;
const int kSigKill = SIGKILL;

namespace {

// 0 when `path` is a regular file this process may execute, else the errno
// that explains why not.
int executableError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == -1) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  // AT_EACCESS: judge by the effective ids, the ones exec uses.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == -1) return errno;
  return 0;
}

Error lookupError(const std::string& program, int err) {
  return Error::FromErrno("exec: \"" + program + "\": " + errnoText(err), err);
}

char** currentEnviron() {
#if defined(__APPLE__)
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

// Owners of the posix_spawn attribute and file-action objects.
struct SpawnAttr {
  posix_spawnattr_t attr;
  int rc = ::posix_spawnattr_init(&attr);
  ~SpawnAttr() {
    if (rc == 0) ::posix_spawnattr_destroy(&attr);
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  ~FileActions() {
    if (rc == 0) ::posix_spawn_file_actions_destroy(&actions);
  }
};

Error spawnSetupError(const char* what, int rc) { return PosixError(std::string("spawn: ") + what, rc); }

// Makes descriptor `target` of the child a copy of our `source`, or the null
// device when `source` is negative.
int addStreamAction(posix_spawn_file_actions_t* actions, int source, int target, int nullMode) {
  if (source < 0) return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", nullMode, 0);
  if (source == target) {
#if defined(__APPLE__)
    // Checked on Linux against a stand-in declaration only; the SDK's own is
    // not seen there. With POSIX_SPAWN_CLOEXEC_DEFAULT only named descriptors survive;
    // inherit_np names it and also clears FD_CLOEXEC. (dup2 onto itself
    // would keep a close-on-exec flag.)
    return ::posix_spawn_file_actions_addinherit_np(actions, source);
#else
    // glibc (2.29+) clears FD_CLOEXEC for a dup2 onto the same number.
    return ::posix_spawn_file_actions_adddup2(actions, source, target);
#endif
  }
  return ::posix_spawn_file_actions_adddup2(actions, source, target);
}

}  // namespace

// ---------------------------------------------------------------------------

unsigned UsableCpuCount() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

const Error& ErrProcessDone() {
  // Never destroyed (like every error made once here): objects destroyed at
  // exit, such as a parent held in a static, still use it.
  static const Error& kErr = *new Error(Error::New("os: process already finished"));
  return kErr;
}

// ---------------------------------------------------------------------------
// Child processes

std::expected<std::string, Error> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (int err = executableError(program)) return std::unexpected(lookupError(program, err));
    return program;
  }
  if (!program.empty()) {
    // execvp's fallback when PATH is unset.
    const std::string searchPath = GetEnv("PATH").value_or("/usr/bin:/bin");
    std::size_t begin = 0;
    for (;;) {
      std::size_t end = searchPath.find(':', begin);
      std::string dir = searchPath.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      std::string candidate = AppendPath(dir.empty() ? "." : dir, program);
      if (executableError(candidate) == 0) return candidate;
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  return std::unexpected(Error::FromErrno("exec: \"" + program + "\": executable file not found in $PATH", ENOENT));
}

namespace {

// The file Spawn executes. With a working directory, a relative program path
// means a file there, and every relative result is made absolute, so the
// child's chdir cannot change what gets executed.
std::expected<std::string, Error> resolveExecutable(const SpawnOptions& options) {
  const std::string& program = options.program;
  const std::string& dir = options.workingDir;
  if (dir.empty()) return LookPath(program);
  // The child's chdir failing would read like a missing program; say so up
  // front instead.
  struct stat st {};
  const int dirErr = ::stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (dirErr != 0) return std::unexpected(PosixError("chdir " + dir, dirErr));
  std::string path;
  if (program.find('/') != std::string::npos && program.front() != '/') {
    // Named as given, with the directory it was looked for in: the caller's
    // own directory is not where to look.
    path = AppendPath(dir, program);
    if (int err = executableError(path)) {
      return std::unexpected(
          Error::FromErrno("exec: \"" + program + "\" in working directory " + dir + ": " + errnoText(err), err));
    }
  } else {
    auto found = LookPath(program);
    if (!found) return std::unexpected(found.error());
    path = std::move(*found);
  }
  if (path.front() == '/') return path;
  auto cwd = CurrentDirectory();
  if (!cwd) return std::unexpected(cwd.error());
  return AppendPath(*cwd, path);
}

// The child's environment: `env` (or this process's) with `envOverrides`
// applied in order.
std::vector<std::string> childEnvironment(const SpawnOptions& options, char** inherited) {
  std::vector<std::string> entries;
  if (options.env) {
    entries = *options.env;
  } else {
    for (char** entry = inherited; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  }
  for (const std::string& change : options.envOverrides) {
    const std::string_view name = std::string_view(change).substr(0, change.find('='));
    std::erase_if(entries, [&](const std::string& entry) {
      return entry.size() >= name.size() && entry.compare(0, name.size(), name) == 0 &&
             (entry.size() == name.size() || entry[name.size()] == '=');
    });
    if (name.size() < change.size()) entries.push_back(change);
  }
  return entries;
}

// argv and envp as the C arrays posix_spawn wants (it does not write through
// the pointers despite their type), with the strings they point into. Built
// in place and never moved: the pointers lead into its own strings.
class SpawnArrays {
 public:
  explicit SpawnArrays(const SpawnOptions& options)
      : args_(options.args.empty() ? std::vector<std::string>{options.program} : options.args),
        environment_(currentEnviron()) {
    argv_ = pointersTo(args_);
    // Without changes the child gets this process's environment as it is.
    if (options.env || !options.envOverrides.empty()) {
      env_ = childEnvironment(options, environment_);
      envp_ = pointersTo(env_);
      environment_ = envp_.data();
    }
  }
  SpawnArrays(const SpawnArrays&) = delete;
  SpawnArrays& operator=(const SpawnArrays&) = delete;

  char** argv() noexcept { return argv_.data(); }
  char** envp() const noexcept { return environment_; }

 private:
  static std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  char** environment_;  // envp_'s data, or this process's own environment
};

// The child's descriptors: its standard streams, its working directory, and
// nothing above 2. `copies` holds duplicates the actions name; they must
// stay open until the spawn.
Error addFileActions(const SpawnOptions& options, posix_spawn_file_actions_t* actions, std::vector<Fd>& copies) {
  // A stream source among 0-2 other than its own target would be overwritten
  // by another action first (say stdout -> our 2 and stderr -> our 1), so
  // such sources are copied above 2 for the duration of the spawn.
  auto streamSource = [&](int fd, int target) -> std::expected<int, Error> {
    if (fd < 0 || fd > 2 || fd == target) return fd;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy == -1) return std::unexpected(PosixError("spawn: dup", errno));
    copies.emplace_back(copy);
    return copy;
  };
  auto outSource = streamSource(options.stdoutFd, 1);
  if (!outSource) return outSource.error();
  auto errSource = streamSource(options.stderrFd, 2);
  if (!errSource) return errSource.error();

  int rc = addStreamAction(actions, *outSource, 1, O_WRONLY);
  if (rc == 0) rc = addStreamAction(actions, *errSource, 2, O_WRONLY);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && !options.workingDir.empty()) {
#if defined(__APPLE__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"  // newer SDKs prefer the non-_np name
#endif
    rc = ::posix_spawn_file_actions_addchdir_np(actions, options.workingDir.c_str());
#if defined(__APPLE__)
#pragma clang diagnostic pop
#endif
  }
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Close everything above 2 in the child, also descriptors that other code
  // in this process opened without close-on-exec.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
#endif
  // (Older C libraries: our own descriptors are close-on-exec regardless.)
  if (rc != 0) return spawnSetupError("file actions", rc);
  return {};
}

// The child's signal state and process group.
Error setAttributes(const SpawnOptions& options, posix_spawnattr_t* attr) {
  // A caller that blocks signals or ignores SIGINT/SIGPIPE must not pass that
  // on: the child is stopped with SIGINT, and a child ignoring SIGPIPE would
  // behave unlike when started from a shell.
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Only the descriptors named by file actions (0, 1, 2) are inherited.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  // Group 0: the child's own pid becomes its group's id. posix_spawn returns
  // only once the child has done this, so the group exists for Signal at once.
  if (options.newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = ::posix_spawnattr_setsigmask(attr, &mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc == 0 && options.newProcessGroup) rc = ::posix_spawnattr_setpgroup(attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr, static_cast<short>(flags));
  if (rc != 0) return spawnSetupError("attributes", rc);
  return {};
}

}  // namespace

std::expected<std::shared_ptr<ChildProcess>, Error> ChildProcess::spawn(const SpawnOptions& options) {
  auto path = resolveExecutable(options);
  if (!path) return std::unexpected(path.error());
  SpawnArrays arrays(options);
  std::vector<Fd> copies;  // named by the file actions: open until the spawn
  FileActions fa;
  if (fa.rc != 0) return std::unexpected(spawnSetupError("file actions", fa.rc));
  if (Error err = addFileActions(options, &fa.actions, copies)) return std::unexpected(err);
  SpawnAttr attr;
  if (attr.rc != 0) return std::unexpected(spawnSetupError("attributes", attr.rc));
  if (Error err = setAttributes(options, &attr.attr)) return std::unexpected(err);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path->c_str(), &fa.actions, &attr.attr, arrays.argv(), arrays.envp());
  if (rc != 0) return std::unexpected(PosixError("spawn " + *path, rc));
  return std::shared_ptr<ChildProcess>(new ChildProcess(static_cast<int>(pid), options.newProcessGroup));
}

ChildProcess::~ChildProcess() = default;

int ChildProcess::sendLocked(int sig) {
  const auto pid = static_cast<pid_t>(pid_);
  if (!groupLeader_) return ::kill(pid, sig);
  // The child may have moved to another group or session since (setpgid,
  // setsid): then it is told on its own, and what is left of its group (still
  // our id while the child is unreaped) as well, if anything is.
  if (::getpgid(pid) == pid) return ::kill(-pid, sig);
  const int rc = ::kill(pid, sig);
  const int err = errno;
  (void)::kill(-pid, sig);
  errno = err;
  return rc;
}

Error ChildProcess::signal(int sig) {
  // Held while sending, so wait() cannot mark the child ended (and then reap
  // it, freeing the pid) between our check and kill().
  MutexLock lock(mu_);
  if (ended_) return ErrProcessDone();
  if (sendLocked(sig) == -1) return PosixError("kill", errno);
  return {};
}

bool ChildProcess::killGroupOnEnd() {
  if (!groupLeader_) return true;
  MutexLock lock(mu_);
  if (reaped_) return false;
  killGroup_ = true;
  // Ended but not reaped: wait() has passed the point where it kills the
  // group, and the zombie still holds the group's id.
  if (ended_) (void)::kill(-static_cast<pid_t>(pid_), SIGKILL);
  return true;
}

std::expected<WaitStatus, Error> ChildProcess::wait() {
  if (waitCalled_.exchange(true)) return std::unexpected(Error::New("wait: already waited for this process"));
  // Wait without reaping: the child stays a zombie and keeps its pid, so a
  // Signal() racing with us still reaches the right process.
  siginfo_t info{};
  int rc = retryOnEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
  int waitidErr = errno;
  int status = 0;
  pid_t reaped = -1;
  int reapErr = 0;
  {
    // Marked ended even if waitid failed: the child may have been reaped
    // behind our back (SIGCHLD ignored), and then its pid is not ours.
    MutexLock lock(mu_);
    ended_ = true;
    if (rc == 0) {
      // The last moment the group's id is surely ours: the zombie holds it.
      if (killGroup_) (void)::kill(-static_cast<pid_t>(pid_), SIGKILL);
      // Under the lock, so KillGroupOnEnd knows whether the zombie is still
      // there; the child has ended, so this does not block.
      reaped = retryOnEintr([&] { return ::waitpid(static_cast<pid_t>(pid_), &status, 0); });
      reapErr = errno;
    }
    reaped_ = true;  // either way the pid is no longer known to be ours
  }
  if (rc == -1) return std::unexpected(PosixError("waitid", waitidErr));
  if (reaped == -1) return std::unexpected(PosixError("wait", reapErr));
  WaitStatus result;
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
#ifdef WCOREDUMP
    result.coreDumped = WCOREDUMP(status) != 0;
#endif
  }
  return result;
}

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/BPT trap";
    case SIGABRT:
      return "abort trap";
#ifdef SIGEMT
    case SIGEMT:
      return "EMT trap";
#endif
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGBUS:
      return "bus error";
    case SIGSEGV:
      return "segmentation fault";
    case SIGSYS:
      return "bad system call";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGURG:
      return "urgent I/O condition";
    case SIGSTOP:
      return "suspended (signal)";
    case SIGTSTP:
      return "suspended";
    case SIGCONT:
      return "continued";
    case SIGCHLD:
      return "child exited";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGIO:
      return "I/O possible";
    case SIGXCPU:
      return "cputime limit exceeded";
    case SIGXFSZ:
      return "filesize limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window size changes";
#ifdef SIGINFO
    case SIGINFO:
      return "information request";
#endif
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(sig);
  }
}

std::string WaitStatusText(const WaitStatus& status) {
  if (status.signal == 0) return "exit status " + std::to_string(status.exitCode);
  std::string text = "signal: " + SignalDescription(status.signal);
  if (status.coreDumped) text += " (core dumped)";
  return text;
}

// ---------------------------------------------------------------------------
// Process environment

int ProcessId() { return static_cast<int>(::getpid()); }

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<std::string, Error> CurrentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::unexpected(PosixError("getcwd", errno));
    buffer.resize(buffer.size() * 2);
  }
}

void RemoveFile(const std::string& path) { (void)::unlink(path.c_str()); }

bool OthersCanReplaceEntries(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == -1 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

Error MakePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), S_IRWXU) == -1) return PosixError("mkdir " + path, errno);
  // mkdir does not follow a link at the last element, and nobody else can
  // enter it; still, check what is there before a socket goes in.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == -1) return PosixError("lstat " + path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error::New("mkdir " + path + ": not a private directory of this user");
  }
  return {};
}

void RemoveDirectory(const std::string& path) { (void)::rmdir(path.c_str()); }

std::uint64_t RandomSeed() {
  std::uint64_t seed = 0;
  if (::getentropy(&seed, sizeof seed) == 0) return seed;
  // No entropy source (a very old kernel or a sandbox): the time and pid
  // still differ from run to run, which is all a seed for file names needs.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<std::uint64_t>(now.tv_nsec) ^
         (static_cast<std::uint64_t>(::getpid()) << 40);
}

}  // namespace velmor::ipc::platform
