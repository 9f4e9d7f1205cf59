#include "connection/recorder.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "wire/base64.hpp"
#include "wire/codec.hpp"

namespace velmor::ipc {
namespace {

// A record in the buffer: its head, then `kept` bytes of the line.
struct RecordHead {
  std::int64_t nanos;  // since the recording began
  std::uint64_t size;  // the line's bytes on the wire, LF not counted
  std::uint32_t kept;
  std::uint8_t dir;
};

// The first `most` bytes of `line`, not ending inside a UTF-8 sequence
// when the line is text.
std::string_view prefixOf(std::string_view line, std::size_t most) {
  if (line.size() <= most) return line;
  std::size_t cut = most;
  for (std::size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  if (!IsUtf8(line.substr(0, cut))) cut = most;
  return line.substr(0, cut);
}

// `"key":"text"` for text, `"keyBase64":"..."` for other bytes.
void appendBytes(std::string& out, std::string_view key, std::string_view bytes) {
  out.push_back('"');
  out.append(key);
  if (IsUtf8(bytes)) {
    out.append("\":");
    AppendJsonString(bytes, out);
    return;
  }
  out.append("Base64\":\"");
  const std::size_t at = out.size();
  out.resize(at + Base64EncodedSize(bytes.size()));
  Base64EncodeInto({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, out.data() + at);
  out.push_back('"');
}

// The buffer's records as JSON lines.
void format(std::string_view records, std::string& out) {
  while (records.size() >= sizeof(RecordHead)) {
    RecordHead head;
    std::memcpy(&head, records.data(), sizeof head);
    const std::string_view kept = records.substr(sizeof head, head.kept);
    records.remove_prefix(sizeof head + head.kept);
    // {"t":S.NNNNNNNNN,"dir":"in",
    std::array<char, 24> digits{};
    out.append("{\"t\":");
    char* end = std::to_chars(digits.data(), digits.data() + digits.size(), head.nanos / 1000000000).ptr;
    out.append(digits.data(), static_cast<std::size_t>(end - digits.data())).push_back('.');
    std::int64_t fraction = head.nanos % 1000000000;
    char nine[9];
    for (int i = 8; i >= 0; --i, fraction /= 10) nine[i] = static_cast<char>('0' + fraction % 10);
    out.append(nine, sizeof nine);
    out.append(head.dir == 0 ? ",\"dir\":\"in\"," : ",\"dir\":\"out\",");
    if (head.size == head.kept) {
      appendBytes(out, "line", kept);
    } else {
      out.append("\"bytes\":").append(std::to_string(head.size)).push_back(',');
      appendBytes(out, "prefix", kept);
      out.append(",\"truncated\":true");
    }
    out.append("}\n");
  }
}

std::string headerLine(std::string_view side) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 64> started{};
  std::snprintf(started.data(), started.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros));
  std::string line = "{\"recording\":\"velmor-ipc\",\"version\":" + std::to_string(Recorder::kVersion) +
                     ",\"side\":\"" + std::string(side) + "\",\"pid\":" + std::to_string(::getpid()) +
                     ",\"started\":\"" + started.data() + "\"}\n";
  return line;
}

}  // namespace

std::expected<std::unique_ptr<Recorder>, Error> Recorder::Open(const std::string& path, std::string_view side) {
  auto file = platform::CreateFile(path);
  if (!file) return std::unexpected(platform::PosixError("open recording " + path, file.error().errnoValue()));
  return std::unique_ptr<Recorder>(new Recorder(std::move(*file), path, headerLine(side)));
}

Recorder::Recorder(platform::Fd file, std::string path, std::string header)
    : file_(std::move(file)), path_(std::move(path)), header_(std::move(header)) {
  thread_ = std::thread([this] { writingThread(); });
}

Recorder::~Recorder() {
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  wake_.notifyAll();
  thread_.join();
}

void Recorder::appendLocked(Dir dir, std::string_view kept, std::size_t size) {
  const RecordHead head{(std::chrono::steady_clock::now() - start_).count(), size,
                        static_cast<std::uint32_t>(kept.size()), static_cast<std::uint8_t>(dir)};
  const std::size_t at = pending_.size();
  if (at == 0) wake_.notifyOne();
  pending_.append(reinterpret_cast<const char*>(&head), sizeof head).append(kept);
  if (pending_.size() >= kChunkBytes && pending_.size() - (sizeof head + kept.size()) < kChunkBytes) {
    wake_.notifyOne();
  }
}

void Recorder::appendLine(Dir dir, std::string_view line) {
  appendLocked(dir, line.size() <= kWholeLineBytes ? line : prefixOf(line, kPrefixBytes), line.size());
}

void Recorder::appendLines(std::string_view text) {
  // Whole lines, each ending in LF (one without it, which only a raw test
  // write makes, counts as a line too).
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    appendLine(Dir::kOut, text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
}

void Recorder::incoming(std::string_view line) {
  MutexLock lock(mu_);
  // A full buffer waits for the writing thread: the recording is bounded
  // in memory, whatever the disk's pace.
  while (pending_.size() >= kMaxPendingBytes && !failed_) room_.wait(lock);
  if (failed_ || closing_) return;
  appendLine(Dir::kIn, line);
}

void Recorder::wrote(std::string_view carried, std::string_view bytes, bool continued, bool more) {
  MutexLock lock(mu_);
  while (pending_.size() >= kMaxPendingBytes && !failed_) room_.wait(lock);
  if (failed_ || closing_) return;
  appendLines(carried);
  if (!continued && !more) {
    appendLines(bytes);
    return;
  }
  if (!continued) {
    piecedBytes_ = 0;
    piecedPrefix_.assign(prefixOf(bytes, kPrefixBytes));
  }
  piecedBytes_ += bytes.size();
  if (more) return;
  const std::size_t size = piecedBytes_ - (bytes.ends_with('\n') ? 1 : 0);
  appendLocked(Dir::kOut, std::string_view(piecedPrefix_).substr(0, std::min(piecedPrefix_.size(), size)), size);
  piecedPrefix_.clear();
}

void Recorder::flush() {
  MutexLock lock(mu_);
  if (failed_) return;
  const std::uint64_t target = taken_ + (pending_.empty() ? 0 : 1);
  flushWanted_ = true;
  wake_.notifyAll();
  while (written_ < target && !failed_) room_.wait(lock);
}

void Recorder::writingThread() {
  bool headerWritten = false;
  std::string records;
  std::string text;
  for (;;) {
    {
      MutexLock lock(mu_);
      auto due = std::chrono::steady_clock::now() + kFlushEvery;
      // Asleep while nothing is buffered (the first line wakes it); then
      // until the chunk is full, a flush or the end is wanted, or the line
      // has waited kFlushEvery.
      while (!closing_ && !flushWanted_ && pending_.size() < kChunkBytes) {
        if (pending_.empty()) {
          wake_.wait(lock);
          due = std::chrono::steady_clock::now() + kFlushEvery;
        } else if (!wake_.waitUntil(lock, due)) {
          break;
        }
      }
      flushWanted_ = false;
      if (pending_.empty() && (!closing_ || headerWritten)) {
        if (closing_) return;
        continue;
      }
      records.swap(pending_);
      ++taken_;
    }
    room_.notifyAll();
    // The header goes out with the first chunk (or alone at the end), so a
    // file that takes no bytes fails on this thread, which tells onFailure.
    text.assign(headerWritten ? std::string_view() : std::string_view(header_));
    headerWritten = true;
    format(records, text);
    records.clear();
    Error err = platform::WriteFully(file_.get(), text);
    bool failedNow = false;
    {
      MutexLock lock(mu_);
      ++written_;
      if (err && !failed_) {
        failed_ = failedNow = true;
        pending_.clear();
        written_ = taken_;
      }
    }
    room_.notifyAll();
    if (failedNow && onFailure_) {
      try {
        onFailure_(Error::Wrap("recording " + path_ + " stopped", std::move(err)));
      } catch (...) {}
    }
    // Chunks of a burst are not kept at their largest size for good.
    if (records.capacity() > 4 * kChunkBytes) std::string().swap(records);
    if (text.capacity() > 8 * kChunkBytes) std::string().swap(text);
  }
}

}  // namespace velmor::ipc
