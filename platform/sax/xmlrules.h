// What our reader accepts of a document, as rules a writer can check before
// it writes: the characters of XML 1.0 and of its names, the namespace names
// of declarations, and the reader's limits.
#ifndef NODUS_PLATFORM_SAX_XMLRULES_H
#define NODUS_PLATFORM_SAX_XMLRULES_H

#include <cstddef>

namespace nodus::sax {

// libxml2's own default nesting limit, which its push parser does not apply
// itself; the reader refuses deeper documents as malformed.
constexpr int kMaxElementDepth = 256;
// The longest part of a name before or after its colon, in UTF-8 bytes:
// libxml2's limit on names without its "huge" option, which we never set.
constexpr std::size_t kMaxNamePartBytes = 50000;
// The longest start tag, in UTF-8 bytes. libxml2's push parser refuses to
// look further than 10,000,000 bytes ahead for the end of one, counted from
// where its buffer starts, which may still hold a little of what came
// before the tag; the slack covers that.
constexpr std::size_t kMaxStartTagBytes = 10000000 - 1000;

// The two namespace names that no declaration may bind to another prefix.
extern const char kXmlNamespace[];
extern const char kXmlnsNamespace[];

// A character of XML 1.0.
constexpr bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// A character that may start an XML name, the colon left out (namespaces
// give it a meaning of its own).
constexpr bool IsNameStartChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C ||
         c == 0x200D || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// A character that may follow the first of an XML name, the colon left out.
constexpr bool IsNameChar(char32_t c) {
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

// Whether the reader takes the `n` bytes at `value` (as the parser sees them,
// references already replaced) as the namespace name of a declaration that
// binds a prefix, or (`prefixed` false) of a default declaration.
bool IsNamespaceName(const char* value, std::size_t n, bool prefixed);

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_XMLRULES_H
