// The line writer on its own, over a real socketpair: whole lines from many
// senders through a socket too small for them, lines that give up at their
// deadline before or while being written, deferred lines carried by the
// next line, and a writer that refuses or breaks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/call_state.hpp"
#include "connection/line_writer.hpp"
#include "platform/platform.hpp"
#include "raw_peer.hpp"
#include "support/wait_until.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;
using Outcome = LineWriter::Outcome;

// Line `id` of `size` bytes, LF included: "<id>:" then a byte pattern of
// the id, so a line that is cut or mixed with another shows.
std::string lineOf(int id, std::size_t size) {
  std::string line = std::to_string(id) + ":";
  while (line.size() + 1 < size)
    line.push_back(static_cast<char>('a' + (static_cast<std::size_t>(id) + line.size()) % 26));
  line.push_back('\n');
  return line;
}

class LineWriterTest : public ::testing::Test {
 protected:
  // `sendBuffer` > 0 caps the writer's socket send buffer.
  void SetUp() override { open(0); }
  void open(int sendBuffer) {
    writer_.reset();
    auto pair = platform::SocketPair();
    ASSERT_TRUE(pair) << pair.error().message();
    if (sendBuffer > 0) ShrinkSendBuffer(pair->first.fd(), sendBuffer);
    conn_ = std::make_unique<platform::UnixConn>(std::move(pair->first));
    peer_ = std::make_unique<RawPeer>(std::move(pair->second));
    LineWriter::Hooks hooks;
    hooks.onTorn = [this](const CallState&) { ++torn_; };
    writer_ = std::make_unique<LineWriter>(*conn_, std::move(hooks));
  }
  LineWriter::Result write(std::string_view line, std::optional<LineWriter::TimePoint> deadline = std::nullopt) {
    CallState state;
    return writer_->write(line, state, deadline);
  }

  std::unique_ptr<platform::UnixConn> conn_;
  std::unique_ptr<RawPeer> peer_;
  std::unique_ptr<LineWriter> writer_;
  std::atomic<int> torn_{0};
};

// Senders on many threads, lines from one byte to several times the send
// buffer: each arrives whole, and each sender's lines in its own order.
TEST_F(LineWriterTest, LinesFromManySendersArriveWholeThroughASmallSocket) {
  open(4096);
  constexpr int kSenders = 8, kLinesEach = 40;
  const std::size_t sizes[] = {1, 2, 90, 4095, 4096, 4097, 70000};
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kLinesEach; ++i) {
        const int id = s * 1000 + i;
        const std::size_t size = sizes[static_cast<std::size_t>(s + i) % std::size(sizes)];
        if (write(size == 1 ? std::string("\n") : lineOf(id, size)).outcome != Outcome::kWritten) ++failures;
      }
    });
  }
  std::map<int, int> lastOfSender;  // sender -> last index seen
  int lines = 0;
  while (lines < kSenders * kLinesEach) {
    const std::string line = peer_->ReadLine();
    ++lines;
    if (line.empty()) continue;  // the one-byte lines
    const int id = std::stoi(line);
    ASSERT_EQ(line + "\n", lineOf(id, line.size() + 1)) << "line " << lines << " is cut or mixed";
    auto [at, fresh] = lastOfSender.try_emplace(id / 1000, id % 1000);
    if (!fresh) {
      EXPECT_GT(id % 1000, at->second) << "sender " << id / 1000 << " out of order";
      at->second = id % 1000;
    }
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(writer_->queuedLines(), 0u);
}

// A line that waits behind a blocked one and reaches its deadline leaves the
// queue unwritten; a line that reaches its deadline part-way out tears the
// stream: the owner hears it once, the connection closes, and every later
// line fails.
TEST_F(LineWriterTest, DeadlineAbandonsAWaitingLineAndTearsAPartlyWrittenOne) {
  open(4096);
  const std::string big = lineOf(1, 1 << 20);
  std::thread blocked([&] { EXPECT_EQ(write(big).outcome, Outcome::kWritten); });
  ASSERT_TRUE(peer_->WaitUnread()) << "the big line has begun";
  ASSERT_TRUE(WaitUntil([&] { return writer_->queuedLines() >= 1; }, kLiveness));
  // Queued behind the big line, which the peer does not read yet.
  EXPECT_EQ(write(lineOf(2, 100), std::chrono::steady_clock::now() + 50ms).outcome, Outcome::kAbandoned);
  std::string got;
  while (got.size() < big.size()) got += peer_->ReadLine() + "\n";
  blocked.join();
  EXPECT_EQ(got, big) << "the abandoned line went out after all";
  EXPECT_EQ(write(lineOf(3, 100)).outcome, Outcome::kWritten);
  EXPECT_EQ(peer_->ReadLine() + "\n", lineOf(3, 100));
  EXPECT_EQ(torn_, 0);

  // Part-way out when its deadline passes.
  const auto tornResult = write(big, std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(tornResult.outcome, Outcome::kTorn);
  EXPECT_EQ(torn_, 1);
  EXPECT_TRUE(conn_->closed());
  EXPECT_EQ(write(lineOf(4, 100)).outcome, Outcome::kFailed);
  EXPECT_EQ(torn_, 1);
}

// Deferred lines leave with the next line that carries them, ahead of it
// and in the order deferred, and their tags come back to that sender; a
// line that does not carry them goes alone. An empty carrying line writes
// just them.
TEST_F(LineWriterTest, DeferredLinesLeaveAheadOfTheNextCarryingLine) {
  ASSERT_TRUE(writer_->defer(lineOf(1, 50), 11));
  ASSERT_TRUE(writer_->defer(lineOf(2, 60), 12));
  EXPECT_TRUE(writer_->hasDeferred());
  EXPECT_EQ(write(lineOf(3, 70)).outcome, Outcome::kWritten);  // does not carry
  EXPECT_EQ(peer_->ReadLine() + "\n", lineOf(3, 70));

  CallState state;
  std::vector<std::int64_t> carried;
  EXPECT_EQ(writer_->write(lineOf(4, 80), state, std::nullopt, &carried).outcome, Outcome::kWritten);
  EXPECT_EQ(carried, (std::vector<std::int64_t>{11, 12}));
  EXPECT_FALSE(writer_->hasDeferred());
  for (int id : {1, 2, 4}) EXPECT_EQ(peer_->ReadLine() + "\n", lineOf(id, static_cast<std::size_t>(40 + 10 * id)));

  ASSERT_TRUE(writer_->defer(lineOf(5, 90), 15));
  carried.clear();
  EXPECT_EQ(writer_->write({}, state, std::nullopt, &carried).outcome, Outcome::kWritten);
  EXPECT_EQ(carried, (std::vector<std::int64_t>{15}));
  EXPECT_EQ(peer_->ReadLine() + "\n", lineOf(5, 90));
  carried.clear();
  EXPECT_EQ(writer_->write({}, state, std::nullopt, &carried).outcome, Outcome::kWritten) << "nothing to carry";
  EXPECT_TRUE(carried.empty());
}

// Once the writer refuses (or breaks), nothing more is deferred, and lines
// deferred before it still reach a carrying sender, as failed, so whoever
// counts them learns their end.
TEST_F(LineWriterTest, DeferredLinesFailWithTheWriterThatRefusedThem) {
  ASSERT_TRUE(writer_->defer(lineOf(1, 50), 21));
  const Error refused = Error::New("write: refused for the test");
  writer_->refuse(refused);
  EXPECT_FALSE(writer_->defer(lineOf(2, 50), 22));
  const auto later = write(lineOf(3, 50));
  EXPECT_EQ(later.outcome, Outcome::kFailed);
  EXPECT_EQ(later.err.message(), refused.message());
  CallState state;
  std::vector<std::int64_t> carried;
  const auto flushed = writer_->write({}, state, std::nullopt, &carried);
  EXPECT_EQ(flushed.outcome, Outcome::kFailed);
  EXPECT_EQ(carried, (std::vector<std::int64_t>{21}));
}

}  // namespace
}  // namespace velmor::ipc
