// A content handler that can take the parser's own UTF-8 text. The reader
// asks its content handler for this interface; a handler that has it gets
// elements and character runs as UTF-8 instead of UTF-16, which spares a
// handler that stores narrow text two conversions per name and value. Only
// what such a handler reads is passed: local names and values. Everything
// else (prefix mappings, instructions, skipped entities, documents) still
// comes through ISAXContentHandler.
#ifndef NODUS_PLATFORM_SAX_SAXUTF8_H
#define NODUS_PLATFORM_SAX_SAXUTF8_H

#include <cstddef>

#include "platform/sax/sax.h"

namespace nodus::sax {

inline constexpr IID IID_ISAXUtf8ContentHandler =
    com::MakeGuid("7205876F-E6D5-46CD-9A64-C91DB6F16559");

// One attribute as UTF-8, by its local name and value; neither need be
// NUL-terminated.
struct Utf8Attribute {
  const char* localName;
  std::size_t localNameLength;
  const char* value;
  std::size_t valueLength;
};

// Texts are well-formed UTF-8, valid only during the call; the same
// results are expected as from the UTF-16 calls on the same text. The
// reader's own scanner may give such a handler its events, with no position
// kept for the locator meanwhile: the handler asks the locator only from
// the error callbacks, whose positions are the XML library's.
struct ISAXUtf8ContentHandler : ISAXContentHandler {
  virtual HRESULT startElementUtf8(const char* localName, std::size_t localNameLength,
                                   const Utf8Attribute* attributes, std::size_t count) = 0;
  virtual HRESULT endElementUtf8(const char* localName, std::size_t localNameLength) = 0;
  virtual HRESULT charactersUtf8(const char* text, std::size_t length) = 0;

 protected:
  ~ISAXUtf8ContentHandler() = default;
};

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_SAXUTF8_H
