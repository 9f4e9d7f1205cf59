// Splits a byte stream into LF-terminated lines.
//
// Internal to the library. One LineReader belongs to one reading thread.
// Bytes are searched for LF once only, however many reads a line takes, and
// the buffer grows geometrically up to the line limit, so a line of n bytes
// costs O(n) time and about n bytes of memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "velmor/ipc/error.hpp"
#include "wire/codec.hpp"
#include "wire/line_base64.hpp"

namespace velmor::ipc {

class LineReader {
 public:
  // Reads up to `capacity` bytes into `buffer`; 0 means end of stream.
  using ReadFn = std::function<std::expected<std::size_t, Error>(char* buffer, std::size_t capacity)>;

  explicit LineReader(ReadFn read, std::size_t maxLineLength = kMaxMessageLength);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its LF and without a CR right before the LF. When
  // the stream ends (end of stream or read error), the bytes after the last
  // LF, if any, come as one last line (a trailing CR removed). Returns
  // nullopt once reading has ended; `error()` then tells why. The view stays
  // valid until the next call.
  std::optional<std::string_view> next();

  // The same, for a caller that does its own reading: nextBuffered() gives
  // the next line from the bytes already there (nullopt when it needs more,
  // or when reading has ended: see finished()); readSpace() gives room for
  // the next read (empty once reading has ended, say by a line over the
  // limit), commit() takes the bytes read into it, and end() records the end
  // of the stream (error absent for a plain end), after which the bytes
  // after the last LF come out of nextBuffered() as one last line.
  std::optional<std::string_view> nextBuffered();
  std::span<char> readSpace();
  void commit(std::size_t bytes);
  void end(Error error);
  // Asked once per long line, when it is about to be followed (the first
  // LineBase64Decoder::kMinString bytes are in), whether its long strings
  // are worth decoding as they come in; without a gate they always are.
  using DecodeGate = std::function<bool(std::string_view lineHead)>;
  void setDecodeGate(DecodeGate gate) { decodeGate_ = std::move(gate); }

  // The long Base64 strings of the line NextBuffered gave last, decoded as
  // it came in (see LineBase64Decoder); empty for a line that came at once.
  // Taken once.
  std::vector<DecodedString> takeDecodedStrings() { return std::move(decoded_); }
  // Gives a very large buffer back once the line it held has been used
  // (the view NextBuffered gave is then invalid): keeping a buffer of
  // hundreds of MiB for the next such line would double what a process
  // holds for it. Smaller big buffers stay for reuse (see ReadSpace).
  void releaseHugeBuffer();

  // Reading has ended and every line has been taken.
  bool finished() const noexcept { return ended_ && begin_ == end_; }
  // Bytes are buffered after the lines taken so far (more of the stream is
  // already here).
  bool hasPending() const noexcept { return end_ > begin_; }

  // Why reading ended: absent for a plain end of stream; the read error, or
  // the too-long error for a line that does not fit `maxLineLength` bytes
  // together with its LF.
  const Error& error() const noexcept { return error_; }

 private:
  // Notes how much of a big buffer a consumed line used (shrink policy).
  void noteLine(std::size_t length);
  // Moves what is pending to the front and shrinks the buffer to its first
  // size (when the pending bytes fit there).
  void shrinkToInitial();
  // The line at begin_ is complete with `length` bytes: its decoded strings
  // become decoded_.
  void finishLine(const char* line, std::size_t length);
  // Ends reading with `error`, dropping whatever is buffered.
  std::nullopt_t stop(Error error);

  ReadFn read_;
  std::size_t maxLineLength_;
  char* buffer_ = nullptr;  // grown with realloc, which can avoid copying big blocks
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // start of unconsumed bytes
  std::size_t end_ = 0;      // end of buffered bytes
  std::size_t scanned_ = 0;  // bytes after begin_ already searched for LF
  bool ended_ = false;
  // Since the last line that used a big buffer well: lines consumed, and
  // when it was.
  std::size_t smallLines_ = 0;
  std::chrono::steady_clock::time_point lastBigLine_;
  Error error_;
  LineBase64Decoder base64_;
  DecodeGate decodeGate_;
  bool gateAsked_ = false;  // for the line at begin_
  bool decodeLine_ = false;
  std::vector<DecodedString> decoded_;
};

}  // namespace velmor::ipc
