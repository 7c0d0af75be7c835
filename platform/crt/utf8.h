// Decoding one UTF-8 character, the one rule for every conversion out of
// UTF-8: to UTF-16 for the reader's handlers, to GBK for node strings.
#ifndef NODUS_PLATFORM_CRT_UTF8_H
#define NODUS_PLATFORM_CRT_UTF8_H

#include <cstddef>

namespace nodus::crt {

constexpr char32_t kUtf8Replacement = 0xFFFD;

// A character and the bytes it took.
struct Utf8Char {
  char32_t codePoint;
  std::size_t length;
};

// The character that starts at `p`, a byte of 0x80 or more, with `left`
// bytes from `p` on. A malformed sequence is U+FFFD: the whole sequence when
// its lead and continuation bytes are all there but it encodes an overlong
// form, a surrogate or a point beyond U+10FFFF; otherwise its lead byte.
inline Utf8Char DecodeUtf8NonAscii(const unsigned char* p, std::size_t left) {
  auto continuation = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
  unsigned c = *p;
  if (c >= 0xC2 && c < 0xE0 && left >= 2 && continuation(p[1])) {
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c >= 0xE0 && c < 0xF0 && left >= 3 && continuation(p[1]) && continuation(p[2])) {
    char32_t cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    bool valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    return {valid ? cp : kUtf8Replacement, 3};
  }
  if (c >= 0xF0 && c < 0xF5 && left >= 4 && continuation(p[1]) && continuation(p[2]) &&
      continuation(p[3])) {
    char32_t cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return {cp >= 0x10000 && cp <= 0x10FFFF ? cp : kUtf8Replacement, 4};
  }
  return {kUtf8Replacement, 1};
}

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_UTF8_H
