// Tests of the platform seam over real sockets and real child processes.
#include "platform/platform.hpp"
#include "support/descriptors.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifndef VELMOR_PROBE_PROGRAM
#error "VELMOR_PROBE_PROGRAM is undefined: add tests/programs after the suites in tests/CMakeLists.txt"
#endif

namespace velmor::ipc::platform {
namespace {

using namespace std::chrono_literals;

// The build supplies this path. It serves as both the program and argv[0] in Probe(), and goes to
// posix_spawn directly in one test, which does no $PATH search. The relative program case below
// splits it into directory and file name, so it needs a directory part.
const std::string kProbe = VELMOR_PROBE_PROGRAM;
// Long enough for any healthy step on a loaded machine; only a hang hits it.
constexpr auto kPatience = 20s;

// A fresh directory directly under /tmp (short, so socket paths fit),
// readable by other users for the cross-user test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the six X's in place. The result is 23 characters
    // long, which leaves most of a socket address for the file name.
    char name[] = "/tmp/velmor-plat-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    // Taking an error code keeps a failed removal from throwing a filesystem error out of the
    // destructor, which would end the whole test process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What RunChild hands back. After a failure the members not yet filled in keep their defaults; the
// failure itself is already recorded with the test, so callers may go on to compare.
struct Outcome {
  std::string out;
  WaitStatus status;
};

// Runs a child to its end and collects its standard output.
Outcome RunChild(SpawnOptions options) {
  Outcome outcome;
  auto pipe = Pipe();
  if (!pipe) {
    ADD_FAILURE() << pipe.error().message();
    return outcome;
  }
  options.stdoutFd = pipe->second.get();
  auto child = ChildProcess::spawn(options);
  pipe->second.reset();  // so the read below ends when the child does
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return outcome;
  }
  auto out = ReadAll(pipe->first);
  EXPECT_TRUE(out) << out.error().message();
  if (out) outcome.out = *out;
  auto status = (*child)->wait();
  EXPECT_TRUE(status) << status.error().message();
  if (status) outcome.status = *status;
  return outcome;
}

// The arguments are the complete argv, including argv[0]; nothing is added here. A caller can
// therefore run one program under another name, as the "custom-name" case does.
SpawnOptions Command(std::string program, std::vector<std::string> args) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  return options;
}

// Puts the program's path in front as argv[0], so Probe({"env", "PATH"}) runs with argv {kProbe,
// "env", "PATH"} and the mode is argv[1].
SpawnOptions Probe(std::vector<std::string> args) {
  args.insert(args.begin(), kProbe);
  return Command(kProbe, std::move(args));
}

// The script travels as one argument, so it needs no quoting beyond that of the C++ literal. The
// bare name "sh" is left to the program lookup.
SpawnOptions Shell(const std::string& script) { return Command("sh", {"sh", "-c", script}); }

// The two ways a child can end, in the form Wait() reports them: an exit has signal 0, and a death
// by signal has exit code -1. Comparisons with these helpers check all three fields.
WaitStatus Exited(int code) { return WaitStatus{code, 0, false}; }
WaitStatus Signaled(int sig, bool coreDumped = false) { return WaitStatus{-1, sig, coreDumped}; }

// Reads once from `conn`, giving up (and closing it, which ends the read)
// after kPatience so a faulty listener fails the test instead of hanging it.
std::optional<std::expected<std::string, Error>> ReadOnce(UnixConn& conn) {
  auto reader = std::async(std::launch::async, [&conn]() -> std::expected<std::string, Error> {
    char buffer[256];
    auto n = conn.read(buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    return std::string(buffer, *n);
  });
  if (reader.wait_for(kPatience) != std::future_status::ready) {
    conn.close();
    reader.wait();
    return std::nullopt;
  }
  return reader.get();
}

// With the default of 0ms this only polls. The result stays in the future, so get() still works
// afterwards. Futures must come from std::launch::async: a deferred one would never count as
// ready.
template <typename T>
bool Ready(const std::future<T>& f, std::chrono::milliseconds within = 0ms) {
  return f.wait_for(within) == std::future_status::ready;
}

// ---------------------------------------------------------------------------
// Listener

TEST(UnixListenerTest, SocketFileIsOwnerOnlyAndRemovedOnClose) {
  TempDir dir;
  const std::string path = dir / "s.sock";
  auto listener = UnixListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto second = UnixListener::listen(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "bind " + path + ": Address already in use");
  EXPECT_EQ(second.error().errnoValue(), EADDRINUSE);
  EXPECT_TRUE(std::filesystem::exists(path)) << "a failed Listen must not remove someone else's file";

  listener->close();
  EXPECT_FALSE(std::filesystem::exists(path));
  listener->close();  // idempotent
  auto accepted = listener->accept();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(ErrClosedConn()));
}

// The socket file's mode is changed through its name only: a link planted
// in its place between bind and the mode change (another user in a shared
// directory) is never followed, and Listen fails instead.
std::string gPlantedTarget;

TEST(UnixListenerTest, ModeChangeNeverFollowsALinkPlantedAtThePath) {
  TempDir dir;
  const std::string path = dir / "s.sock";
  gPlantedTarget = dir / "victim";
  std::ofstream(gPlantedTarget) << "not ours to change";
  ASSERT_EQ(::chmod(gPlantedTarget.c_str(), 0644), 0);
  SetAfterBindHookForTesting([](const std::string& bound) {
    ::unlink(bound.c_str());
    (void)!::symlink(gPlantedTarget.c_str(), bound.c_str());
  });
  auto listener = UnixListener::listen(path);
  SetAfterBindHookForTesting(nullptr);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(listener.error().message().starts_with("chmod " + path) ||
              listener.error().message().find("no longer holds our socket") != std::string::npos)
      << listener.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(gPlantedTarget.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the link was followed";
}

TEST(UnixListenerTest, PathMustFitTheSocketAddress) {
  TempDir dir;
  constexpr std::size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  const std::string longest = dir.path() + "/" + std::string(kMax - dir.path().size() - 1, 'a');
  ASSERT_EQ(longest.size(), kMax);
  {
    auto listener = UnixListener::listen(longest);
    ASSERT_TRUE(listener) << listener.error().message();
    auto client = UnixConn::connect(longest);
    EXPECT_TRUE(client) << client.error().message();
  }
  const std::string tooLong = longest + "a";
  auto listener = UnixListener::listen(tooLong);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message(), "bind " + tooLong + ": socket path too long (" + std::to_string(kMax + 1) +
                                            " bytes, the limit is " + std::to_string(kMax) + ")");
  EXPECT_EQ(listener.error().errnoValue(), ENAMETOOLONG);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing may be bound at a truncated path";

  auto client = UnixConn::connect(tooLong);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().errnoValue(), ENAMETOOLONG);
}

TEST(UnixListenerTest, InterruptAndCloseEndABlockedAccept) {
  // The owner may interrupt the accepting thread, or close the listener
  // while that thread still waits.
  struct Case {
    const char* name;
    void (*end)(UnixListener&);
    bool removesFile;
  };
  const Case cases[] = {
      {"Interrupt", [](UnixListener& l) { l.interrupt(); }, false},
      {"Close", [](UnixListener& l) { l.close(); }, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".sock");
    auto listener = UnixListener::listen(path);
    ASSERT_TRUE(listener) << listener.error().message();
    auto accepting = std::async(std::launch::async, [&] { return listener->accept(); });
    EXPECT_FALSE(Ready(accepting, 50ms));
    c.end(*listener);
    ASSERT_TRUE(Ready(accepting, kPatience));
    auto result = accepting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "accept: use of closed network connection");
    EXPECT_TRUE(result.error().Is(ErrClosedConn()));
    EXPECT_EQ(std::filesystem::exists(path), !c.removesFile);
    if (!c.removesFile) {
      // The interruption sticks, even with a connection waiting.
      auto client = UnixConn::connect(path);
      ASSERT_TRUE(client) << client.error().message();
      EXPECT_FALSE(listener->accept());
    }
  }
}

TEST(UnixListenerTest, RefusesAPeerOfAnotherUserAndKeepsAccepting) {
  TempDir dir;
  const std::string path = dir / "p.sock";
  auto listener = UnixListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message();
  listener->setPeerCheckForTesting(::geteuid() + 1);
  auto accepting = std::async(std::launch::async, [&] { return listener->accept(); });

  auto refused = UnixConn::connect(path);
  ASSERT_TRUE(refused) << refused.error().message();
  auto got = ReadOnce(*refused);
  ASSERT_TRUE(got.has_value()) << "the refused connection was never closed";
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ(**got, "") << "a refused peer sees the end of the stream";
  EXPECT_FALSE(Ready(accepting)) << "a refused connection must not be returned";

  listener->setPeerCheckForTesting(::geteuid());
  auto client = UnixConn::connect(path);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(Ready(accepting, kPatience));
  auto accepted = accepting.get();
  ASSERT_TRUE(accepted) << accepted.error().message();
  UnixConn server(std::move(*accepted));
  ASSERT_FALSE(server.writeAll("hi"));
  auto echoed = ReadOnce(*client);
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ(**echoed, "hi");
}

// The real thing: a process that runs as another user (root can switch to
// nobody) connects, is refused, and a connection of our own user follows.
TEST(UnixListenerTest, RefusesARealProcessOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  TempDir dir;
  const std::string path = dir / "u.sock";
  auto listener = UnixListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().message();
  // Let the other user past the file mode, so only the peer check stands.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto accepting = std::async(std::launch::async, [&] { return listener->accept(); });

  auto stranger = RunChild(Probe({"connect", path, "65534"}));
  EXPECT_EQ(WaitStatusText(stranger.status), "exit status 0") << "the stranger should have been cut off";
  EXPECT_FALSE(Ready(accepting));

  auto friendly = ChildProcess::spawn(Probe({"connect", path}));
  ASSERT_TRUE(friendly) << friendly.error().message();
  ASSERT_TRUE(Ready(accepting, kPatience));
  auto accepted = accepting.get();
  ASSERT_TRUE(accepted) << accepted.error().message();
  UnixConn server(std::move(*accepted));
  auto hello = ReadOnce(server);
  ASSERT_TRUE(hello && *hello);
  EXPECT_EQ(**hello, "hello\n");
  server.close();
  auto status = (*friendly)->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(WaitStatusText(*status), "exit status 0");
}

// ---------------------------------------------------------------------------
// Connections

TEST(UnixConnTest, OwnCloseIsAReadErrorWhilePeerCloseIsEndOfStream) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair) << pair.error().message();
  auto& [a, b] = *pair;

  auto blocked = std::async(std::launch::async, [&a] {
    char buffer[16];
    return a.read(buffer, sizeof buffer);
  });
  EXPECT_FALSE(Ready(blocked, 50ms));
  a.close();
  ASSERT_TRUE(Ready(blocked, kPatience)) << "Close() must wake a blocked Read";
  auto woken = blocked.get();
  ASSERT_FALSE(woken) << "got " << *woken << " bytes instead of an error";
  EXPECT_EQ(woken.error().message(), "read: use of closed network connection");
  EXPECT_TRUE(woken.error().Is(ErrClosedConn()));

  char buffer[16];
  EXPECT_FALSE(a.read(buffer, sizeof buffer));
  Error written = a.writeAll("x");
  EXPECT_TRUE(written.Is(ErrClosedConn())) << written.message();
  a.close();  // idempotent
  // The number stays allocated until destruction, so it cannot be reused
  // under a thread that still holds it.
  EXPECT_NE(::fcntl(a.fd(), F_GETFD), -1);

  // The other side just sees the stream end.
  auto end = b.read(buffer, sizeof buffer);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u);
}

TEST(UnixConnTest, WriteToAVanishedPeerIsAnErrorNotSigpipe) {
  // Default SIGPIPE handling: a raised SIGPIPE would kill this test process.
  struct sigaction previous {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &previous), 0);

  TempDir dir;
  auto listener = UnixListener::listen(dir / "w.sock");
  ASSERT_TRUE(listener) << listener.error().message();
  // {writer, peer} for each way a connection comes about: accepted,
  // connected, socketpair.
  std::vector<std::pair<UnixConn, UnixConn>> cases;
  for (bool acceptedWrites : {true, false}) {
    auto connected = UnixConn::connect(dir / "w.sock");
    ASSERT_TRUE(connected) << connected.error().message();
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted) << accepted.error().message();
    if (acceptedWrites) {
      cases.emplace_back(UnixConn(std::move(*accepted)), std::move(*connected));
    } else {
      cases.emplace_back(std::move(*connected), UnixConn(std::move(*accepted)));
    }
  }
  auto pair = SocketPair();
  ASSERT_TRUE(pair) << pair.error().message();
  cases.push_back(std::move(*pair));

  for (auto& [writer, peer] : cases) {
    peer = UnixConn(Fd());  // destroys the peer's socket
    Error err = writer.writeAll(std::string(100000, 'x'));
    ASSERT_TRUE(err) << "write to a vanished peer succeeded";
    EXPECT_EQ(err.errnoValue(), EPIPE) << err.message();
    EXPECT_EQ(err.message(), "write: Broken pipe");
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// ---------------------------------------------------------------------------
// Child processes

TEST(SpawnTest, ProgramLookupFailures) {
  TempDir dir;
  const std::string plain = dir / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  const std::pair<std::string, std::string> cases[] = {
      {"velmor-no-such-program", "exec: \"velmor-no-such-program\": executable file not found in $PATH"},
      {dir / "missing", "exec: \"" + (dir / "missing") + "\": No such file or directory"},
      {plain, "exec: \"" + plain + "\": Permission denied"},
      {dir.path(), "exec: \"" + dir.path() + "\": Permission denied"},
  };
  for (const auto& [program, message] : cases) {
    auto looked = LookPath(program);
    ASSERT_FALSE(looked) << program << " resolved to " << *looked;
    EXPECT_EQ(looked.error().message(), message);
    auto spawned = ChildProcess::spawn(Command(program, {program}));
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().message(), message);
  }

  // With a working directory, a relative path is looked for there, and the
  // failure names it; a bare name is still searched in PATH, an absolute
  // path used as is.
  const std::pair<std::string, std::string> inDir[] = {
      {"./missing", "exec: \"./missing\" in working directory " + dir.path() + ": No such file or directory"},
      {"./plain", "exec: \"./plain\" in working directory " + dir.path() + ": Permission denied"},
      {"sub/../plain", "exec: \"sub/../plain\" in working directory " + dir.path() + ": No such file or directory"},
      {"velmor-no-such-program", "exec: \"velmor-no-such-program\": executable file not found in $PATH"},
      {plain, "exec: \"" + plain + "\": Permission denied"},
  };
  for (const auto& [program, message] : inDir) {
    SpawnOptions options = Command(program, {program});
    options.workingDir = dir.path();
    auto spawned = ChildProcess::spawn(options);
    ASSERT_FALSE(spawned) << program;
    EXPECT_EQ(spawned.error().message(), message);
    EXPECT_NE(spawned.error().errnoValue(), 0) << program;
  }

  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_TRUE(sh->ends_with("/sh")) << *sh;
  EXPECT_EQ(LookPath(kProbe).value_or(""), kProbe);
}

TEST(SpawnTest, ChildSeesOnlyStandardDescriptorsArgvAsGivenAndNullStdin) {
  // Inheritable descriptors the child must still not get.
  int inheritable = ::open("/dev/null", O_RDONLY);
  int pipeFds[2];
  ASSERT_GE(inheritable, 0);
  ASSERT_EQ(::pipe(pipeFds), 0);
  Fd owned[] = {Fd(inheritable), Fd(pipeFds[0]), Fd(pipeFds[1])};
  std::vector<int> open = OpenDescriptors();
  for (const Fd& fd : owned) EXPECT_NE(std::find(open.begin(), open.end(), fd.get()), open.end()) << fd.get();

  EXPECT_EQ(RunChild(Probe({"fds"})).out, "0\n1\n2\n");
  EXPECT_EQ(RunChild(Probe({"stdin"})).out, "null\n");
  // A stream the options do not name is the null device, as in a Command
  // (RunChild names only stdout).
  EXPECT_EQ(RunChild(Probe({"stderr"})).out, "null\n");
  EXPECT_EQ(RunChild(Command(kProbe, {"custom-name", "argv", "two words"})).out, "custom-name\nargv\ntwo words\n");
}

TEST(SpawnTest, StandardStreamsMayComeFromOurOwnStandardDescriptors) {
  // The child's stdout is our fd 2 (here a pipe) and its stderr our fd 1:
  // the second redirection must not see the first one's result.
  auto pipe = Pipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  Fd savedStderr(::fcntl(2, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(savedStderr);
  ASSERT_EQ(::dup2(pipe->second.get(), 2), 2);
  SpawnOptions options = Shell("echo out; echo err-on-our-stdout >&2");
  options.stdoutFd = 2;
  options.stderrFd = 1;
  auto child = ChildProcess::spawn(options);
  ::dup2(savedStderr.get(), 2);
  pipe->second.reset();
  ASSERT_TRUE(child) << child.error().message();
  auto out = ReadAll(pipe->first);
  ASSERT_TRUE((*child)->wait());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "out\n");
}

TEST(SpawnTest, DescriptorsOfTheLibraryAreCloseOnExec) {
  // Whatever this process inherited itself may pass on; nothing newer may.
  const std::vector<int> before = OpenDescriptors();
  Fd witness(::open("/dev/null", O_RDONLY));  // inheritable: must show up
  ASSERT_TRUE(witness);
  TempDir dir;
  auto listener = UnixListener::listen(dir / "c.sock");
  ASSERT_TRUE(listener) << listener.error().message();
  auto client = UnixConn::connect(dir / "c.sock");
  ASSERT_TRUE(client) << client.error().message();
  auto server = listener->accept();
  ASSERT_TRUE(server) << server.error().message();
  auto pair = SocketPair();
  ASSERT_TRUE(pair) << pair.error().message();
  auto out = Pipe();
  ASSERT_TRUE(out) << out.error().message();

  // A spawn that closes nothing on its own, as some other part of a program
  // might do it.
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(::posix_spawn_file_actions_adddup2(&actions, out->second.get(), 1), 0);
  std::string mode = "fds";
  std::string program = kProbe;
  char* argv[] = {program.data(), mode.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, kProbe.c_str(), &actions, nullptr, argv, envp), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  out->second.reset();
  auto listing = ReadAll(out->first);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(listing) << listing.error().message();
  std::istringstream lines(*listing);
  bool sawWitness = false;
  for (std::string line; std::getline(lines, line);) {
    const int fd = std::stoi(line);
    if (fd == witness.get()) {
      sawWitness = true;
    } else {
      EXPECT_TRUE(fd <= 2 || std::find(before.begin(), before.end(), fd) != before.end()) << "leaked descriptor " << fd;
    }
  }
  EXPECT_TRUE(sawWitness) << "the probe does not see inherited descriptors";
}

TEST(SpawnTest, ChildStartsWithDefaultSignalHandlingAndEmptyMask) {
  struct sigaction ignore {};
  // Ignored is the setting to test: exec resets caught signals to the default by itself but passes
  // ignored ones on, so only the spawn can undo them.
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldInt {};
  struct sigaction oldPipe {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked signal also stays blocked across exec. The mask belongs to this thread, which is the
  // one that spawns.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  auto probe = RunChild(Probe({"signals"}));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  EXPECT_EQ(probe.out, "INT default unblocked\nPIPE default unblocked\nUSR1 default unblocked\n");
}

TEST(SpawnTest, EnvironmentAndWorkingDirectoryOptions) {
  TempDir dir;
  const std::filesystem::path probe(kProbe);
  struct Case {
    const char* name;
    SpawnOptions options;
    std::string out;
  };
  // Not const, because the environment and directory of each case are filled in after the table is
  // built. The expected directories are canonical since the child reports a path without symbolic
  // links, and /tmp is itself a link on some systems.
  Case cases[] = {
      {"given environment", Probe({"env", "VELMOR_PLATFORM_TEST"}), "42\n"},
      {"empty environment", Probe({"env", "PATH"}), "(unset)\n"},
      {"working directory", Probe({"cwd"}), std::filesystem::canonical(dir.path()).string() + "\n"},
      // A relative program path is taken relative to the working directory.
      {"relative program", Command("./" + probe.filename().string(), {"probe", "cwd"}),
       std::filesystem::canonical(probe.parent_path()).string() + "\n"},
  };
  // The list replaces the child's environment as a whole, each entry in NAME=value form.
  cases[0].options.env = std::vector<std::string>{"VELMOR_PLATFORM_TEST=42"};
  // An empty list is a setting of its own: the child gets no variables, not even PATH, and the
  // probe prints "(unset)".
  cases[1].options.env = std::vector<std::string>{};
  cases[2].options.workingDir = dir.path();
  cases[3].options.workingDir = probe.parent_path().string();
  for (const Case& c : cases) EXPECT_EQ(RunChild(c.options).out, c.out) << c.name;
}

TEST(WaitTest, ClassifiesExitStatusAndTerminatingSignal) {
  struct Case {
    std::string script;
    WaitStatus status;
    std::string text;
  };
  // In these scripts $$ is the shell's own process id, so the shell kills itself and its parent
  // sees a death by signal, not an exit code.
  const Case cases[] = {
      {"exit 0", Exited(0), "exit status 0"},
      {"exit 3", Exited(3), "exit status 3"},
      {"exit 255", Exited(255), "exit status 255"},
      {"kill -TERM $$", Signaled(SIGTERM), "signal: terminated"},
      {"kill -KILL $$", Signaled(SIGKILL), "signal: killed"},
      {"kill -INT $$", Signaled(SIGINT), "signal: interrupt"},
      {"kill -USR1 $$", Signaled(SIGUSR1), "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    auto outcome = RunChild(Shell(c.script));
    EXPECT_EQ(outcome.status, c.status) << c.script;
    EXPECT_EQ(WaitStatusText(outcome.status), c.text) << c.script;
  }
}

TEST(WaitTest, ReportsACoreDump) {
  TempDir dir;
  auto outcome = RunChild(Probe({"core", dir.path()}));
  // The probe exits with 99 when it cannot raise the limit on core files, and the system would
  // then not write one.
  if (outcome.status.exitCode == 99) GTEST_SKIP() << "RLIMIT_CORE cannot be raised here";
  ASSERT_EQ(outcome.status.signal, SIGABRT) << WaitStatusText(outcome.status);
#if defined(__linux__)
  std::string pattern;
  std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
  // A leading "|" in the pattern hands the dump to a program instead of a file, so the test does
  // not rely on the flag there.
  if (pattern.starts_with("|")) GTEST_SKIP() << "core_pattern pipes to a helper: " << pattern;
#else
  if (!outcome.status.coreDumped) GTEST_SKIP() << "the system wrote no core file";
#endif
  EXPECT_TRUE(outcome.status.coreDumped);
  EXPECT_EQ(WaitStatusText(outcome.status), "signal: abort trap (core dumped)");
}

TEST(WaitTest, SignalReachesARunningChildButNeverOneThatWasWaitedFor) {
  auto sleeper = ChildProcess::spawn(Command("sleep", {"sleep", "60"}));
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  EXPECT_FALSE((*sleeper)->signal(SIGTERM));
  auto ended = (*sleeper)->wait();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(WaitStatusText(*ended), "signal: terminated");
  Error late = (*sleeper)->signal(SIGKILL);
  EXPECT_EQ(late.message(), "os: process already finished");
  EXPECT_TRUE(late.Is(ErrProcessDone()));
  EXPECT_FALSE((*sleeper)->wait()) << "a second Wait must not wait on a pid that may be reused";

  // Signals racing with the end of the child: each one either reaches the
  // child (alive or still an unreaped zombie) or is refused. "No such
  // process" would mean the child was reaped before it was marked ended,
  // the window in which its pid could go to another process.
  for (int round = 0; round < 100; ++round) {
    SpawnOptions quick = Probe({"argv"});
    quick.stdoutFd = -1;
    auto child = ChildProcess::spawn(quick);
    ASSERT_TRUE(child) << child.error().message();
    auto signaller = std::async(std::launch::async, [&child] {
      for (;;) {
        if (Error err = (*child)->signal(0)) return err;
      }
    });
    ASSERT_TRUE((*child)->wait());
    ASSERT_TRUE(Ready(signaller, kPatience));
    Error refused = signaller.get();
    ASSERT_TRUE(refused.Is(ErrProcessDone())) << "round " << round << ": " << refused.message();
  }
}

// ---------------------------------------------------------------------------
// Texts and helpers

TEST(WaitStatusTextTest, DescribesSignalsByIdentityNotNumber) {
  // The same text on every system, whatever number the signal has there.
  const std::pair<WaitStatus, std::string> cases[] = {
      {Exited(7), "exit status 7"},
      {Signaled(SIGKILL), "signal: killed"},
      {Signaled(SIGINT), "signal: interrupt"},
      {Signaled(SIGUSR1), "signal: user defined signal 1"},
      {Signaled(SIGSEGV, true), "signal: segmentation fault (core dumped)"},
      {Signaled(1000), "signal: signal 1000"},
  };
  // SIGUSR1 is 10 on Linux and 30 on macOS, yet the text must be the same on both. Only 1000,
  // which matches no known signal, falls back to its number.
  for (const auto& [status, text] : cases) EXPECT_EQ(WaitStatusText(status), text);
#ifdef SIGRTMIN
  // Real-time signals have no names; their number is all there is to say.
  EXPECT_EQ(SignalDescription(SIGRTMIN), "signal " + std::to_string(SIGRTMIN));
#endif
}

// Every signal text, by the number the signal has on Linux and on macOS (0:
// no such signal there). The numbers are written out, not taken from the
// SIG macros, so a description filed under the wrong signal fails.
TEST(WaitStatusTextTest, DescribesEverySignalByItsNumber) {
  struct Row {
    int onLinux;
    int onApple;
    std::string_view text;
  };
  constexpr Row kRows[] = {
      {1, 1, "hangup"},
      {2, 2, "interrupt"},
      {3, 3, "quit"},
      {4, 4, "illegal instruction"},
      {5, 5, "trace/BPT trap"},
      {6, 6, "abort trap"},
      {0, 7, "EMT trap"},
      {8, 8, "floating point exception"},
      {9, 9, "killed"},
      {7, 10, "bus error"},
      {11, 11, "segmentation fault"},
      {31, 12, "bad system call"},
      {13, 13, "broken pipe"},
      {14, 14, "alarm clock"},
      {15, 15, "terminated"},
      {23, 16, "urgent I/O condition"},
      {19, 17, "suspended (signal)"},
      {20, 18, "suspended"},
      {18, 19, "continued"},
      {17, 20, "child exited"},
      {21, 21, "stopped (tty input)"},
      {22, 22, "stopped (tty output)"},
      {29, 23, "I/O possible"},
      {24, 24, "cputime limit exceeded"},
      {25, 25, "filesize limit exceeded"},
      {26, 26, "virtual timer expired"},
      {27, 27, "profiling timer expired"},
      {28, 28, "window size changes"},
      {0, 29, "information request"},
      {10, 30, "user defined signal 1"},
      {12, 31, "user defined signal 2"},
  };
  static_assert(std::size(kRows) == 31);
#if defined(__APPLE__)
  const auto numberHere = [](const Row& row) { return row.onApple; };
#elif defined(__linux__)
  const auto numberHere = [](const Row& row) { return row.onLinux; };
#else
  GTEST_SKIP() << "no signal numbering known for this system";
  const auto numberHere = [](const Row&) { return 0; };
#endif
  std::set<int> described;
  for (const Row& row : kRows) {
    const int sig = numberHere(row);
    if (sig == 0) {
      // A signal this system lacks: no number here is described by its text.
      for (int n = 1; n <= 64; ++n) EXPECT_NE(SignalDescription(n), row.text) << n;
      continue;
    }
    EXPECT_EQ(SignalDescription(sig), row.text) << sig;
    EXPECT_EQ(WaitStatusText(Signaled(sig)), "signal: " + std::string(row.text)) << sig;
    described.insert(sig);
  }
  // The numbers from 1 to 31 left over have no text of their own (on Linux
  // the stack fault and power failure signals, 16 and 30).
  for (int n = 1; n <= 31; ++n) {
    if (described.contains(n)) continue;
    EXPECT_EQ(SignalDescription(n), "signal " + std::to_string(n));
  }
}

// Runs `body` with `dir` as the working directory of this process.
template <typename Body>
void InDirectory(const std::filesystem::path& dir, Body body) {
  // The working directory belongs to the whole process, so it is put back for later tests. A
  // failing ASSERT inside the body returns only from the lambda, and the restore below still runs.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(previous);
}

// The shell sets PPID to the process that started it. Equality therefore shows both that
// ProcessId() is right and that no helper process stands between us and the child.
TEST(EnvironmentTest, ChildrenSeeOurProcessIdAsTheirParent) {
  EXPECT_EQ(RunChild(Shell("echo $PPID")).out, std::to_string(ProcessId()) + "\n");
}

TEST(EnvironmentTest, CurrentDirectoryOfAnyLength) {
  // Longer than a first guess of a buffer, so the name has to be fetched
  // again into a bigger one.
  TempDir dir;
  std::filesystem::path deep = dir.path();
  // Twelve names of 60 letters, from "a..." to "l...", add 12 * 61 = 732 characters with their
  // slashes, about 755 in all. Each single name stays well below the usual limit of 255.
  for (int i = 0; i < 12; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  ASSERT_GT(deep.string().size(), 700u);
  InDirectory(deep, [&] {
    auto cwd = CurrentDirectory();
    ASSERT_TRUE(cwd) << cwd.error().message();
    // Compared in canonical form, because the system reports the working directory with symbolic
    // links resolved.
    EXPECT_EQ(*cwd, std::filesystem::canonical(deep).string());
  });
}

TEST(EnvironmentTest, GetEnvTellsUnsetFromEmpty) {
  ::unsetenv("VELMOR_PLATFORM_UNSET");
  EXPECT_EQ(GetEnv("VELMOR_PLATFORM_UNSET"), std::nullopt);
  ::setenv("VELMOR_PLATFORM_EMPTY", "", 1);
  EXPECT_EQ(GetEnv("VELMOR_PLATFORM_EMPTY"), std::optional<std::string>(""));
}

TEST(EnvironmentTest, RemoveFileRemovesOnlyFiles) {
  TempDir dir;
  const std::string file = dir / "f";
  const std::string target = dir / "target";
  const std::string link = dir / "link";
  const std::string subdir = dir / "d";
  std::ofstream(file) << "x";
  std::ofstream(target) << "x";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(std::filesystem::create_directory(subdir));
  for (const std::string& path : {file, link}) {
    RemoveFile(path);
    // Both questions are needed: exists() follows a link and would be false for a dangling one,
    // while is_symlink() looks at the name itself.
    EXPECT_FALSE(std::filesystem::is_symlink(path) || std::filesystem::exists(path)) << path;
    RemoveFile(path);  // already gone: ignored
  }
  EXPECT_TRUE(std::filesystem::exists(target)) << "a link is removed, not what it points to";
  RemoveFile(subdir);
  EXPECT_TRUE(std::filesystem::is_directory(subdir)) << "a directory is not a file";
}

// Seeds name the parents' private socket directories, so two processes
// must draw different ones even when one is a fork of the other (a program
// that forks after using the library, or a generator kept in the process
// and copied with it, would otherwise give both the same names). Two draws
// of 64 random bits collide with probability 2^-64.
TEST(EnvironmentTest, RandomSeedsDifferBetweenDrawsAndAcrossAFork) {
  const std::uint64_t first = RandomSeed();
  EXPECT_NE(RandomSeed(), first);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    const std::uint64_t drawn = RandomSeed();
    const bool written = ::write(fds[1], &drawn, sizeof drawn) == static_cast<ssize_t>(sizeof drawn);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const std::uint64_t here = RandomSeed();
  std::uint64_t there = 0;
  const ssize_t got = ::read(fds[0], &there, sizeof there);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof there));
  EXPECT_NE(here, there) << "the fork drew the seed this process drew";
}

}  // namespace
}  // namespace velmor::ipc::platform
