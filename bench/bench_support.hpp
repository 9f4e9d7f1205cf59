// What the process-level benchmarks share: plain POSIX process and socket
// calls for the reference measurements (deliberately not the library's own
// platform layer, so a reference measures the system and nothing of ours),
// the paths of the helper programs, sample statistics and a way to keep a
// child's standard output off the benchmark table.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Where the helpers are. The build passes their paths (bench/programs); a
// binary built without them falls back to the working directory for the
// sources and has no C child and no peak-memory program.

inline std::string SourceDir() {
#ifdef VELMOR_SOURCE_DIR
  return VELMOR_SOURCE_DIR;
#else
  return ".";
#endif
}

inline std::optional<std::string> BenchChild() {
#ifdef VELMOR_BENCH_CHILD
  if (::access(VELMOR_BENCH_CHILD, X_OK) == 0) return std::string(VELMOR_BENCH_CHILD);
#endif
  return std::nullopt;
}

// The program that measures the peak memory of one library operation.
inline std::optional<std::string> BenchPeak() {
#ifdef VELMOR_BENCH_PEAK
  if (::access(VELMOR_BENCH_PEAK, X_OK) == 0) return std::string(VELMOR_BENCH_PEAK);
#endif
  return std::nullopt;
}

inline bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The Node child of the demo, if it has been built.
inline std::optional<std::string> NodeChildScript() {
  std::string path = SourceDir() + "/ts/dist/index.js";
  if (IsFile(path)) return path;
  return std::nullopt;
}

// `node` as found through PATH.
inline std::optional<std::string> FindNode() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/node";
    if (IsFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// ---------------------------------------------------------------------------
// Raw processes and sockets.

// A socket path in TMPDIR (or /tmp) that no other run uses.
inline std::string FreshSocketPath(std::string_view tag) {
  static std::atomic<int> counter{0};
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/velmor-bench-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + ".sock";
}

[[noreturn]] inline void Die(const char* what) {
  std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// Listens at `path` (replacing a stale file); close-on-exec.
inline int ListenAt(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    Die("socket path");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(fd, 1) != 0) Die("listen");
  return fd;
}

inline int AcceptOne(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) Die("accept");
  }
}

// Which of a raw child's output streams go to the null device.
enum class Quiet { None, Stdout, Both };

// Starts `argv` (argv[0] looked up through PATH) the way the library starts
// its children: standard input from the null device, standard output and
// error inherited unless `quiet` sends them to the null device too. A
// `stdoutFd` of 0 or more becomes the child's standard output instead (to
// capture it through a pipe).
inline pid_t Spawn(const std::vector<std::string>& args, Quiet quiet, int stdoutFd = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else if (quiet != Quiet::None) {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (quiet == Quiet::Both) ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child takes SIGINT (how the benches stop it) and SIGPIPE as the
  // system's defaults, with no signal blocked, even when this process was
  // started ignoring them (a shell's background job ignores SIGINT, and
  // that would be inherited across exec).
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigset_t none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    Die("posix_spawnp");
  }
  return pid;
}

// The same with fork() and execv(), as a shell would start it.
inline pid_t ForkExec(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    // As Spawn: SIGINT and SIGPIPE as the system's defaults, nothing blocked.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Reaps `pid`; returns its raw wait status.
inline int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Die("waitpid");
  }
  return status;
}

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("send");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one LF-terminated line from `fd` into `line` (without the LF),
// keeping bytes after it in `pending`. False at end of stream.
inline bool ReadLine(int fd, std::string& pending, std::string& line) {
  for (;;) {
    const auto lf = pending.find('\n');
    if (lf != std::string::npos) {
      line.assign(pending, 0, lf);
      pending.erase(0, lf + 1);
      return true;
    }
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("read");
    if (n == 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// Statistics.

inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

inline double Mean(const std::vector<double>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (double s : samples) sum += s;
  return sum / static_cast<double>(samples.size());
}

// ---------------------------------------------------------------------------
// While alive, this process's standard output goes to the null device, so a
// child started meanwhile (which inherits it) prints nothing into the table.
class QuietStdout {
 public:
  QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ < 0 || devnull < 0) Die("redirect stdout");
    ::dup2(devnull, 1);
    ::close(devnull);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace bench
