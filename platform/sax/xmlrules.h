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

// How the reader feeds libxml2's push parser, which the start tag limit
// below follows from: at most this many bytes per push.
constexpr std::size_t kParserPieceBytes = 4 * 1024;
// After each push the parser refuses to hold more than this many bytes
// ahead of where it stands, or behind it from where its buffer starts
// ("Huge input lookup").
constexpr std::size_t kParserLookupBytes = 10000000;
// It drops what it has parsed from its buffer only when that is more than
// this many bytes, as it starts on a push.
constexpr std::size_t kParserKeptBehindBytes = 4096;
// The longest start tag ("<" to ">" inclusive), in UTF-8 bytes. The parser
// takes a start tag whole, in the push that brings its ">": it starts there
// at most kParserKeptBehindBytes past its buffer's start, parses the tag and
// what else that push brought (less than one piece more) and then measures
// how far it stands from its buffer's start. Every tag of this length or
// shorter therefore loads wherever it stands; the reader refuses longer ones
// itself, so that the limit holds exactly, not only where the parser's
// buffer happens to start.
constexpr std::size_t kMaxStartTagBytes =
    kParserLookupBytes - kParserKeptBehindBytes - (kParserPieceBytes - 1);

// The most distinct names one load may bring: element and attribute local
// names, prefixes and the namespace names of declarations (and, in a DTD,
// the names it declares), counted as the parser interns them, less the
// three it always holds ("xml", "xmlns" and the xml namespace). libxml2's
// name table stops growing at 4,608 buckets, so each name past about 14,000
// lengthens the chains every later lookup walks: what a distinct name costs
// a load is 0.08 us at 16,000 names, 0.18 at 64,000, 0.30 at 131,072 and
// grows without end (a million names take 12 s). The limit lies where a
// load of short names still takes under 50 ms, above the 100,000 distinct
// attribute names of one element that a load must take.
constexpr std::size_t kMaxDistinctNames = 131072;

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
