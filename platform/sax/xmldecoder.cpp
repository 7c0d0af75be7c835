// Encoding detection and transcoding of XML input to UTF-8.
#include "platform/sax/xmldecoder.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/crt/alloc.h"
#include "platform/crt/bytes.h"
#include "platform/sax/xmlspace.h"

namespace nodus::sax {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  return *a == *b;
}

// True when one of the eight bytes of `word` equals `byte`.
bool HasByte(uint64_t word, unsigned char byte) {
  const uint64_t ones = 0x0101010101010101ull;
  uint64_t x = word ^ (ones * byte);
  return ((x - ones) & ~x & (ones << 7)) != 0;
}

// Set bits; a line of 16 bytes rarely holds more than one break, of 64
// bytes more than two.
int BitCount(uint64_t bits) {
  int n = 0;
  for (; bits; bits &= bits - 1) ++n;
  return n;
}

// 1 when the head starts with the pattern, 0 when it cannot, -1 when the
// head is shorter than the pattern but agrees so far.
int Match(const char* head, std::size_t n, const char* pattern, std::size_t length) {
  std::size_t common = n < length ? n : length;
  if (std::memcmp(head, pattern, common) != 0) return 0;
  return n >= length ? 1 : -1;
}

struct Alias {
  const char* name;
  const char* decoder;
};

// Documents labelled GB2312 routinely carry GBK characters; GBK decodes
// every GB2312 sequence the same way, so such documents load.
constexpr Alias kAliases[] = {
    {"GB2312", "GBK"},
    {"GB_2312", "GBK"},
    {"CSGB2312", "GBK"},
};

bool IsUtf8Name(const char* name) { return SameName(name, "UTF-8") || SameName(name, "UTF8"); }

bool IsUtf16Name(const char* name) {
  return SameName(name, "UTF-16") || SameName(name, "UTF16") || SameName(name, "UTF-16LE") ||
         SameName(name, "UTF-16BE") || SameName(name, "ISO-10646-UCS-2") || SameName(name, "UCS-2");
}

// The value of encoding="..." in the declaration head[0, end), copied into
// `name` (size `capacity`); false when there is none or it is malformed.
bool FindDeclaredEncoding(const char* head, std::size_t end, char* name, std::size_t capacity) {
  static const char kKey[] = "encoding";
  const std::size_t keyLength = sizeof kKey - 1;
  for (std::size_t i = 1; i + keyLength < end; ++i) {
    if (head[i] != kKey[0] || !IsXmlSpace(head[i - 1]) ||
        std::memcmp(head + i, kKey, keyLength) != 0) {
      continue;
    }
    std::size_t p = i + keyLength;
    while (p < end && IsXmlSpace(head[p])) ++p;
    if (p >= end || head[p] != '=') return false;
    ++p;
    while (p < end && IsXmlSpace(head[p])) ++p;
    if (p >= end || (head[p] != '"' && head[p] != '\'')) return false;
    char quote = head[p++];
    std::size_t start = p;
    while (p < end && head[p] != quote) ++p;
    std::size_t length = p - start;
    if (p >= end || length == 0 || length >= capacity) return false;
    std::memcpy(name, head + start, length);
    name[length] = '\0';
    return true;
  }
  return false;
}

enum class Label {
  kUndecided,  // the declaration may still be cut off
  kNone,       // no declaration, or none naming an encoding
  kNamed,
};

// What the XML declaration at the start of head[0, n) says of the encoding,
// its name copied into `name` (size `capacity`). `complete`: no more of the
// head will come.
Label DeclaredLabel(const char* head, std::size_t n, bool complete, char* name,
                    std::size_t capacity) {
  int m = Match(head, n, "<?xml", 5);
  if (m == -1 || (m == 1 && n == 5)) return complete ? Label::kNone : Label::kUndecided;
  if (m == 0 || !IsXmlSpace(head[5])) return Label::kNone;
  // The first "?>", from one '?' to the next.
  std::size_t end = 0;
  for (std::size_t i = 6; i + 1 < n; ++i) {
    const void* mark = std::memchr(head + i, '?', n - 1 - i);
    if (!mark) break;
    i = static_cast<std::size_t>(static_cast<const char*>(mark) - head);
    if (head[i + 1] == '>') {
      end = i;
      break;
    }
  }
  if (!end) return complete ? Label::kNone : Label::kUndecided;
  return FindDeclaredEncoding(head, end, name, capacity) ? Label::kNamed : Label::kNone;
}

// The same for UTF-16 units in head[0, n): the declaration is ASCII, so the
// units are read as such up to the first that is not.
Label DeclaredLabelUtf16(const char* head, std::size_t n, bool bigEndian, bool complete, char* name,
                         std::size_t capacity) {
  char ascii[512];
  std::size_t length = 0;
  for (std::size_t i = 0; i + 1 < n && length < sizeof ascii; i += 2) {
    unsigned char low = static_cast<unsigned char>(head[i + (bigEndian ? 1 : 0)]);
    unsigned char high = static_cast<unsigned char>(head[i + (bigEndian ? 0 : 1)]);
    if (high != 0 || low == 0 || low >= 0x80) {
      complete = true;
      break;
    }
    ascii[length++] = static_cast<char>(low);
  }
  return DeclaredLabel(ascii, length, complete, name, capacity);
}

}  // namespace

XmlInputDecoder::~XmlInputDecoder() {
  if (converter_) iconv_close(static_cast<iconv_t>(converter_));
  crt::Free(output_);
}

XmlInputDecoder::Result XmlInputDecoder::Push(const char* data, std::size_t n) {
  if (mode_ != Mode::kSniffing) return Feed(data, n);
  std::size_t room = kMaxHeadBytes - headSize_;
  std::size_t taken = n < room ? n : room;
  if (taken) std::memcpy(head_ + headSize_, data, taken);
  headSize_ += taken;
  Result result = Sniff(headSize_ == kMaxHeadBytes);
  if (result != Result::kOk || mode_ == Mode::kSniffing) return result;
  return Feed(data + taken, n - taken);
}

XmlInputDecoder::Result XmlInputDecoder::Finish() {
  if (mode_ == Mode::kSniffing) {
    Result result = Sniff(true);
    if (result != Result::kOk) return result;
  }
  // A character cut off by the end of the input.
  if (carrySize_) return Result::kInvalidBytes;
  if (mode_ != Mode::kTranscoding) return Result::kOk;
  char* out = output_;
  std::size_t outLeft = kOutputBytes;
  iconv(static_cast<iconv_t>(converter_), nullptr, nullptr, &out, &outLeft);
  return outLeft < kOutputBytes ? Emit(output_, kOutputBytes - outLeft) : Result::kOk;
}

XmlInputDecoder::Result XmlInputDecoder::Sniff(bool final) {
  const char* h = head_;
  const std::size_t n = headSize_;
  bool undecided = false;
  // Byte order marks first, then the shape of "<?" in UTF-16.
  static const struct {
    const char* bytes;
    std::size_t length;
    const char* encoding;  // null: UTF-8, passed through with its mark
    std::size_t skip;
    bool bigEndian;
  } kMarks[] = {
      {"\xFF\xFE", 2, "UTF-16LE", 2, false},  {"\xFE\xFF", 2, "UTF-16BE", 2, true},
      {"\xEF\xBB\xBF", 3, nullptr, 0, false}, {"<\0?\0", 4, "UTF-16LE", 0, false},
      {"\0<\0?", 4, "UTF-16BE", 0, true},
  };
  char name[sizeof encoding_];
  for (const auto& mark : kMarks) {
    int m = Match(h, n, mark.bytes, mark.length);
    if (m == 1) {
      // The declaration, if it names an encoding, must name the one the
      // bytes are in.
      std::size_t at = mark.encoding ? mark.skip : mark.length;
      Label label = mark.encoding ? DeclaredLabelUtf16(h + at, n - at, mark.bigEndian, final, name,
                                                       sizeof name)
                                  : DeclaredLabel(h + at, n - at, final, name, sizeof name);
      if (label == Label::kUndecided) return Result::kOk;
      if (label == Label::kNamed && !(mark.encoding ? IsUtf16Name(name) : IsUtf8Name(name))) {
        std::memcpy(encoding_, name, sizeof name);
        found_ = !mark.encoding ? "starts with a UTF-8 byte order mark"
                 : mark.skip    ? "starts with a UTF-16 byte order mark"
                                : "is in UTF-16";
        return Result::kEncodingMismatch;
      }
      if (mark.encoding) std::strcpy(encoding_, mark.encoding);
      return Start(mark.encoding, mark.skip);
    }
    if (m == -1) undecided = true;
  }
  if (undecided && !final) return Result::kOk;
  // An 8-bit document: its declaration, if any, names the encoding.
  Label label = DeclaredLabel(h, n, final, name, sizeof name);
  if (label == Label::kUndecided) return Result::kOk;
  if (label == Label::kNone || IsUtf8Name(name)) return Start(nullptr, 0);
  if (IsUtf16Name(name)) {
    std::memcpy(encoding_, name, sizeof name);
    found_ = "has 8-bit content";
    return Result::kEncodingMismatch;
  }
  const char* decoder = name;
  for (const Alias& alias : kAliases) {
    if (SameName(name, alias.name)) decoder = alias.decoder;
  }
  std::memcpy(encoding_, name, sizeof name);
  return Start(decoder, 0);
}

XmlInputDecoder::Result XmlInputDecoder::Start(const char* name, std::size_t skip) {
  if (!name) {
    mode_ = Mode::kUtf8;
    return Feed(head_, headSize_);
  }
  iconv_t converter = iconv_open("UTF-8", name);
  if (converter == kNoConverter) return Result::kUnsupportedEncoding;
  converter_ = converter;
  output_ = static_cast<char*>(crt::Allocate(kOutputBytes));
  if (!output_) return Result::kOutOfMemory;
  mode_ = Mode::kTranscoding;
  return Feed(head_ + skip, headSize_ - skip);
}

XmlInputDecoder::Result XmlInputDecoder::Feed(const char* data, std::size_t n) {
  if (n == 0) return Result::kOk;
  if (mode_ == Mode::kUtf8) return FeedUtf8(data, n);
  std::size_t used = 0;
  bool incomplete = false;
  // Complete the character a previous piece cut off, a byte at a time.
  while (carrySize_ && n) {
    carry_[carrySize_++] = *data++;
    --n;
    Result result = Transcode(carry_, carrySize_, &used, &incomplete);
    if (result != Result::kOk) return result;
    if (!incomplete) {
      carrySize_ = 0;
      break;
    }
    std::memmove(carry_, carry_ + used, carrySize_ - used);
    carrySize_ -= used;
    if (carrySize_ == kMaxCarryBytes) return Result::kInvalidBytes;
  }
  if (n == 0) return Result::kOk;
  Result result = Transcode(data, n, &used, &incomplete);
  if (result != Result::kOk) return result;
  if (incomplete) {
    std::size_t left = n - used;
    if (left >= kMaxCarryBytes) return Result::kInvalidBytes;
    std::memcpy(carry_, data + used, left);
    carrySize_ = left;
  }
  return Result::kOk;
}

XmlInputDecoder::Result XmlInputDecoder::Transcode(const char* data, std::size_t n,
                                                   std::size_t* used, bool* incomplete) {
  char* in = const_cast<char*>(data);
  std::size_t inLeft = n;
  *incomplete = false;
  while (inLeft) {
    char* out = output_;
    std::size_t outLeft = kOutputBytes;
    std::size_t rc = iconv(static_cast<iconv_t>(converter_), &in, &inLeft, &out, &outLeft);
    int error = errno;
    if (outLeft < kOutputBytes) {
      Result result = Emit(output_, kOutputBytes - outLeft);
      if (result != Result::kOk) return result;
    }
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (error == E2BIG) continue;
    if (error == EINVAL) {
      *incomplete = true;
      break;
    }
    return Result::kInvalidBytes;
  }
  *used = n - inLeft;
  return Result::kOk;
}

XmlInputDecoder::Result XmlInputDecoder::FeedUtf8(const char* data, std::size_t n) {
  std::size_t complete = 0;
  // Complete the character a previous piece cut off, a byte at a time.
  while (carrySize_ && n) {
    carry_[carrySize_++] = *data++;
    --n;
    Result result = Scan(carry_, carrySize_, &complete);
    if (result != Result::kOk) return result;
    if (complete == carrySize_) {
      carrySize_ = 0;
      result = Emit(carry_, complete);
      if (result != Result::kOk) return result;
    }
  }
  if (n == 0) return Result::kOk;
  Result scanned = Scan(data, n, &complete);
  Result result = complete ? Emit(data, complete) : Result::kOk;
  if (result != Result::kOk) return result;
  if (scanned != Result::kOk) return scanned;
  carrySize_ = n - complete;
  std::memcpy(carry_, data + complete, carrySize_);
  return Result::kOk;
}

XmlInputDecoder::Result XmlInputDecoder::Emit(const char* data, std::size_t n) {
  if (mode_ == Mode::kTranscoding) {
    std::size_t complete;
    Scan(data, n, &complete);
  }
  return sink_.Consume(data, n) ? Result::kOk : Result::kStopped;
}

XmlInputDecoder::Result XmlInputDecoder::Scan(const char* data, std::size_t n,
                                              std::size_t* complete) {
  const unsigned char* start = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* p = start;
  const unsigned char* end = start + n;
  Result result = Result::kOk;
  while (p < end) {
    // Most bytes are ASCII: sixteen at a time, line breaks counted from bit
    // masks (a LF right after a CR ends no line of its own).
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    // Sixty-four bytes at a time while they hold no CR (files with CR LF
    // line ends take the sixteen-byte steps).
    while (end - p >= 64) {
      const __m128i* q = reinterpret_cast<const __m128i*>(p);
      __m128i b0 = _mm_loadu_si128(q), b1 = _mm_loadu_si128(q + 1);
      __m128i b2 = _mm_loadu_si128(q + 2), b3 = _mm_loadu_si128(q + 3);
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(b0, b1), _mm_or_si128(b2, b3)))) break;
      __m128i anyCr = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b0, cr), _mm_cmpeq_epi8(b1, cr)),
                                   _mm_or_si128(_mm_cmpeq_epi8(b2, cr), _mm_cmpeq_epi8(b3, cr)));
      if (_mm_movemask_epi8(anyCr)) break;
      auto lfMask = [&lf](__m128i bytes) {
        return static_cast<uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf))));
      };
      uint64_t lfs = lfMask(b0) | lfMask(b1) << 16 | lfMask(b2) << 32 | lfMask(b3) << 48;
      if (lfs) {
        line_ += BitCount(lfs & ~static_cast<uint64_t>(afterCr_ ? 1 : 0));
        column_ = __builtin_clzll(lfs);
      } else {
        column_ += 64;
      }
      afterCr_ = false;
      p += 64;
    }
    while (end - p >= 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if (_mm_movemask_epi8(bytes)) break;
      unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
      unsigned crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, cr)));
      unsigned breaks = lfs | crs;
      if (breaks) {
        unsigned crBefore = (crs << 1) | (afterCr_ ? 1u : 0u);
        line_ += BitCount(crs) + BitCount(lfs & ~crBefore);
        column_ = 15 - (31 - __builtin_clz(breaks));
        afterCr_ = (crs >> 15) & 1u;
      } else {
        column_ += 16;
        afterCr_ = false;
      }
      p += 16;
    }
#endif
    while (end - p >= 8) {
      uint64_t word = crt::LoadWord<uint64_t>(p);
      if ((word & 0x8080808080808080ull) || HasByte(word, '\n') || HasByte(word, '\r')) break;
      column_ += 8;
      afterCr_ = false;
      p += 8;
    }
    if (p == end) break;
    unsigned c = *p;
    if (c < 0x80) {
      if (c == '\n' || c == '\r') {
        if (!(c == '\n' && afterCr_)) ++line_;
        column_ = 0;
        afterCr_ = c == '\r';
      } else {
        ++column_;
        afterCr_ = false;
      }
      ++p;
      continue;
    }
    // Two- and three-byte characters whose continuation bytes alone decide
    // (Chinese text is almost all of these), one after another; the others,
    // and a character the input may cut off, take the full check below.
    const unsigned char* run = p;
    while (end - p >= 3) {
      unsigned lead = *p;
      if (lead >= 0xC2 && lead <= 0xDF && (p[1] & 0xC0) == 0x80) {
        p += 2;
      } else if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED && (p[1] & 0xC0) == 0x80 &&
                 (p[2] & 0xC0) == 0x80) {
        p += 3;
      } else {
        break;
      }
      ++column_;
    }
    if (p != run) {
      afterCr_ = false;
      continue;
    }
    // The shortest form only, and no surrogates.
    std::size_t need;
    unsigned low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      result = Result::kInvalidBytes;
      break;
    }
    std::size_t available = static_cast<std::size_t>(end - p) - 1;
    bool cut = false;
    for (std::size_t k = 1; k <= need && result == Result::kOk; ++k) {
      if (k > available) {
        cut = true;
        break;
      }
      unsigned byte = p[k];
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
        result = Result::kInvalidBytes;
      }
    }
    if (cut || result != Result::kOk) break;
    p += need + 1;
    ++column_;
    afterCr_ = false;
  }
  *complete = static_cast<std::size_t>(p - start);
  return result;
}

}  // namespace nodus::sax
