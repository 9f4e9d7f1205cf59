// LineReader over a real socketpair: framing, the remainder at the end of the
// stream, the line limit, and read errors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "wire/line_reader.hpp"

namespace velmor::ipc {
namespace {

// One connected pair; the writer thread sends `data` in pieces of `chunk`
// bytes and then closes its end (or keeps it open when `keepOpen`).
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    reader_ = fds[0];
    writer_ = fds[1];
  }
  ~Pipe() {
    if (thread_.joinable()) thread_.join();
    if (writer_ >= 0) ::close(writer_);
    ::close(reader_);
  }

  void send(std::string data, std::size_t chunk, bool keepOpen = false) {
    thread_ = std::thread([this, data = std::move(data), chunk, keepOpen] {
      for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min(chunk, data.size() - at);
        const ssize_t w = ::send(writer_, data.data() + at, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return;
        at += static_cast<std::size_t>(w);
      }
      if (!keepOpen) {
        ::close(writer_);
        writer_ = -1;
      }
    });
  }

  // Reads straight from the socket; `maxRead` caps each read to force lines
  // across many reads.
  LineReader::ReadFn readFn(std::size_t maxRead = SIZE_MAX) const {
    return [fd = reader_, maxRead](char* buffer, std::size_t capacity) -> std::expected<std::size_t, Error> {
      for (;;) {
        const ssize_t n = ::read(fd, buffer, std::min(capacity, maxRead));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR)
          return std::unexpected(Error::FromErrno(std::string("read: ") + std::strerror(errno), errno));
      }
    };
  }

  int readerFd() const { return reader_; }

 private:
  int reader_ = -1;
  int writer_ = -1;
  std::thread thread_;
};

std::vector<std::string> readAll(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.emplace_back(*line);
  return lines;
}

TEST(LineReaderTest, SplitsAtLfStripsOneCrAndDeliversTheRemainder) {
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nbc\r\n\r\n\nlast", {"a", "bc", "", "", "last"}},
      {"x\r\r\ny\r", {"x\r", "y"}},  // only the CR right before LF (or the end) goes
      {"x\n\r", {"x", ""}},          // a lone CR remainder is an (empty) line
      {"a\rb\n", {"a\rb"}},          // an inner CR stays
      {"one\n", {"one"}},            // nothing after the last LF: no extra line
      {"", {}},
      {"\n", {""}},
      {"no newline at all", {"no newline at all"}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}}) {
      Pipe pipe;
      pipe.send(c.stream, chunk);
      LineReader reader(pipe.readFn());
      EXPECT_EQ(readAll(reader), c.lines) << "stream: " << c.stream << " chunk " << chunk;
      EXPECT_FALSE(reader.error()) << reader.error().message();
      EXPECT_FALSE(reader.next().has_value());  // stays ended
    }
  }
}

TEST(LineReaderTest, ManyLinesAcrossReadsAndBufferGrowth) {
  // Small lines around a 5 MiB one: exercises compaction, growth, shrinking
  // back after the big line, and searching in pieces; every byte must come
  // back in order.
  std::vector<std::string> want;
  std::string stream;
  for (int i = 0; i < 3000; ++i) {
    want.push_back(std::string(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26)));
    if (i == 1500) want.back() = std::string(5 << 20, 'B') + "end";
  }
  for (std::size_t i = 0; i < want.size(); ++i) stream += want[i] + (i % 2 ? "\n" : "\r\n");
  for (std::size_t maxRead : {std::size_t{61}, std::size_t{65536}, SIZE_MAX}) {
    Pipe pipe;
    pipe.send(stream, 100000);
    LineReader reader(pipe.readFn(maxRead));
    const auto got = readAll(reader);
    EXPECT_FALSE(reader.error());
    ASSERT_EQ(got.size(), want.size()) << maxRead;
    EXPECT_TRUE(got == want) << maxRead;
  }
}

// maxLineLength bounds a line together with its LF; a CR before the LF
// counts, and a last line without LF may hold maxLineLength - 1 bytes.
TEST(LineReaderTest, LineLimitBoundary) {
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
    bool tooLong;
  };
  const std::string seven(7, 'x');
  const Case cases[] = {
      {seven + "\n", {seven}, false},
      {seven + "x\n", {}, true},
      {"123456\r\n", {"123456"}, false},
      {"1234567\r\n", {}, true},
      {seven, {seven}, false},
      {seven + "x", {}, true},
      {"ok\n" + seven + "xyz\nnever\n", {"ok"}, true},  // reading ends at the long line
      {"ok\n" + std::string(100, 'y'), {"ok"}, true},   // detected before the stream ends
  };
  for (const Case& c : cases) {
    Pipe pipe;
    pipe.send(c.stream, 3, /*keepOpen=*/c.tooLong);  // an over-long line must not wait for more
    LineReader reader(pipe.readFn(), 8);
    EXPECT_EQ(readAll(reader), c.lines) << c.stream;
    if (c.tooLong) {
      ASSERT_TRUE(reader.error()) << c.stream;
      EXPECT_NE(reader.error().message().find("line too long"), std::string::npos) << reader.error().message();
    } else {
      EXPECT_FALSE(reader.error()) << c.stream << ": " << reader.error().message();
    }
    if (c.tooLong) ::shutdown(pipe.readerFd(), SHUT_RDWR);  // release the writer
  }
}

// Bytes pushed through ReadSpace and Commit, `chunk` at a time.
void push(LineReader& reader, const std::string& data, std::size_t chunk) {
  for (std::size_t at = 0; at < data.size();) {
    const std::span<char> room = reader.readSpace();
    ASSERT_FALSE(room.empty());
    const std::size_t n = std::min({room.size(), chunk, data.size() - at});
    std::memcpy(room.data(), data.data() + at, n);
    reader.commit(n);
    at += n;
  }
}

// Once every buffered byte has been taken, the next read goes to the front
// of the buffer, so a long line behind a short one is not moved there
// later; the lines come out whole either way.
TEST(LineReaderTest, ReadAfterEveryLineWasTakenStartsAtTheFront) {
  LineReader reader(nullptr);
  std::string first(40000, 'a');
  push(reader, first + "\n", 4096);
  auto line = reader.nextBuffered();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, first);
  const char* front = line->data();
  EXPECT_FALSE(reader.nextBuffered());
  EXPECT_EQ(reader.readSpace().data(), front);

  std::string second(300000, 'b');
  for (std::size_t i = 0; i < second.size(); i += 997) second[i] = static_cast<char>('c' + i % 20);
  push(reader, second + "\nrest", 65536);
  line = reader.nextBuffered();
  ASSERT_TRUE(line);
  EXPECT_TRUE(*line == second) << "the long line came out changed";
  EXPECT_FALSE(reader.nextBuffered());
  reader.end(Error());
  line = reader.nextBuffered();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "rest");
  EXPECT_TRUE(reader.finished());
}

TEST(LineReaderTest, ReadErrorComesAfterTheRemainder) {
  Pipe pipe;
  // A receive timeout turns "no more data" into a real read error (EAGAIN).
  timeval timeout{0, 50 * 1000};
  ASSERT_EQ(::setsockopt(pipe.readerFd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  pipe.send("first\npartial\r", 1000, /*keepOpen=*/true);
  LineReader reader(pipe.readFn());
  EXPECT_EQ(readAll(reader), (std::vector<std::string>{"first", "partial"}));
  ASSERT_TRUE(reader.error());
  EXPECT_TRUE(reader.error().errnoValue() == EAGAIN || reader.error().errnoValue() == EWOULDBLOCK)
      << reader.error().message();
  ::shutdown(pipe.readerFd(), SHUT_RDWR);
}

}  // namespace
}  // namespace velmor::ipc
