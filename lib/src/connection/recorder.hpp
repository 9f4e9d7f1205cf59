// A recording of one connection: every line in both directions, as it
// crossed the socket, in a file of JSON lines (README.md, "Recording a
// connection", names the keys).
//
// Internal to the library. The connection tells each line once: an incoming
// one when the reader takes it, an outgoing one when the writer has written
// it whole (under the writer's lock, so the file keeps the wire's order). A
// line costs one clock read and a copy into a buffer under a short lock;
// turning it into JSON text and writing it is left to a thread of the
// recorder's own, one write per chunk, so the connection's threads never
// wait for the disk unless the buffer is full (kMaxPendingBytes). A failed
// write stops the recording (onFailure is told once); the connection goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.hpp"
#include "platform/fd.hpp"
#include "velmor/ipc/error.hpp"

namespace velmor::ipc {

class Recorder {
 public:
  // The format's version, in the header line.
  static constexpr int kVersion = 1;
  // A line longer than this is recorded by its length and its first
  // kPrefixBytes bytes.
  static constexpr std::size_t kWholeLineBytes = 64 * 1024;
  static constexpr std::size_t kPrefixBytes = 4 * 1024;
  // Buffered bytes at which the writing thread is woken at once, and above
  // which a line waits for it.
  static constexpr std::size_t kChunkBytes = 256 * 1024;
  static constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;
  // How long a line may wait in the buffer when little is going on.
  static constexpr std::chrono::milliseconds kFlushEvery{100};

  // Creates (or empties) the file at `path`, whose header line names `side`
  // ("parent" or "child"). Fails with "open recording PATH: <strerror>".
  static std::expected<std::unique_ptr<Recorder>, Error> Open(const std::string& path, std::string_view side);
  // Writes what is buffered, closes the file and joins the thread.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Told once, from the recorder's thread, when a write fails. Before the
  // first line only.
  void setOnFailure(std::function<void(const Error&)> onFailure) { onFailure_ = std::move(onFailure); }

  // One incoming line, without its LF.
  void incoming(std::string_view line) EXCLUDES(mu_);
  // What one writer request put on the wire: `carried` holds whole lines
  // (each with its LF) that went ahead of `bytes`. `bytes` is a whole line
  // with its LF, or a piece of a line written in pieces: `continued` for a
  // piece after the first, `more` for a piece that is not the last. A line
  // written in pieces is recorded when its last piece is out, by its length
  // and the first piece's first bytes.
  void wrote(std::string_view carried, std::string_view bytes, bool continued, bool more) EXCLUDES(mu_);
  // Returns once everything told so far is in the file (or the recording
  // has stopped).
  void flush() EXCLUDES(mu_);

 private:
  enum class Dir : std::uint8_t { kIn, kOut };
  Recorder(platform::Fd file, std::string path, std::string header);
  // One line into the buffer: its time, direction, size on the wire and
  // the bytes kept of it.
  void appendLocked(Dir dir, std::string_view kept, std::size_t size) REQUIRES(mu_);
  void appendLine(Dir dir, std::string_view line) REQUIRES(mu_);
  void appendLines(std::string_view text) REQUIRES(mu_);
  void writingThread() EXCLUDES(mu_);

  const platform::Fd file_;
  const std::string path_;
  const std::string header_;  // the first line, written by the thread
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::function<void(const Error&)> onFailure_;

  Mutex mu_;
  CondVar wake_;                         // the writing thread: a chunk is full, a flush or the end is wanted
  CondVar room_;                         // appenders and flushers: the buffer was taken
  std::string pending_ GUARDED_BY(mu_);  // records in the buffer's own form (recorder.cpp)
  // Chunks taken from the buffer and chunks written, for flush().
  std::uint64_t taken_ GUARDED_BY(mu_) = 0;
  std::uint64_t written_ GUARDED_BY(mu_) = 0;
  bool flushWanted_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  // The line being written in pieces: its bytes so far and its first ones.
  std::size_t piecedBytes_ GUARDED_BY(mu_) = 0;
  std::string piecedPrefix_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace velmor::ipc
