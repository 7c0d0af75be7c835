// UTF-16 to narrow code pages: a table for GBK, iconv for the rest.
#include "platform/crt/codepage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/crt/alloc.h"
#include "platform/crt/forkguard.h"
#include "platform/crt/kept.h"
#include "platform/crt/utf8.h"

namespace nodus::crt {
namespace {

// The byte order of char16_t in memory, as iconv names the encoding.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char* kNativeUtf16 = "UTF-16BE";
#else
constexpr const char* kNativeUtf16 = "UTF-16LE";
#endif

constexpr char kReplacement = '?';
// A buffer's first block: small texts (names, short values) fit it at once.
constexpr std::size_t kMinCapacity = 64;
// Code page names are short identifiers; a longer one is opened per call
// instead of being kept in the per-thread converter.
constexpr std::size_t kMaxCachedCodesetName = 64;
// Set in the high bits of any of four packed UTF-16 units outside ASCII.
constexpr std::uint64_t kNonAsciiMask = 0xFF80FF80FF80FF80ull;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Grows the block to hold at least `needed` bytes, keeping its content.
bool Reserve(NarrowBuffer* out, std::size_t needed) {
  if (needed <= out->capacity) return true;
  std::size_t capacity = out->capacity < kMinCapacity ? kMinCapacity : out->capacity;
  while (capacity < needed) {
    if (capacity > SIZE_MAX / 2) {
      capacity = needed;
      break;
    }
    capacity *= 2;
  }
  void* block = Reallocate(out->bytes, capacity);
  if (!block) return false;
  out->bytes = static_cast<char*>(block);
  out->capacity = capacity;
  return true;
}

bool Fail(NarrowBuffer* out) {
  out->length = 0;
  if (out->bytes) out->bytes[0] = '\0';
  return false;
}

// GBK form of every UTF-16 unit: below 0x100 a single byte, otherwise the
// lead byte (always 0x81 or above) in the high half and the trail byte in
// the low half. Surrogates and units GBK lacks hold the replacement.
std::uint16_t g_gbkTable[0x10000];
std::once_flag g_gbkTableOnce;
// Set once the table is complete: call_once costs a thread-local lookup and
// a library call, more than converting a short name.
std::atomic<bool> g_gbkTableReady{false};

void BuildGbkTable() {
  for (unsigned unit = 0; unit < 0x80; ++unit) g_gbkTable[unit] = static_cast<std::uint16_t>(unit);
  for (unsigned unit = 0x80; unit < 0x10000; ++unit) g_gbkTable[unit] = kReplacement;
  iconv_t cd = iconv_open("GBK", kNativeUtf16);
  // Without the system's GBK converter every non-ASCII unit stays '?'.
  if (cd == reinterpret_cast<iconv_t>(-1)) return;
  for (unsigned unit = 0x80; unit < 0x10000; ++unit) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    char16_t source = static_cast<char16_t>(unit);
    unsigned char target[8];
    char* in = reinterpret_cast<char*>(&source);
    std::size_t inLeft = sizeof source;
    char* outp = reinterpret_cast<char*>(target);
    std::size_t outLeft = sizeof target;
    if (iconv(cd, &in, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1)) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    std::size_t produced = sizeof target - outLeft;
    if (produced == 1) {
      g_gbkTable[unit] = target[0];
    } else if (produced == 2) {
      g_gbkTable[unit] = static_cast<std::uint16_t>(target[0] << 8 | target[1]);
    }
  }
  iconv_close(cd);
}

const std::uint16_t* GbkTable() {
  if (!g_gbkTableReady.load(std::memory_order_acquire)) {
    std::call_once(g_gbkTableOnce, BuildGbkTable);
    g_gbkTableReady.store(true, std::memory_order_release);
  }
  return g_gbkTable;
}

// The UTF-16 unit of every GBK character outside ASCII, by its bytes (a
// single byte at its own value, a pair at lead << 8 | trail), for those the
// system's converter decodes and that the table above turns back into the
// same bytes; 0 for every other byte or pair.
std::uint16_t g_gbkDecodeTable[0x10000];
std::once_flag g_gbkDecodeTableOnce;
std::atomic<bool> g_gbkDecodeTableReady{false};

void BuildGbkDecodeTable() {
  const std::uint16_t* encode = GbkTable();
  iconv_t cd = iconv_open(kNativeUtf16, "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return;
  auto decode = [&](unsigned bytes, std::size_t length) {
    unsigned char source[2] = {static_cast<unsigned char>(length == 2 ? bytes >> 8 : bytes),
                               static_cast<unsigned char>(bytes)};
    char16_t unit[2] = {};
    char* in = reinterpret_cast<char*>(source);
    std::size_t inLeft = length;
    char* outp = reinterpret_cast<char*>(unit);
    std::size_t outLeft = sizeof unit;
    std::size_t rc = iconv(cd, &in, &inLeft, &outp, &outLeft);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<std::size_t>(-1) || inLeft != 0 || outLeft != sizeof unit - 2) return;
    if (unit[0] >= 0x80 && encode[unit[0]] == bytes) {
      g_gbkDecodeTable[bytes] = static_cast<std::uint16_t>(unit[0]);
    }
  };
  for (unsigned byte = 0x80; byte < 0x100; ++byte) decode(byte, 1);
  for (unsigned lead = 0x81; lead < 0xFF; ++lead) {
    for (unsigned trail = 0x40; trail < 0x100; ++trail) decode(lead << 8 | trail, 2);
  }
  iconv_close(cd);
}

// The iconv descriptor from native UTF-16 to one code page, kept per thread
// so that conversions neither reopen it nor share its state. What iconv
// holds for it is iconv's own and has no size we can tell: it counts as 0
// bytes among what the thread keeps.
struct CodesetConverter final : Kept {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  char name[kMaxCachedCodesetName] = {};
  bool closedAtThreadEnd = false;

  // Opens the descriptor for `codeset`, of `length` bytes.
  void Open(const char* codeset, std::size_t length) {
    Close();
    cd = iconv_open(codeset, kNativeUtf16);
    std::memcpy(name, codeset, length + 1);
    closedAtThreadEnd = Admit(0);
  }
  // At the thread's end, outside any load: closing takes the converter
  // library's lock, which a fork must not copy held.
  void Release() override {
    ForkGuard guard;
    Close();
  }

  void Close() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    cd = reinterpret_cast<iconv_t>(-1);
    name[0] = '\0';
  }
};

thread_local CodesetConverter t_converter;

// Converts what iconv cannot: ASCII as itself, everything else as '?'.
bool ReplaceNonAscii(const char16_t* units, std::size_t count, NarrowBuffer* out) {
  for (std::size_t i = 0; i < count; ++i) {
    char16_t unit = units[i];
    if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(units[i + 1])) ++i;
    out->bytes[out->length++] = unit < 0x80 ? static_cast<char>(unit) : kReplacement;
  }
  return true;
}

// Appends the conversion of `count` units through `cd`, a '?' for each
// character it refuses.
bool AppendThroughIconv(iconv_t cd, const char16_t* units, std::size_t count, NarrowBuffer* out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(units));
  std::size_t inLeft = count * sizeof(char16_t);
  bool flushing = false;
  for (;;) {
    char* outp = out->bytes + out->length;
    std::size_t outLeft = out->capacity - 1 - out->length;
    // After the input, one call with no input writes any closing shift state.
    std::size_t result = flushing ? iconv(cd, nullptr, nullptr, &outp, &outLeft)
                                  : iconv(cd, &in, &inLeft, &outp, &outLeft);
    int error = errno;
    out->length = static_cast<std::size_t>(outp - out->bytes);
    if (result != static_cast<std::size_t>(-1)) {
      if (flushing) return true;
      flushing = true;
      continue;
    }
    if (error == E2BIG) {
      if (out->capacity > SIZE_MAX / 2 || !Reserve(out, out->capacity * 2)) return false;
      continue;
    }
    if (flushing) return true;
    // EILSEQ or EINVAL: the character at `in` has no form here, or is a
    // surrogate cut off at the end. Replace it and go on after it.
    if (!Reserve(out, out->length + 2)) return false;
    out->bytes[out->length++] = kReplacement;
    char16_t first;
    std::memcpy(&first, in, sizeof first);
    std::size_t skip = sizeof(char16_t);
    if (IsHighSurrogate(first) && inLeft >= 2 * sizeof(char16_t)) {
      char16_t second;
      std::memcpy(&second, in + sizeof(char16_t), sizeof second);
      if (IsLowSurrogate(second)) skip = 2 * sizeof(char16_t);
    }
    if (skip > inLeft) skip = inLeft;
    in += skip;
    inLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace

void FreeNarrowBuffer(NarrowBuffer* buffer) {
  if (!buffer) return;
  Free(buffer->bytes);
  *buffer = NarrowBuffer{};
}

bool ReserveNarrowBuffer(NarrowBuffer* out, std::size_t count) {
  if (count != SIZE_MAX && Reserve(out, count + 1)) return true;
  return Fail(out);
}

bool WideToGbk(const char16_t* units, std::size_t count, NarrowBuffer* out) {
  // Two bytes per unit at most: a surrogate pair becomes a single '?'.
  if (count > (SIZE_MAX - 1) / 2 || !Reserve(out, 2 * count + 1)) return Fail(out);
  const std::uint16_t* table = GbkTable();
  unsigned char* dst = reinterpret_cast<unsigned char*>(out->bytes);
  std::size_t i = 0;
  while (i < count) {
#if defined(__SSE2__)
    // Configuration text is mostly ASCII: eight units at a time where the
    // vector unit is there, then four.
    const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    while (i + 8 <= count) {
      __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
      if (_mm_movemask_epi8(
              _mm_cmpeq_epi16(_mm_and_si128(packed, nonAscii), _mm_setzero_si128())) != 0xFFFF) {
        break;
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(packed, packed));
      dst += 8;
      i += 8;
    }
#endif
    while (i + 4 <= count) {
      std::uint64_t packed;
      std::memcpy(&packed, units + i, sizeof packed);
      if (packed & kNonAsciiMask) break;
      dst[0] = static_cast<unsigned char>(units[i]);
      dst[1] = static_cast<unsigned char>(units[i + 1]);
      dst[2] = static_cast<unsigned char>(units[i + 2]);
      dst[3] = static_cast<unsigned char>(units[i + 3]);
      dst += 4;
      i += 4;
    }
    if (i == count) break;
    char16_t unit = units[i++];
    if (unit < 0x80) {
      *dst++ = static_cast<unsigned char>(unit);
      continue;
    }
    if (IsHighSurrogate(unit) && i < count && IsLowSurrogate(units[i])) {
      // Outside the Basic Multilingual Plane: GBK has no such character.
      ++i;
      *dst++ = kReplacement;
      continue;
    }
    std::uint16_t narrow = table[unit];
    if (narrow < 0x100) {
      *dst++ = static_cast<unsigned char>(narrow);
    } else {
      *dst++ = static_cast<unsigned char>(narrow >> 8);
      *dst++ = static_cast<unsigned char>(narrow);
    }
  }
  out->length = static_cast<std::size_t>(reinterpret_cast<char*>(dst) - out->bytes);
  out->bytes[out->length] = '\0';
  return true;
}

bool Utf8ToGbk(const char* bytes, std::size_t count, NarrowBuffer* out) {
  // Two bytes per byte at most: a malformed byte is one replacement.
  if (count > (SIZE_MAX - 1) / 2 || !Reserve(out, 2 * count + 1)) return Fail(out);
  const std::uint16_t* table = GbkTable();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* end = p + count;
  unsigned char* dst = reinterpret_cast<unsigned char*>(out->bytes);
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t packed;
      std::memcpy(&packed, p, sizeof packed);
      if (packed & 0x8080808080808080ull) break;
      std::memcpy(dst, &packed, sizeof packed);
      dst += 8;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      *dst++ = *p++;
      continue;
    }
    Utf8Char c = DecodeUtf8NonAscii(p, static_cast<std::size_t>(end - p));
    p += c.length;
    if (c.codePoint >= 0x10000) {
      // Outside the Basic Multilingual Plane: GBK has no such character.
      *dst++ = kReplacement;
      continue;
    }
    std::uint16_t narrow = table[c.codePoint];
    if (narrow < 0x100) {
      *dst++ = static_cast<unsigned char>(narrow);
    } else {
      *dst++ = static_cast<unsigned char>(narrow >> 8);
      *dst++ = static_cast<unsigned char>(narrow);
    }
  }
  out->length = static_cast<std::size_t>(reinterpret_cast<char*>(dst) - out->bytes);
  out->bytes[out->length] = '\0';
  return true;
}

bool WideToCodeset(const char16_t* units, std::size_t count, const char* codeset,
                   NarrowBuffer* out) {
  // An ASCII text takes exactly one byte per unit; others grow on demand.
  if (count == SIZE_MAX || !Reserve(out, count + 1)) return Fail(out);
  std::size_t ascii = 0;
  while (ascii < count && units[ascii] < 0x80) {
    out->bytes[ascii] = static_cast<char>(units[ascii]);
    ++ascii;
  }
  out->length = ascii;
  if (ascii < count) {
    const char16_t* rest = units + ascii;
    std::size_t restCount = count - ascii;
    bool converted;
    std::size_t nameLength = codeset ? std::strlen(codeset) : 0;
    if (!codeset) {
      converted = ReplaceNonAscii(rest, restCount, out);
    } else if (nameLength < kMaxCachedCodesetName) {
      CodesetConverter& converter = t_converter;
      if (std::strcmp(converter.name, codeset) != 0) converter.Open(codeset, nameLength);
      converted = converter.cd == reinterpret_cast<iconv_t>(-1)
                      ? ReplaceNonAscii(rest, restCount, out)
                      : AppendThroughIconv(converter.cd, rest, restCount, out);
      // Past the thread's end nothing is kept.
      if (!converter.closedAtThreadEnd) converter.Close();
    } else {
      iconv_t cd = iconv_open(codeset, kNativeUtf16);
      if (cd == reinterpret_cast<iconv_t>(-1)) {
        converted = ReplaceNonAscii(rest, restCount, out);
      } else {
        converted = AppendThroughIconv(cd, rest, restCount, out);
        iconv_close(cd);
      }
    }
    if (!converted) return Fail(out);
  }
  out->bytes[out->length] = '\0';
  return true;
}

std::size_t DecodeGbkChar(const char* bytes, std::size_t n, char16_t* unit) {
  if (n == 0) return 0;
  unsigned char first = static_cast<unsigned char>(bytes[0]);
  if (first < 0x80) {
    *unit = first;
    return 1;
  }
  if (!g_gbkDecodeTableReady.load(std::memory_order_acquire)) {
    std::call_once(g_gbkDecodeTableOnce, BuildGbkDecodeTable);
    g_gbkDecodeTableReady.store(true, std::memory_order_release);
  }
  if (std::uint16_t single = g_gbkDecodeTable[first]) {
    *unit = single;
    return 1;
  }
  if (n < 2) return 0;
  std::uint16_t pair = g_gbkDecodeTable[first << 8 | static_cast<unsigned char>(bytes[1])];
  if (!pair) return 0;
  *unit = pair;
  return 2;
}

}  // namespace nodus::crt
