// Connection recordings: the file holds every line both ways as it crossed
// the socket (checked against what a raw peer on the other end sent and
// read), long lines by their size and first bytes, and a recording that
// cannot be opened or written is told without hurting the connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.hpp"
#include "connection/recorder.hpp"
#include "platform/platform.hpp"
#include "raw_peer.hpp"
#include "velmor/ipc/base64.hpp"
#include "velmor/ipc/child.hpp"
#include "velmor/ipc/json.hpp"
#include "velmor/ipc/parent.hpp"

namespace velmor::ipc {
namespace {

using namespace std::chrono_literals;

// The demo's parent endpoint.
struct ParentApi {
  std::tuple<std::int64_t, Error> Div(std::int64_t a, std::int64_t b) {
    if (b == 0) return {0, Error::New("zero division")};
    return {a / b, Error()};
  }
};
VELMOR_IPC_ENDPOINT(ParentApi, Div)

// One record of the file, read back with the public JSON reader.
struct Record {
  std::string dir;
  std::string bytes;  // the line, or its first bytes when truncated
  std::size_t size = 0;
  bool truncated = false;
};

std::string fieldBytes(const Value::Object& object, const std::string& key) {
  if (auto found = object.find(key); found != object.end() && found->second.ifText()) return *found->second.ifText();
  auto encoded = object.find(key + "Base64");
  if (encoded == object.end() || !encoded->second.ifText()) {
    ADD_FAILURE() << "record lacks " << key;
    return {};
  }
  auto bytes = Base64Decode(*encoded->second.ifText());
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The header's side and the records, in file order.
std::pair<std::string, std::vector<Record>> ReadRecords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::vector<Record> records;
  std::string side;
  double lastT = 0;
  for (bool first = true; std::getline(in, text); first = false) {
    auto parsed = ParseJson(text);
    EXPECT_TRUE(parsed) << text.substr(0, 200);
    if (!parsed || !parsed->ifObject() || !parsed->ifObject()->has_value()) continue;
    const Value::Object& object = **parsed->ifObject();
    if (first) {
      EXPECT_EQ(ToJson(object.at("recording")).value_or(""), "\"velmor-ipc\"");
      EXPECT_EQ(ToJson(object.at("version")).value_or(""), "1");
      side = *object.at("side").ifText();
      continue;
    }
    Record record;
    record.dir = *object.at("dir").ifText();
    const double t = *object.at("t").ifDouble();
    EXPECT_GE(t, lastT) << "times go forward in file order";
    lastT = t;
    if (object.contains("truncated")) {
      record.truncated = true;
      record.bytes = fieldBytes(object, "prefix");
      record.size = static_cast<std::size_t>(*object.at("bytes").ifDouble());
    } else {
      record.bytes = fieldBytes(object, "line");
      record.size = record.bytes.size();
    }
    records.push_back(std::move(record));
  }
  return {side, records};
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "velmor_recording_" + std::to_string(::getpid()) + "_" + name;
}

// Checks that `records` of direction `dir` are exactly `lines`, in order.
void ExpectSameLines(const std::vector<Record>& records, const std::string& dir,
                     const std::vector<std::string>& lines) {
  std::vector<const Record*> mine;
  for (const Record& record : records) {
    if (record.dir == dir) mine.push_back(&record);
  }
  ASSERT_EQ(mine.size(), lines.size()) << "records \"" << dir << "\"";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Record& record = *mine[i];
    EXPECT_EQ(record.size, lines[i].size()) << dir << " line " << i;
    if (lines[i].size() <= Recorder::kWholeLineBytes) {
      EXPECT_FALSE(record.truncated) << dir << " line " << i;
      EXPECT_EQ(record.bytes, lines[i]) << dir << " line " << i;
    } else {
      EXPECT_TRUE(record.truncated) << dir << " line " << i;
      EXPECT_LE(record.bytes.size(), Recorder::kPrefixBytes);
      EXPECT_GE(record.bytes.size(), Recorder::kPrefixBytes - 3);
      EXPECT_EQ(record.bytes, lines[i].substr(0, record.bytes.size())) << dir << " line " << i;
    }
  }
}

class RecordingTest : public ::testing::Test {
 protected:
  void Connect(const std::string& path, TraceHook hook = nullptr) {
    auto pair = platform::SocketPair();
    ASSERT_TRUE(pair) << pair.error().message();
    core_ = std::make_unique<Connection>(mapTypeNames(&api_), "/unused.sock", Context());
    core_->setTrace(std::move(hook));
    auto recorder = Recorder::Open(path, "parent");
    ASSERT_TRUE(recorder) << recorder.error().message();
    core_->setRecorder(std::move(*recorder));
    core_->attachConn(std::make_unique<platform::UnixConn>(std::move(pair->first)));
    peer_ = std::make_unique<RawPeer>(std::move(pair->second));
  }
  void TearDown() override {
    if (core_) core_->closeConn();
    core_.reset();
  }

  // The peer's side of the exchange, kept as it went.
  void PeerSends(const std::string& line) {
    sent_.push_back(line);
    peer_->WriteLine(line);
  }
  std::string PeerReads() {
    std::string line = peer_->ReadAnyLine();
    read_.push_back(line);
    return line;
  }

  ParentApi api_;
  std::unique_ptr<Connection> core_;
  std::unique_ptr<RawPeer> peer_;
  std::vector<std::string> sent_;
  std::vector<std::string> read_;
};

// The demo's exchange (Div and XorData called, Div called back), answers
// the core defers and sends together, a line over the bound each way, a
// call line written in pieces and a line that is not UTF-8.
TEST_F(RecordingTest, RecordsEveryLineAsTheRawPeerSawIt) {
  const std::string path = TempPath("exchange.jsonl");
  Connect(path);

  auto div = std::async(std::launch::async, [&] { return core_->Call("TsIpcApi.Div", 10, 2); });
  EXPECT_EQ(PeerReads(), R"({"type":1,"id":0,"method":"TsIpcApi.Div","args":[10,2],"result":null,"error":""})");
  PeerSends(R"({"type":1,"id":0,"method":"ParentApi.Div","args":[12,3],"result":null,"error":""})");
  EXPECT_EQ(PeerReads(), R"({"type":2,"id":0,"method":"","args":null,"result":[4],"error":""})");
  PeerSends(R"({"type":2,"id":0,"method":"","args":null,"result":[5],"error":""})");
  ASSERT_TRUE(div.get());

  auto xorData =
      std::async(std::launch::async, [&] { return core_->Call("TsIpcApi.XorData", Bytes(10, 0xAA), Bytes(10, 0xF0)); });
  PeerReads();
  PeerSends(R"({"type":2,"id":1,"method":"","args":null,"result":["WlpaWlpaWlpaWg=="],"error":""})");
  ASSERT_TRUE(xorData.get());

  // Several calls in one write: the core may keep short answers back and
  // send them with the next one; each is recorded once, in wire order.
  std::string burst;
  for (int i = 1; i <= 8; ++i) {
    const std::string line = R"({"type":1,"id":)" + std::to_string(i) + R"(,"method":"ParentApi.Div","args":[)" +
                             std::to_string(i * 10) + R"(,0],"result":null,"error":""})";
    sent_.push_back(line);
    burst += line + "\n";
  }
  ASSERT_FALSE(peer_->SendRaw(burst));
  for (int i = 1; i <= 8; ++i) PeerReads();

  // Over the bound each way; the outgoing one goes out in pieces.
  PeerSends(R"({"type":1,"id":9,"method":"ParentApi.Div","args":[")" + std::string(100 * 1024, 'x') +
            R"(",1],"result":null,"error":""})");
  PeerReads();
  const std::size_t big = 13 * 1024 * 1024;
  auto pieced = std::async(std::launch::async,
                           [&] { return core_->Call("TsIpcApi.XorData", Bytes(big, 0x01), Bytes(big, 0x02)); });
  ASSERT_GT(PeerReads().size(), 2 * big);
  // Not UTF-8 inside a text: kept byte for byte all the same.
  PeerSends("{\"type\":2,\"id\":2,\"method\":\"\",\"args\":null,\"result\":[\"\xff\xfe\"],\"error\":\"\"}");
  ASSERT_TRUE(pieced.get());
  // A long Base64 text, which the reader decodes as the line comes in: the
  // recording still has the text as it came.
  auto longText = std::async(std::launch::async, [&] { return core_->Call("TsIpcApi.Long"); });
  PeerReads();
  PeerSends(R"({"type":2,"id":3,"method":"","args":null,"result":[")" + std::string(400 * 1024, 'Q') +
            R"("],"error":""})");
  ASSERT_TRUE(longText.get());

  core_->closeConn();  // the recording is whole from here on
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "what a private socket carried stays private";
  auto [side, records] = ReadRecords(path);
  EXPECT_EQ(side, "parent");
  ExpectSameLines(records, "out", read_);
  ExpectSameLines(records, "in", sent_);
}

TEST_F(RecordingTest, AFailedWriteStopsTheRecordingOnceAndTheConnectionGoesOn) {
  // Shared with the hook, which the core may call until it is destroyed
  // (closing the connection can raise errors of its own).
  struct Seen {
    std::mutex mu;
    std::vector<std::string> recordingErrors;
  };
  auto seen = std::make_shared<Seen>();
  Connect("/dev/full", [seen](const TraceEvent& event) {
    if (event.kind != TraceEvent::Kind::kInternalError || !event.error.message().starts_with("recording ")) return;
    std::lock_guard lock(seen->mu);
    seen->recordingErrors.push_back(event.error.message());
  });
  auto callOnce = [&] {
    auto div = std::async(std::launch::async, [&] { return core_->Call("TsIpcApi.Div", 10, 2); });
    auto msg = peer_->ReadMessage();
    ASSERT_TRUE(msg);
    peer_->WriteLine(R"({"type":2,"id":)" + std::to_string(msg->Id) +
                     R"(,"method":"","args":null,"result":[5],"error":""})");
    auto result = div.get();
    ASSERT_TRUE(result) << result.error().message();
  };
  callOnce();
  // The recording's thread meets the full device within kFlushEvery.
  const auto until = std::chrono::steady_clock::now() + kLiveness;
  for (;;) {
    {
      std::lock_guard lock(seen->mu);
      if (!seen->recordingErrors.empty() || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  callOnce();  // the connection goes on, unrecorded
  EXPECT_FALSE(core_->takeInternalError()) << "a recording's failure does not stop Wait";
  core_->closeConn();
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->recordingErrors.size(), 1u);
  EXPECT_EQ(seen->recordingErrors[0], "recording /dev/full stopped: write: No space left on device");
}

// A file that takes bytes slower than lines come holds the lines back once
// the buffer is full, instead of growing without bound or losing any.
TEST(RecordingBuffer, ASlowFileHoldsLinesBackAndLosesNone) {
  const std::string path = TempPath("slow.fifo");
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int readEnd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(readEnd, 0);
  auto recorder = Recorder::Open(path, "parent");
  ASSERT_TRUE(recorder) << recorder.error().message();

  constexpr std::size_t kLine = 1024;
  constexpr std::size_t kLines = 40 * 1024;  // 40 MiB: far more than the buffer and the pipe hold
  std::atomic<std::size_t> told{0};
  std::thread lines([&] {
    for (std::size_t i = 0; i < kLines; ++i) {
      std::string line = std::to_string(i);
      line.resize(kLine, 'x');
      (*recorder)->incoming(line);
      told.fetch_add(1);
    }
  });
  // Nobody reads yet: the lines stop coming once the buffer is full.
  for (std::size_t seen = 0;;) {
    std::this_thread::sleep_for(200ms);
    const std::size_t now = told.load();
    if (now == seen && now > 0) break;
    seen = now;
  }
  EXPECT_LT(told.load(), kLines);
  // What the lines can fill: the buffer, the batch the writing thread took
  // from it before the pipe filled (all that was waiting then: how much
  // depends on when that thread ran, up to a full buffer) and the pipe.
#if defined(F_GETPIPE_SZ)
  const auto pipeBytes = static_cast<std::size_t>(std::max(::fcntl(readEnd, F_GETPIPE_SZ), 0));
#else
  const std::size_t pipeBytes = 64 * 1024;
#endif
  EXPECT_LE(told.load() * kLine, 2 * (Recorder::kMaxPendingBytes + 2 * kLine) + pipeBytes);

  std::string text;
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buffer[65536];
    pollfd p{readEnd, POLLIN, 0};
    for (;;) {
      const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 && done.load()) {
        return;
      } else {
        (void)::poll(&p, 1, 10);
      }
    }
  });
  lines.join();
  recorder->reset();  // writes the rest and closes the file
  done = true;
  drain.join();
  ::close(readEnd);
  ::unlink(path.c_str());

  std::size_t count = 0;
  bool inOrder = true;
  for (std::size_t at = text.find('\n') + 1; at < text.size(); ++count) {
    const std::size_t end = text.find('\n', at);
    const std::string record = text.substr(at, end - at);
    inOrder = inOrder && record.find("\"line\":\"" + std::to_string(count) + "x") != std::string::npos;
    at = end + 1;
  }
  EXPECT_EQ(count, kLines);
  EXPECT_TRUE(inOrder);
}

TEST(RecordingOpen, AFileThatCannotBeCreatedFailsStartAndNewChildNamingIt) {
  const std::string bad = TempPath("no/such/dir/rec.jsonl");
  const std::string want = "open recording " + bad + ": No such file or directory";

  Command cmd = MakeCommand(VELMOR_TEST_CHILD);
  auto parent = NewParentWithOptions(ParentOptions{.recording = bad}, cmd);
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ((*parent)->Start().message(), want);
  EXPECT_EQ((*parent)->Pid(), 0) << "no child is started";

  const std::vector<std::string> args{"child", "--ipc-socket", TempPath("nobody.sock")};
  auto child = NewChildWithOptions(ChildOptions{.recording = bad}, std::span<const std::string>(args));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), want);
}

// The child side records too, naming itself, with directions as it sees
// them.
TEST(RecordingChild, TheChildSideRecordsItsLines) {
  const std::string socketPath = TempPath("child.sock");
  const std::string path = TempPath("child.jsonl");
  auto listener = platform::UnixListener::listen(socketPath);
  ASSERT_TRUE(listener) << listener.error().message();
  ParentApi api;
  const std::vector<std::string> args{"child", "--ipc-socket", socketPath};
  auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
  auto child = NewChildWithOptions(ChildOptions{.handleSigint = false, .recording = path},
                                   std::span<const std::string>(args), &api);
  ASSERT_TRUE(child) << child.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn) << conn.error().message();
  RawPeer peer{platform::UnixConn(std::move(*conn))};
  const std::string call = R"({"type":1,"id":7,"method":"ParentApi.Div","args":[9,0],"result":null,"error":""})";
  peer.WriteLine(call);
  const std::string answer = peer.ReadAnyLine();
  EXPECT_EQ(answer, R"({"type":2,"id":7,"method":"","args":null,"result":[0],"error":"zero division"})");
  peer.Close();
  EXPECT_FALSE((*child)->Wait());
  auto [side, records] = ReadRecords(path);
  EXPECT_EQ(side, "child");
  ExpectSameLines(records, "in", {call});
  ExpectSameLines(records, "out", {answer});
  listener->close();
}

}  // namespace
}  // namespace velmor::ipc
