// 16-byte globally unique identifiers naming classes and interfaces.
#ifndef NODUS_PLATFORM_COM_GUID_H
#define NODUS_PLATFORM_COM_GUID_H

#include <cstdint>

namespace nodus::com {

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(GUID) == 16, "a GUID is exactly 16 bytes");

using IID = GUID;
using CLSID = GUID;

// Equal in all 16 bytes.
constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

namespace guid_detail {

// Not constexpr on purpose: reaching it while evaluating a constant
// expression makes the compiler reject a malformed GUID literal.
int MalformedGuidText();

constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return MalformedGuidText();
}

constexpr uint32_t Hex(const char* text, int from, int digits) {
  uint32_t value = 0;
  for (int i = 0; i < digits; ++i) value = value * 16 + HexDigit(text[from + i]);
  return value;
}

}  // namespace guid_detail

// The GUID written as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (36 characters,
// no braces). In a constant expression a malformed text does not compile.
template <unsigned long N>
constexpr GUID MakeGuid(const char (&text)[N]) {
  static_assert(N == 37, "a GUID is written with 36 characters");
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    guid_detail::MalformedGuidText();
  }
  GUID g{guid_detail::Hex(text, 0, 8),
         static_cast<uint16_t>(guid_detail::Hex(text, 9, 4)),
         static_cast<uint16_t>(guid_detail::Hex(text, 14, 4)),
         {}};
  g.data4[0] = static_cast<uint8_t>(guid_detail::Hex(text, 19, 2));
  g.data4[1] = static_cast<uint8_t>(guid_detail::Hex(text, 21, 2));
  for (int i = 0; i < 6; ++i) {
    g.data4[2 + i] = static_cast<uint8_t>(guid_detail::Hex(text, 24 + 2 * i, 2));
  }
  return g;
}

}  // namespace nodus::com

#endif  // NODUS_PLATFORM_COM_GUID_H
