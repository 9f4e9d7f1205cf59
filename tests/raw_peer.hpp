// The far end of a core's connection in tests: a real socket that reads and
// writes raw lines byte for byte. Every wait is bounded, so a core that never
// answers fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "connection/connection.hpp"
#include "platform/platform.hpp"
#include "support/wait_until.hpp"
#include "wire/codec.hpp"
#include "wire/line_reader.hpp"

namespace velmor::ipc {

// Liveness bound for anything that must happen "at once": far above any
// honest delay on a loaded machine, short enough to turn a hang into a
// failure.
inline constexpr std::chrono::milliseconds kLiveness{10000};

class RawPeer {
 public:
  explicit RawPeer(platform::UnixConn conn)
      : conn_(std::move(conn)), reader_([this](char* b, std::size_t n) { return boundedRead(b, n); }) {}

  // The next line, or "<end: why>" when the stream ended or failed, or
  // nothing whole came within `within` (reading then stays ended).
  std::string ReadAnyLine(std::chrono::milliseconds within = kLiveness) {
    deadline_ = std::chrono::steady_clock::now() + within;
    auto line = reader_.next();
    if (!line) return "<end: " + reader_.error().message() + ">";
    return std::string(*line);
  }
  // The same, passing over the cancels of calls this side gave up on (they
  // are written on a thread of their own, so they may come anywhere after
  // the call), as a peer that does not know them ignores them.
  std::string ReadLine(std::chrono::milliseconds within = kLiveness) {
    for (;;) {
      std::string line = ReadAnyLine(within);
      if (!line.starts_with(R"({"type":3,)")) return line;
    }
  }
  std::optional<Message> ReadMessage(std::chrono::milliseconds within = kLiveness) {
    const std::string line = ReadLine(within);
    auto msg = DecodeMessage(line);
    if (!msg) {
      ADD_FAILURE() << "peer read no message: " << line.substr(0, 200);
      return std::nullopt;
    }
    return std::move(*msg);
  }

  // Blocking writes of whole lines, safe from several threads: the Write
  // forms fail the test on an error, the Send forms return it.
  void WriteLine(std::string_view line) { ASSERT_FALSE(SendLine(line)); }
  void WriteMessage(const Message& msg) { ASSERT_FALSE(Send(msg)); }
  Error SendLine(std::string_view line) { return SendRaw(std::string(line) + "\n"); }
  Error Send(const Message& msg) {
    std::string line;
    if (Error err = EncodeMessage(msg, line)) return err;
    return SendLine(line);
  }
  Error SendRaw(std::string_view bytes) {
    std::lock_guard lock(writeMu_);
    return conn_.writeAll(bytes);
  }

  // Writes what the socket takes without waiting: the bytes taken, 0 when it
  // is full, nullopt on an error.
  std::optional<std::size_t> TryWrite(std::string_view data) {
    const ssize_t n = ::send(conn_.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
  // Whether the socket takes more bytes within `within`.
  bool WaitWritable(std::chrono::milliseconds within) {
    pollfd p{conn_.fd(), POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  }

  // Bytes the core has written that this end has not read yet (not counting
  // what the line reader has buffered).
  std::size_t Unread() const {
    int n = 0;
    return ::ioctl(conn_.fd(), FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Waits until at least `bytes` unread bytes have arrived: once a line far
  // larger than the socket holds has begun to arrive, its write has begun
  // and cannot finish until this end reads.
  bool WaitUnread(std::size_t bytes = 1, std::chrono::milliseconds within = kLiveness) {
    return WaitUntil([&] { return Unread() >= bytes; }, within);
  }

  void Close() { conn_.close(); }
  int fd() const { return conn_.fd(); }

 private:
  std::expected<std::size_t, Error> boundedRead(char* buffer, std::size_t capacity) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    pollfd p{conn_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 0) {
      return std::unexpected(Error::New("nothing to read within the bound"));
    }
    return conn_.read(buffer, capacity);
  }

  platform::UnixConn conn_;
  std::chrono::steady_clock::time_point deadline_;
  std::mutex writeMu_;
  LineReader reader_;
};

// Waits (bounded) for the core's next internal error; absent when none came.
inline Error NextRaised(Connection& core, std::chrono::milliseconds within = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  WakeGroup& group = *core.events();
  MutexLock lock(group.mu);
  for (;;) {
    if (auto err = core.takeInternalErrorLocked(group)) return *err;
    if (!group.cv.waitUntil(lock, deadline)) return Error();
  }
}

// A call's outcome as text, for readable expectations: the result list as
// JSON ("[5]", "null"), "error: <message>", or "<still waiting>" when the
// call has not returned by `until`.
inline std::string Outcome(const std::shared_future<std::expected<Vals, Error>>& call,
                           std::chrono::steady_clock::time_point until) {
  if (call.wait_until(until) != std::future_status::ready) return "<still waiting>";
  const auto& result = call.get();
  if (!result) return "error: " + result.error().message();
  if (!result->has_value()) return "null";
  std::string json;
  if (Error err = EncodeValue(Value(**result), json)) return "<unencodable: " + err.message() + ">";
  return json;
}
inline std::string Outcome(const std::shared_future<std::expected<Vals, Error>>& call,
                           std::chrono::milliseconds within = kLiveness) {
  return Outcome(call, std::chrono::steady_clock::now() + within);
}

// Threads of this process, or 0 where /proc/self/task does not exist.
inline std::size_t ThreadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  std::size_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Caps the kernel's send buffer of `fd`, so a few small lines already fill
// the socket.
inline void ShrinkSendBuffer(int fd, int bytes) {
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
}

// A core serving `registry` on one end of a socketpair, a raw peer on the
// other (the peer goes first when it ends).
struct ServedCore {
  std::unique_ptr<Connection> core;
  std::unique_ptr<RawPeer> peer;

  // Sends one call with `args` (JSON text) and returns its answer line
  // from "result" on.
  std::string answer(std::string_view method, std::string_view args) {
    peer->WriteLine(R"({"type":1,"id":7,"method":")" + std::string(method) + R"(","args":)" + std::string(args) + "}");
    const std::string line = peer->ReadLine();
    const std::string head = R"({"type":2,"id":7,"method":"","args":null,)";
    if (!line.starts_with(head)) return "<unexpected line: " + line + ">";
    return line.substr(head.size());
  }
};

inline ServedCore ServeOnSocketPair(Registry registry) {
  ServedCore served;
  auto pair = platform::SocketPair();
  EXPECT_TRUE(pair) << pair.error().message();
  if (!pair) return served;
  served.core = std::make_unique<Connection>(std::move(registry), "/unused.sock", Context());
  served.core->attachConn(std::make_unique<platform::UnixConn>(std::move(pair->first)));
  served.peer = std::make_unique<RawPeer>(std::move(pair->second));
  return served;
}

}  // namespace velmor::ipc
