// XML white space, the one definition for the reader, the handlers, the
// builder and the nodes: the space, TAB, LF and CR, nothing else.
#ifndef NODUS_PLATFORM_SAX_XMLSPACE_H
#define NODUS_PLATFORM_SAX_XMLSPACE_H

#include <cstddef>
#include <cstdint>

#include "platform/crt/bytes.h"

namespace nodus::sax {

// For a byte (of UTF-8 or of a narrow code page) or a UTF-16 unit.
template <class Unit>
constexpr bool IsXmlSpace(Unit u) {
  return u == ' ' || u == '\t' || u == '\n' || u == '\r';
}

// Whether the `n` bytes at `p` are all spaces, compared a word at a time
// (words that overlap where `n` is no multiple of their size).
inline bool SpacesOnly(const char* p, std::size_t n) {
  using crt::LoadWord;
  if (n >= 8) {
    constexpr uint64_t kSpaces = 0x2020202020202020ull;
    for (std::size_t at = 0; at + 8 < n; at += 8) {
      if (LoadWord<uint64_t>(p + at) != kSpaces) return false;
    }
    return LoadWord<uint64_t>(p + n - 8) == kSpaces;
  }
  if (n >= 4) {
    return LoadWord<uint32_t>(p) == 0x20202020u && LoadWord<uint32_t>(p + n - 4) == 0x20202020u;
  }
  if (n >= 2) return LoadWord<uint16_t>(p) == 0x2020u && LoadWord<uint16_t>(p + n - 2) == 0x2020u;
  return n == 0 || p[0] == ' ';
}

// Whether the `n` bytes at `p`, the first of them white space, are all
// white space: the usual blank run of a document, its indentation, is a
// line end and spaces.
inline bool IsXmlSpaceAfterFirst(const char* p, std::size_t n) {
  if (SpacesOnly(p + 1, n - 1)) return true;
  for (std::size_t i = 1; i < n; ++i) {
    if (!IsXmlSpace(p[i])) return false;
  }
  return true;
}

// Whether the `length` units at `units` are all white space (true for none).
template <class Unit, class Length>
inline bool IsXmlSpaceRun(const Unit* units, Length length) {
  if constexpr (sizeof(Unit) == 1) {
    // A text that is not blank is mostly told by its first byte.
    if (length <= 0) return true;
    const char* p = reinterpret_cast<const char*>(units);
    return IsXmlSpace(p[0]) && IsXmlSpaceAfterFirst(p, static_cast<std::size_t>(length));
  } else {
    for (Length i = 0; i < length; ++i) {
      if (!IsXmlSpace(units[i])) return false;
    }
    return true;
  }
}

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_XMLSPACE_H
