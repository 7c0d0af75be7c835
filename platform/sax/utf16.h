// UTF-8 <-> UTF-16 conversion and a reusable UTF-16 buffer, for the reader's
// callbacks.
#ifndef NODUS_PLATFORM_SAX_UTF16_H
#define NODUS_PLATFORM_SAX_UTF16_H

#include <cstddef>

namespace nodus::sax {

// Converts `n` bytes of UTF-8 into `out`, which has room for `n` units, and
// returns the units written. Malformed sequences become U+FFFD.
std::size_t Utf8ToUtf16(const char* in, std::size_t n, char16_t* out);

// Converts `n` UTF-16 units into `out`, which has room for 3 * n bytes, and
// returns the bytes written. Unpaired surrogates become U+FFFD.
std::size_t Utf16ToUtf8(const char16_t* in, std::size_t n, char* out);

// A growing buffer of UTF-16 units that keeps its storage across Clear(), so
// that converting one event after another allocates only while it grows.
class Utf16Buffer {
 public:
  Utf16Buffer() = default;
  ~Utf16Buffer();
  Utf16Buffer(const Utf16Buffer&) = delete;
  Utf16Buffer& operator=(const Utf16Buffer&) = delete;

  // Each returns false when memory is short; the buffer is then unchanged.
  bool AppendUtf8(const char* text, std::size_t n);
  bool Append(const char16_t* text, std::size_t n);
  // Appends one terminating NUL that size() does not count.
  bool Terminate();

  void Clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  const char16_t* data() const { return data_; }

 private:
  bool Reserve(std::size_t extra);

  char16_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_UTF16_H
