// How the writers look at the bytes of what they write: what each kind of
// string escapes, found sixteen bytes at a time, and each string's length,
// escaped length and whether the reader might not take it back as it is,
// found in one pass. Only the writer includes it; its walk inlines all of it.
#ifndef NODUS_CONFIG_XMLESCAPE_H
#define NODUS_CONFIG_XMLESCAPE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/sax/xmlrules.h"

namespace nodus::xmlescape {

// The most bytes one rule escapes.
constexpr std::size_t kMaxSpecials = 8;

// How one kind of string is written: the bytes that are not copied as they
// are, and what an LF becomes.
struct EscapeRule {
  bool is[256];              // the special bytes, for the scalar scan
  char bytes[kMaxSpecials];  // the same, padded with the first, for the vector scan
  // Those of them from 0x20 up, padded likewise: the scan of texts and
  // values finds the controls among the bytes it looks closer at anyway.
  char visible[kMaxSpecials];
  // True where an LF is a line end to translate to CR LF (file names and
  // texts); false where it is escaped as a character reference (values).
  bool lfIsLineEnd;
};

constexpr EscapeRule MakeRule(const char* specials, bool lfIsLineEnd) {
  EscapeRule rule{};
  std::size_t n = 0;
  for (; specials[n]; ++n) {
    rule.is[static_cast<unsigned char>(specials[n])] = true;
    rule.bytes[n] = specials[n];
  }
  for (std::size_t i = n; i < kMaxSpecials; ++i) rule.bytes[i] = specials[0];
  std::size_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(specials[i]) >= 0x20) rule.visible[v++] = specials[i];
  }
  for (std::size_t i = v; i < kMaxSpecials; ++i) rule.visible[i] = v ? rule.visible[0] : '\0';
  rule.lfIsLineEnd = lfIsLineEnd;
  return rule;
}

// Names are written as they are; in a file their LFs still become CR LF.
constexpr EscapeRule kFileNameRule = MakeRule("\n", true);
// A parser normalises white space in values, so TAB, LF and CR are kept as
// references; a CR in a text would be read as a line end, so it is one too.
constexpr EscapeRule kAttrRule = MakeRule("&<>\"\t\n\r", false);
constexpr EscapeRule kFileTextRule = MakeRule("&<>\r\n", true);
constexpr EscapeRule kCompactTextRule = MakeRule("&<>\r", false);
// Names in the compact layout are copied as they are.
constexpr EscapeRule kCompactNameRule = MakeRule("", false);

// The first special byte in [p, end), or `end`. Plain text is the common
// case, so it is skipped sixteen bytes at a time; no byte outside the range
// is read.
template <const EscapeRule& rule>
inline const char* NextSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    __m128i wanted[kMaxSpecials];
    for (std::size_t i = 0; i < kMaxSpecials; ++i) wanted[i] = _mm_set1_epi8(rule.bytes[i]);
    do {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hits = _mm_cmpeq_epi8(chunk, wanted[0]);
      for (std::size_t i = 1; i < kMaxSpecials; ++i) {
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, wanted[i]));
      }
      if (int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    } while (end - p >= 16);
  }
#endif
  while (p < end && !rule.is[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

struct Replacement {
  const char* bytes;
  std::size_t length;
};

// What a special byte is written as.
inline Replacement Replace(char c, const EscapeRule& rule) {
  switch (c) {
    case '&':
      return {"&amp;", 5};
    case '<':
      return {"&lt;", 4};
    case '>':
      return {"&gt;", 4};
    case '"':
      return {"&quot;", 6};
    case '\t':
      return {"&#9;", 4};
    case '\r':
      return {"&#13;", 5};
    default:  // '\n'
      return rule.lfIsLineEnd ? Replacement{"\r\n", 2} : Replacement{"&#10;", 5};
  }
}

// Copies the escaped form of the `length` bytes at `s` to `out`, which has
// room for it.
template <const EscapeRule& rule>
void CopyEscaped(char* out, const char* s, std::size_t length) {
  const char* end = s + length;
  for (;;) {
    const char* special = NextSpecial<rule>(s, end);
    std::size_t run = static_cast<std::size_t>(special - s);
    std::memcpy(out, s, run);
    out += run;
    if (special == end) return;
    Replacement r = Replace(*special, rule);
    std::memcpy(out, r.bytes, r.length);
    out += r.length;
    s = special + 1;
  }
}

// A string's length and the length of its escaped form, and whether it may
// hold a byte that the reader would not take back as it is: any byte outside
// printable ASCII in a text or value (TAB, LF and CR included, which the
// closer look accepts), anything but ASCII letters, digits, '_', '-' and '.'
// in a name, a name that starts with a digit, '-' or '.' and one past the
// reader's length limit.
struct Extent {
  std::size_t length;
  std::size_t escaped;
  bool suspect;
};

#if defined(__SSE2__)
// Each range test below shifts its range to the bottom of the signed bytes,
// so that one signed comparison bounds it on both sides.

// The lanes of `chunk` that hold ASCII letters.
inline __m128i LetterLanes(__m128i chunk) {
  __m128i lower = _mm_or_si128(chunk, _mm_set1_epi8(0x20));
  return _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                        _mm_set1_epi8(-128 + 26));
}
// The lanes of `chunk` that hold the bytes of plain ASCII names, as a mask:
// letters, digits, '_', '-' and '.'.
inline unsigned PlainNameLanes(__m128i chunk) {
  __m128i letter = LetterLanes(chunk);
  // '-', '.', '/' and the digits, '/' taken out below.
  __m128i dashToNine = _mm_cmplt_epi8(
      _mm_add_epi8(chunk, _mm_set1_epi8(static_cast<char>(0x80 - '-'))), _mm_set1_epi8(-128 + 13));
  __m128i slash = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('/'));
  __m128i underscore = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('_'));
  __m128i plain =
      _mm_or_si128(_mm_or_si128(letter, underscore), _mm_andnot_si128(slash, dashToNine));
  return static_cast<unsigned>(_mm_movemask_epi8(plain));
}
#else
// 0 for the bytes of plain ASCII names: letters, digits, '_', '-', '.'.
struct NameByteTable {
  unsigned char notPlain[256];
};
constexpr NameByteTable MakeNameByteTable() {
  NameByteTable t{};
  for (int c = 0; c < 256; ++c) {
    t.notPlain[c] = !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.');
  }
  return t;
}
constexpr NameByteTable kNameBytes = MakeNameByteTable();
constexpr const unsigned char* kNotPlainName = kNameBytes.notPlain;
#endif

// What Measure looks out for besides the bytes to escape.
enum class Watch {
  kNothing,  // end tags: their names were looked at in the start tag
  kText,     // texts and values
  kName,     // element and attribute names
};

// Address and thread checks would count the reads of Measure past a
// terminator as the program's; they are left out of that one function.
#if defined(__SSE2__) && defined(__GNUC__)
#define NODUS_WHOLE_BLOCK_READS __attribute__((no_sanitize("address", "thread")))
#else
#define NODUS_WHOLE_BLOCK_READS
#endif

#if defined(__SSE2__)
// Whether the sixteen bytes from `s` on lie in one page (of 4096 bytes, the
// smallest there is), so that all are readable when the first is.
inline bool SixteenInPage(const char* s) {
  return (reinterpret_cast<std::uintptr_t>(s) & 4095) <= 4096 - 16;
}
#endif

// The extent of the NUL-terminated string at `s` under `rule`, found in one
// pass instead of a strlen and a scan. The string is read in blocks of
// sixteen bytes that never span two pages (aligned ones, or for a name the
// sixteen from its start when they lie in one page), so the bytes of the
// last block past the terminator are always readable, though they belong
// to no string and are never used. Each copy of the string made afterwards
// reads exactly its bytes.
template <const EscapeRule& rule, Watch watch>
NODUS_WHOLE_BLOCK_READS inline Extent Measure(const char* s) {
  if (watch == Watch::kName) {
    // A name is certainly one when its bytes are plain, its first may start
    // a name (all plain bytes but the digits, '-' and '.', which are below
    // '9', may) and it is within the reader's limit. Any other goes to the
    // closer look, which accepts no byte that would be escaped.
    bool plainStart = static_cast<unsigned char>(s[0]) > '9';
#if defined(__SSE2__)
    // Most names are of letters alone and shorter than sixteen bytes. When
    // the sixteen bytes from `s` on lie in one page, they are read at once,
    // wherever the name starts: a name whose first stop is its terminator,
    // not at its first byte, is one. Where the terminator is comes from the
    // same bytes, so that nothing waits for a read of the byte the scan
    // stopped at.
    if (__builtin_expect(SixteenInPage(s), 1)) {
      __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(LetterLanes(head))) ^ 0xFFFFu;
      unsigned nul =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_setzero_si128())));
      if (__builtin_expect((stop & (0u - stop) & nul & ~1u) != 0, 1)) {
        std::size_t length = static_cast<std::size_t>(__builtin_ctz(stop));
        return {length, length, false};
      }
    }
    // Any other is read in aligned blocks. The scan stops at the first byte
    // that is not plain: the terminator, which ends a plain name, or any
    // other, which makes it suspect.
    std::size_t offset = reinterpret_cast<std::uintptr_t>(s) & 15;
    const char* block = s - offset;
    unsigned lanes = 0xFFFFu << offset;
    __m128i chunk = *reinterpret_cast<const __m128i*>(block);
    unsigned stop = (PlainNameLanes(chunk) ^ 0xFFFFu) & lanes;
    bool longer = false;
    while (!stop) {
      block += 16;
      stop = PlainNameLanes(*reinterpret_cast<const __m128i*>(block)) ^ 0xFFFFu;
      longer = true;
    }
    const char* at = block + __builtin_ctz(stop);
    std::size_t length = static_cast<std::size_t>(at - s);
    bool plain = *at == '\0';
    if (!plain) length += std::strlen(at);
    return {length, length,
            !(plain && plainStart && (!longer || length <= sax::kMaxNamePartBytes))};
#else
    std::size_t n = 0;
    unsigned char odd = 0;
    for (unsigned char c; (c = static_cast<unsigned char>(s[n])) != 0; ++n) odd |= kNotPlainName[c];
    return {n, n, odd != 0 || !plainStart || n > sax::kMaxNamePartBytes};
#endif
  }
  std::size_t extra = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i wanted[kMaxSpecials];
  for (std::size_t i = 0; i < kMaxSpecials; ++i) {
    wanted[i] = _mm_set1_epi8(watch == Watch::kText ? rule.visible[i] : rule.bytes[i]);
  }
  std::size_t offset = reinterpret_cast<std::uintptr_t>(s) & 15;
  const char* block = s - offset;
  // The lanes of the first block from the start of the string on.
  unsigned lanes = 0xFFFFu << offset;
  bool suspect = false;
  for (;;) {
    __m128i chunk = *reinterpret_cast<const __m128i*>(block);
    __m128i hits = _mm_cmpeq_epi8(chunk, wanted[0]);
    for (std::size_t i = 1; i < kMaxSpecials; ++i) {
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, wanted[i]));
    }
    if (watch == Watch::kText) {
      // Signed bytes: below 0x20 are the controls and everything past
      // ASCII; they are looked at one by one with the specials.
      hits = _mm_or_si128(hits, _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)));
    }
    unsigned nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero))) & lanes;
    unsigned special = static_cast<unsigned>(_mm_movemask_epi8(hits)) & lanes;
    unsigned before = nul ? (nul & (0u - nul)) - 1 : 0xFFFFu;  // lanes before the terminator
    special &= before;  // only those before the terminator
    for (; special; special &= special - 1) {
      char c = block[__builtin_ctz(special)];
      if (watch != Watch::kText || rule.is[static_cast<unsigned char>(c)]) {
        extra += Replace(c, rule).length - 1;
      } else {
        suspect = true;
      }
    }
    if (nul) {
      std::size_t length = static_cast<std::size_t>(block + __builtin_ctz(nul) - s);
      return {length, length + extra, suspect};
    }
    block += 16;
    lanes = 0xFFFFu;
  }
#else
  const char* p = s;
  bool odd = false;
  for (; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (watch == Watch::kText) odd |= c < 0x20 || c >= 0x80;
    if (rule.is[c]) extra += Replace(*p, rule).length - 1;
  }
  std::size_t length = static_cast<std::size_t>(p - s);
  return {length, length + extra, odd};
#endif
}

}  // namespace nodus::xmlescape

#endif  // NODUS_CONFIG_XMLESCAPE_H
