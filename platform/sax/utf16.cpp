// UTF-8 <-> UTF-16 conversion with an ASCII fast path.
#include "platform/sax/utf16.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/crt/alloc.h"
#include "platform/crt/utf8.h"

namespace nodus::sax {
namespace {

// Takes three bytes in UTF-8, so a lone surrogate replaced by it still fits the 3 * n bytes the
// caller provides.
constexpr char16_t kReplacement = 0xFFFD;

}  // namespace

// The output never needs more units than there are input bytes: one to three bytes give one unit,
// four bytes give a surrogate pair.
std::size_t Utf8ToUtf16(const char* in, std::size_t n, char16_t* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  const unsigned char* end = p + n;
  char16_t* o = out;
  while (p < end) {
    // Markup and most configuration text are ASCII: sixteen bytes at a time,
    // then byte by byte.
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Each step stores sixteen units, which fit because at least as many units of room remain as
    // input bytes.
    while (end - p >= 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // A single non-ASCII byte leaves the whole block to the steps below; the outer loop tries
      // blocks again after that character.
      if (_mm_movemask_epi8(bytes)) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(bytes, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(bytes, zero));
      p += 16;
      o += 16;
    }
#endif
    while (p < end && *p < 0x80) *o++ = static_cast<char16_t>(*p++);
    if (p == end) break;
    crt::Utf8Char c = crt::DecodeUtf8NonAscii(p, static_cast<std::size_t>(end - p));
    p += c.length;
    if (c.codePoint >= 0x10000) {
      // U+1F600 leaves 0xF600 here, whose upper bits give 0xD83D and lower ten bits 0xDE00.
      char32_t cp = c.codePoint - 0x10000;
      *o++ = static_cast<char16_t>(0xD800 | (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(c.codePoint);
    }
  }
  return static_cast<std::size_t>(o - out);
}

std::size_t Utf16ToUtf8(const char16_t* in, std::size_t n, char* out) {
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned cp = in[i];
    // A high surrogate in the last unit counts as unpaired, so a pair split between two calls
    // becomes two U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      *o++ = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
      *o++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
      *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *o++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
      *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
      *o++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
  }
  return static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out));
}

bool Utf16Buffer::AppendUtf8(const char* text, std::size_t n) {
  // Reserving comes first because it may move data_. One unit per byte is the worst case; size_
  // then grows only by the units written.
  if (!Reserve(n)) return false;
  size_ += Utf8ToUtf16(text, n, data_ + size_);
  return true;
}

}  // namespace nodus::sax
