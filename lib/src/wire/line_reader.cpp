#include "wire/line_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/memory.hpp"

namespace velmor::ipc {
namespace {

// First buffer size; also the least room offered to one read.
constexpr std::size_t kInitialCapacity = 64 * 1024;
constexpr std::size_t kMinReadRoom = 4 * 1024;
// A buffer grown beyond this shrinks back once it has gone mostly unused
// for a while: kSmallLinesBeforeShrink lines in a row each filling less
// than a quarter of it, or kIdleBeforeShrink without such a line. Keeping it
// while big lines keep coming spares each of them fresh pages, which cost
// more to fault in than the line costs to read.
constexpr std::size_t kShrinkAbove = 4 * 1024 * 1024;
constexpr std::size_t kSmallLinesBeforeShrink = 64;
constexpr auto kIdleBeforeShrink = std::chrono::seconds(5);
// A buffer beyond this is given back as soon as its line has been used.
constexpr std::size_t kKeepAtMost = 256 * 1024 * 1024;

Error tooLong(std::size_t maxLineLength) {
  return Error::New("line too long: more than " + std::to_string(maxLineLength - 1) + " bytes before LF");
}

}  // namespace

LineReader::LineReader(ReadFn read, std::size_t maxLineLength)
    : read_(std::move(read)), maxLineLength_(std::max<std::size_t>(maxLineLength, 1)) {}

LineReader::~LineReader() { std::free(buffer_); }

std::optional<std::string_view> LineReader::next() {
  for (;;) {
    if (auto line = nextBuffered()) return line;
    if (ended_) return std::nullopt;
    std::span<char> room = readSpace();
    if (room.empty()) continue;  // reading stopped; NextBuffered reports it
    auto n = read_(room.data(), room.size());
    if (!n) {
      end(std::move(n.error()));
    } else if (*n == 0) {
      end(Error());
    } else if (*n > room.size()) {
      end(Error::New("read returned more bytes than requested"));
    } else {
      commit(*n);
    }
  }
}

std::optional<std::string_view> LineReader::nextBuffered() {
  const std::size_t pending = end_ - begin_;
  // Search only the bytes that arrived since the last search.
  if (scanned_ < pending) {
    char* const line = buffer_ + begin_;
    const auto* lf = static_cast<const char*>(std::memchr(line + scanned_, '\n', pending - scanned_));
    if (lf != nullptr) {
      std::size_t length = static_cast<std::size_t>(lf - line);
      if (length + 1 > maxLineLength_) return stop(tooLong(maxLineLength_));
      begin_ += length + 1;
      scanned_ = 0;
      noteLine(length);
      finishLine(line, length);
      if (length > 0 && line[length - 1] == '\r') --length;
      return std::string_view(line, length);
    }
    scanned_ = pending;
    // A long line is still coming in: decode its long strings meanwhile.
    if (pending >= LineBase64Decoder::kMinString) {
      if (!gateAsked_) {
        gateAsked_ = true;
        decodeLine_ = !decodeGate_ || decodeGate_(std::string_view(line, pending));
      }
      if (decodeLine_) base64_.feed(line, pending);
    }
  }
  // No LF among the pending bytes. They can no longer fit with an LF once
  // they fill the limit, and at the end of the stream they are the last line.
  if (pending >= maxLineLength_) return stop(tooLong(maxLineLength_));
  if (ended_ && pending > 0) {
    char* const line = buffer_ + begin_;
    begin_ = end_;
    scanned_ = 0;
    noteLine(pending);
    finishLine(line, pending);
    std::size_t length = pending;
    if (line[length - 1] == '\r') --length;
    return std::string_view(line, length);
  }
  return std::nullopt;
}

void LineReader::end(Error error) {
  if (ended_) return;
  error_ = std::move(error);
  ended_ = true;
}

void LineReader::commit(std::size_t bytes) { end_ += std::min(bytes, capacity_ - end_); }

void LineReader::noteLine(std::size_t length) {
  if (capacity_ <= kShrinkAbove) return;
  if (length >= capacity_ / 4) {
    smallLines_ = 0;
    lastBigLine_ = std::chrono::steady_clock::now();
  } else {
    ++smallLines_;
  }
}

void LineReader::finishLine(const char* line, std::size_t length) {
  decoded_.clear();
  gateAsked_ = decodeLine_ = false;
  if (!base64_.active()) return;
  base64_.feed(line, length);
  decoded_ = base64_.take();
}

std::nullopt_t LineReader::stop(Error error) {
  base64_.reset();
  decoded_.clear();
  gateAsked_ = decodeLine_ = false;
  error_ = std::move(error);
  ended_ = true;
  begin_ = end_ = scanned_ = 0;
  return std::nullopt;
}

void LineReader::shrinkToInitial() {
  std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  if (auto* shrunk = static_cast<char*>(std::realloc(buffer_, kInitialCapacity))) {
    buffer_ = shrunk;
    capacity_ = kInitialCapacity;
    smallLines_ = 0;
  }
}

void LineReader::releaseHugeBuffer() {
  if (capacity_ > kKeepAtMost && end_ - begin_ <= kInitialCapacity / 2) shrinkToInitial();
}

std::span<char> LineReader::readSpace() {
  if (ended_) return {};
  // With every byte taken, the next read starts at the front for free:
  // otherwise a big line arriving behind the last one would fill the tail
  // and then be moved to the front, a copy of up to the whole buffer.
  if (begin_ == end_) begin_ = end_ = 0;
  // Give a big buffer back once only a little is pending and big lines have
  // stopped coming, so one large message does not pin its buffer for the
  // connection's life.
  if (capacity_ > kShrinkAbove && end_ - begin_ <= kInitialCapacity / 2 &&
      (smallLines_ >= kSmallLinesBeforeShrink ||
       std::chrono::steady_clock::now() - lastBigLine_ >= kIdleBeforeShrink)) {
    shrinkToInitial();
  }
  if (capacity_ - end_ < kMinReadRoom) {
    // Move the partial line to the front. It is copied at most once before it
    // either completes or makes the buffer grow, so copying stays linear.
    if (begin_ > 0) {
      std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < kMinReadRoom && capacity_ < maxLineLength_) {
      // Doubling, capped at the limit: a line of the maximum length fits in a
      // buffer of exactly maxLineLength_ bytes together with its LF. realloc
      // lets the allocator remap big blocks instead of copying them.
      std::size_t capacity = std::max(capacity_ * 2, kInitialCapacity);
      capacity = std::min(capacity, maxLineLength_);
      auto* grown = static_cast<char*>(std::realloc(buffer_, capacity));
      if (grown == nullptr) {
        stop(Error::New("line buffer: out of memory growing to " + std::to_string(capacity) + " bytes"));
        return {};
      }
      buffer_ = grown;
      capacity_ = capacity;
      platform::AdviseHugePages(buffer_, capacity_);
    }
  }
  // Here end_ < capacity_: the pending bytes are fewer than maxLineLength_.
  return std::span<char>(buffer_ + end_, capacity_ - end_);
}

}  // namespace velmor::ipc
