// A child process for the platform tests: reports what it inherited, or acts
// as a peer of a listener. It uses plain system calls and nothing of the
// library, so it is an independent witness.
//
//   probe fds                 open descriptors, one per line, ascending
//   probe argv                each argv element on its own line
//   probe stdin               "null" when descriptor 0 is the null device
//   probe stderr              the same for descriptor 2
//   probe env NAME            the variable's value, or "(unset)"
//   probe cwd                 the working directory
//   probe signals             "NAME disposition mask" for INT, PIPE, USR1
//   probe core DIR            allows core files, enters DIR, aborts;
//                             exits 99 when core files cannot be allowed
//   probe connect PATH [UID]  (as user UID) connects, writes "hello\n",
//                             reads until cut off, then exits 0
#include <dirent.h>
#include <grp.h>  // setgroups
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int listFds() {
#if defined(__linux__)
  DIR* dir = opendir("/proc/self/fd");
#else
  DIR* dir = opendir("/dev/fd");
#endif
  if (dir == nullptr) return 1;
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) std::printf("%d\n", fd);
  return 0;
}

int isNullDevice(int fd) {
  struct stat in {};
  struct stat null {};
  if (fstat(fd, &in) != 0 || stat("/dev/null", &null) != 0) return 1;
  bool same = S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
  std::printf("%s\n", same ? "null" : "other");
  return 0;
}

int signalState() {
  sigset_t mask;
  sigemptyset(&mask);
  if (sigprocmask(SIG_SETMASK, nullptr, &mask) != 0) return 1;
  const std::pair<const char*, int> signals[] = {{"INT", SIGINT}, {"PIPE", SIGPIPE}, {"USR1", SIGUSR1}};
  for (const auto& [name, sig] : signals) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) != 0) return 1;
    const char* disposition = action.sa_handler == SIG_DFL   ? "default"
                              : action.sa_handler == SIG_IGN ? "ignored"
                                                             : "caught";
    std::printf("%s %s %s\n", name, disposition, sigismember(&mask, sig) ? "blocked" : "unblocked");
  }
  return 0;
}

int dumpCore(const char* dir) {
  rlimit limit{};
  if (getrlimit(RLIMIT_CORE, &limit) != 0) return 1;
  limit.rlim_cur = limit.rlim_max;
  if (limit.rlim_cur == 0 || setrlimit(RLIMIT_CORE, &limit) != 0) return 99;
  if (chdir(dir) != 0) return 1;
  std::abort();
}

int connectAs(const char* path, const char* uidText) {
  alarm(20);  // never outlive a test that went wrong
  if (uidText != nullptr) {
    auto uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0) return 3;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || std::strlen(path) >= sizeof addr.sun_path) return 4;
  std::strcpy(addr.sun_path, path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
  // Being cut off shows as: a write to a closed socket (EPIPE, so no
  // SIGPIPE), the end of the stream, or (Linux) a reset because the other
  // side closed with our "hello" still unread.
  std::signal(SIGPIPE, SIG_IGN);
  auto cutOff = [] { return errno == EPIPE || errno == ECONNRESET; };
  if (write(fd, "hello\n", 6) != 6) return cutOff() ? 0 : 5;
  char buffer[256];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && cutOff())) return 0;
    if (n < 0) return 5;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "fds") return listFds();
  if (mode == "argv") {
    for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
  }
  if (mode == "stdin") return isNullDevice(0);
  if (mode == "stderr") return isNullDevice(2);
  if (mode == "env" && argc > 2) {
    const char* value = std::getenv(argv[2]);
    std::printf("%s\n", value != nullptr ? value : "(unset)");
    return 0;
  }
  if (mode == "cwd") {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) == nullptr) return 1;
    std::printf("%s\n", buffer);
    return 0;
  }
  if (mode == "signals") return signalState();
  if (mode == "core" && argc > 2) return dumpCore(argv[2]);
  if (mode == "connect" && argc > 2) return connectAs(argv[2], argc > 3 ? argv[3] : nullptr);
  std::fprintf(stderr, "probe: unknown mode\n");
  return 2;
}
