// Conversion of UTF-16 text into the narrow code pages that node strings use.
#ifndef NODUS_PLATFORM_CRT_CODEPAGE_H
#define NODUS_PLATFORM_CRT_CODEPAGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/crt/bytes.h"

namespace nodus::crt {

// A caller-owned output buffer, reused from one conversion to the next so
// that converting costs no allocation once it has grown to the longest text
// seen. The block comes from crt::Reallocate; FreeNarrowBuffer returns it.
struct NarrowBuffer {
  char* bytes = nullptr;     // `length` bytes followed by a NUL
  std::size_t length = 0;    // bytes the last conversion produced
  std::size_t capacity = 0;  // size of the block behind `bytes`
};

void FreeNarrowBuffer(NarrowBuffer* buffer);

// Each conversion replaces the buffer's content with the narrow form of the
// `count` units (not NUL-terminated) and returns true; it returns false only
// when the buffer cannot grow, leaving it empty but still owning its old
// block. A surrogate pair is one character; a unit or character that the
// code page cannot represent, and a lone surrogate, become one '?'.

// GBK, through a table of all 65,536 units built once (thread-safely) from
// the system's converter.
bool WideToGbk(const char16_t* units, std::size_t count, NarrowBuffer* out);

// The same for `count` bytes of UTF-8, without a UTF-16 form on the way:
// the result is WideToGbk's of the units sax::Utf8ToUtf16 makes of them.
bool Utf8ToGbk(const char* bytes, std::size_t count, NarrowBuffer* out);

// Any other code page, named as iconv knows it (for a locale's code page,
// the nl_langinfo(CODESET) name). ASCII runs are copied directly; the rest
// goes through iconv.
bool WideToCodeset(const char16_t* units, std::size_t count, const char* codeset,
                   NarrowBuffer* out);

// Whether the `count` bytes are all ASCII, which is their own narrow form
// in GBK and in every code page WideToCodeset serves. Names and values are
// mostly a few bytes long: words are read whole, the last one overlapping
// the one before, so a short text costs no loop (nor a call: a load asks
// it of every name and value).
__attribute__((always_inline)) inline bool IsAsciiText(const char* bytes, std::size_t count) {
  if (count >= 8) {
    for (std::size_t at = 0; at + 8 < count; at += 8) {
      if (LoadWord<std::uint64_t>(bytes + at) & 0x8080808080808080ull) return false;
    }
    return !(LoadWord<std::uint64_t>(bytes + count - 8) & 0x8080808080808080ull);
  }
  if (count >= 4) {
    return !((LoadWord<std::uint32_t>(bytes) | LoadWord<std::uint32_t>(bytes + count - 4)) &
             0x80808080u);
  }
  if (count >= 2) {
    return !((LoadWord<std::uint16_t>(bytes) | LoadWord<std::uint16_t>(bytes + count - 2)) &
             0x8080u);
  }
  return count == 0 || static_cast<unsigned char>(bytes[0]) < 0x80;
}

// Grows the buffer to hold `count` bytes and a NUL; false, leaving it empty
// but still owning its old block, when it cannot.
bool ReserveNarrowBuffer(NarrowBuffer* out, std::size_t count);

// Replaces the buffer's content with the `count` bytes as they are when
// they are all ASCII: the narrow form of ASCII text in GBK and in every code
// page WideToCodeset serves. kNotAscii leaves the content undefined (the
// caller converts instead); kNoMemory leaves it empty, as above.
enum class AsciiCopy { kCopied, kNotAscii, kNoMemory };
inline AsciiCopy CopyAsciiToNarrow(const char* bytes, std::size_t count, NarrowBuffer* out) {
  if (count >= out->capacity && !ReserveNarrowBuffer(out, count)) return AsciiCopy::kNoMemory;
  if (!IsAsciiText(bytes, count)) return AsciiCopy::kNotAscii;
  CopyInto(out->bytes, bytes, count);
  out->bytes[count] = '\0';
  out->length = count;
  return AsciiCopy::kCopied;
}

// The GBK character at the start of the `n` bytes: its length (1 or 2) with
// its UTF-16 unit in *unit, or 0 when the bytes start with no character that
// the system's converter decodes and WideToGbk turns back into the same
// bytes, so that text holding it would not read back as it was written.
std::size_t DecodeGbkChar(const char* bytes, std::size_t n, char16_t* unit);

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_CODEPAGE_H
