// UTF-8 <-> UTF-16 conversion and reusable text buffers, for the reader's
// callbacks.
#ifndef NODUS_PLATFORM_SAX_UTF16_H
#define NODUS_PLATFORM_SAX_UTF16_H

#include <cstddef>
#include <cstring>

#include "platform/crt/alloc.h"
#include "platform/crt/bytes.h"

namespace nodus::sax {

// Converts `n` bytes of UTF-8 into `out`, which has room for `n` units, and
// returns the units written. Malformed sequences become U+FFFD.
std::size_t Utf8ToUtf16(const char* in, std::size_t n, char16_t* out);

// Converts `n` UTF-16 units into `out`, which has room for 3 * n bytes, and
// returns the bytes written. Unpaired surrogates become U+FFFD.
std::size_t Utf16ToUtf8(const char16_t* in, std::size_t n, char* out);

// The units of a NUL-terminated text.
inline std::size_t Utf16Length(const char16_t* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Whether two texts of counted units are the same.
inline bool SameText(const char16_t* a, int aLength, const char16_t* b, int bLength) {
  return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength * sizeof *a) == 0);
}

// A growing buffer of text units that keeps its storage across Clear(), so
// that converting one event after another allocates only while it grows.
template <class Unit>
class UnitBuffer {
 public:
  UnitBuffer() = default;
  // Most of a reader's buffers are never used by a small load: no call for
  // those.
  ~UnitBuffer() {
    if (data_) crt::Free(data_);
  }
  UnitBuffer(const UnitBuffer&) = delete;
  UnitBuffer& operator=(const UnitBuffer&) = delete;

  // Each returns false when memory is short; the buffer is then unchanged.
  bool Append(const Unit* text, std::size_t n) {
    if (!Reserve(n)) return false;
    // Most pieces a parse appends are a few bytes: a line's indentation, a
    // reference's character.
    crt::CopyInto(reinterpret_cast<char*>(data_ + size_), reinterpret_cast<const char*>(text),
                  n * sizeof(Unit));
    size_ += n;
    return true;
  }
  // Appends one terminating NUL that size() does not count.
  bool Terminate() {
    if (!Reserve(1)) return false;
    data_[size_] = 0;
    return true;
  }

  void Clear() { size_ = 0; }
  // Drops the first `n` units; what follows them moves to the front.
  void DropFront(std::size_t n) {
    if (n == 0) return;
    std::memmove(data_, data_ + n, (size_ - n) * sizeof(Unit));
    size_ -= n;
  }
  // Clears the buffer and gives its storage back.
  void Release() {
    crt::Free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  std::size_t size() const { return size_; }
  const Unit* data() const { return data_; }

 protected:
  bool Reserve(std::size_t extra) {
    if (capacity_ - size_ >= extra) return true;
    std::size_t wanted = size_ + extra;
    std::size_t capacity = capacity_ ? capacity_ : 256;
    while (capacity < wanted) capacity *= 2;
    void* grown = crt::Reallocate(data_, capacity * sizeof(Unit));
    if (!grown) return false;
    data_ = static_cast<Unit*>(grown);
    capacity_ = capacity;
    return true;
  }

  Unit* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using Utf8Buffer = UnitBuffer<char>;

class Utf16Buffer : public UnitBuffer<char16_t> {
 public:
  // False when memory is short; the buffer is then unchanged.
  bool AppendUtf8(const char* text, std::size_t n);
};

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_UTF16_H
