#include "wire/line_base64.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "platform/memory.hpp"
#include "wire/base64.hpp"

namespace velmor::ipc {
namespace {

// The 6-bit value of a Base64 character already known to be one.
unsigned sextet(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') + 52;
  return c == '+' ? 62 : 63;
}

}  // namespace

void LineBase64Decoder::feed(const char* line, std::size_t size) {
  while (pos_ < size) {
    if (!inString_) {
      const auto* quote = static_cast<const char*>(std::memchr(line + pos_, '"', size - pos_));
      if (quote == nullptr) {
        pos_ = size;
        return;
      }
      quote_ = static_cast<std::size_t>(quote - line);
      pos_ = decoded_ = quote_ + 1;
      inString_ = candidate_ = true;
      continue;
    }
    if (escaped_) {
      escaped_ = false;
      ++pos_;
      continue;
    }
    // The string ends at the next quote, unless a backslash comes first.
    const auto* quote = static_cast<const char*>(std::memchr(line + pos_, '"', size - pos_));
    const std::size_t stop = quote != nullptr ? static_cast<std::size_t>(quote - line) : size;
    if (const auto* backslash = static_cast<const char*>(std::memchr(line + pos_, '\\', stop - pos_))) {
      dropString();  // an escape is no Base64
      pos_ = static_cast<std::size_t>(backslash - line) + 1;
      escaped_ = true;
      continue;
    }
    if (candidate_ && stop - (quote_ + 1) >= kMinString) {
      bool decoded = false;
      try {
        decoded = decodeUpTo(line, stop, quote != nullptr);
      } catch (const std::bad_alloc&) {
        // No memory for the bytes: the string is read from the line later,
        // as any other, which reports what it must.
      }
      if (!decoded) dropString();
    }
    if (quote == nullptr) {
      pos_ = size;
      return;
    }
    endString(stop);
    pos_ = stop + 1;
  }
}

bool LineBase64Decoder::decodeUpTo(const char* line, std::size_t end, bool closing) {
  std::size_t chars = end - decoded_;
  // While the string goes on, its last group stays back: padding may end it.
  if (!closing) chars = chars > 4 ? (chars - 1) / 4 * 4 : 0;
  if (chars == 0) return true;
  if (chars % 4 != 0) return false;
  const char* text = line + decoded_;
  std::size_t padding = 0;
  if (closing) padding = text[chars - 1] != '=' ? 0 : text[chars - 2] != '=' ? 1 : 2;
  const std::size_t want = chars / 4 * 3 - padding;
  reserveMore(want);
  // Through a small buffer that stays in cache, so the bytes are written to
  // their block once (growing the vector would zero it first).
  std::uint8_t scratch[kSliceBytes];
  for (std::size_t done = 0; done < chars;) {
    const std::size_t slice = std::min(chars - done, kSliceBytes / 3 * 4);
    // Fewer bytes than its groups of four give means padding inside the
    // text, or a CR or LF, which the decoder skips and a JSON string cannot
    // hold.
    auto got = Base64DecodeInto(std::string_view(text + done, slice), scratch);
    done += slice;
    if (!got || *got != slice / 4 * 3 - (done == chars ? padding : 0)) return false;
    current_.insert(current_.end(), scratch, scratch + *got);
  }
  if (padding > 0) {
    // Canonical: the bits the padding leaves over are zero, so the bytes
    // encode back to this very text.
    const unsigned last = sextet(text[chars - 1 - padding]);
    if ((last & (padding == 2 ? 0x0Fu : 0x03u)) != 0) return false;
  }
  decoded_ += chars;
  return true;
}

void LineBase64Decoder::reserveMore(std::size_t more) {
  const std::size_t need = current_.size() + more;
  if (need <= current_.capacity()) return;
  // A block of its own, advised for huge pages before it is touched: as
  // large as the last string was (strings of a kind tend to come again, and
  // capacity never touched costs no memory), else twice the last block, so
  // the copies add up to less than the final size.
  std::size_t capacity = std::max({need, current_.capacity() * 2, kMinString});
  if (current_.capacity() == 0) capacity = std::max(capacity, lastString_);
  Bytes grown;
  try {
    grown.reserve(capacity);
  } catch (const std::bad_alloc&) {
    // The guess was too much for this system. If even this fails, the
    // string is dropped (see feed).
    grown.reserve(need);
  }
  platform::AdviseHugePages(grown.data(), grown.capacity());
  grown.insert(grown.end(), current_.begin(), current_.end());
  current_.swap(grown);
}

void LineBase64Decoder::endString(std::size_t close) {
  if (candidate_ && decoded_ == close && close - (quote_ + 1) >= kMinString) {
    lastString_ = current_.size();
    done_.push_back(DecodedString{quote_, close, std::move(current_)});
  }
  current_ = Bytes();
  candidate_ = false;
  inString_ = false;
}

void LineBase64Decoder::dropString() {
  candidate_ = false;
  current_ = Bytes();
}

std::vector<DecodedString> LineBase64Decoder::take() {
  std::vector<DecodedString> done = std::move(done_);
  reset();
  return done;
}

void LineBase64Decoder::reset() {
  pos_ = quote_ = decoded_ = 0;
  inString_ = escaped_ = candidate_ = false;
  current_ = Bytes();
  done_.clear();
}

std::optional<LineHead> ParseLineHead(std::string_view line) noexcept {
  LineHead head;
  auto integer = [&](std::string_view key, std::int64_t& out) {
    if (!line.starts_with(key)) return false;
    line.remove_prefix(key.size());
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
    if (ec != std::errc() || end == line.data()) return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    return true;
  };
  if (!integer(R"({"type":)", head.type) || !integer(R"(,"id":)", head.id)) return std::nullopt;
  constexpr std::string_view kMethod = R"(,"method":")";
  if (line.starts_with(kMethod)) {
    line.remove_prefix(kMethod.size());
    // A name with an escape in it is no published method's.
    const std::size_t end = line.find_first_of("\\\"");
    if (end != std::string_view::npos && line[end] == '"') head.method = line.substr(0, end);
  }
  return head;
}

void RestoreDecodedTexts(Value& value, const Value* keep) {
  std::vector<Value*> work{&value};
  while (!work.empty()) {
    Value* v = work.back();
    work.pop_back();
    if (v == keep) continue;
    if (auto* bytes = v->ifBytes()) {
      if (!bytes->has_value()) continue;
      std::string text;
      Base64Append(**bytes, text);
      *v = Value(std::move(text));
    } else if (auto* list = v->ifList(); list != nullptr && list->has_value()) {
      for (Value& item : **list) work.push_back(&item);
    } else if (auto* object = v->ifObject(); object != nullptr && object->has_value()) {
      for (auto& [key, item] : **object) work.push_back(&item);
    }
  }
}

void RestoreDecodedTexts(Vals& vals, const Value* keep) {
  if (!vals) return;
  for (Value& v : *vals) RestoreDecodedTexts(v, keep);
}

}  // namespace velmor::ipc
