// The SAX2 reader component: its factory, its failure statuses and a test
// hook for the size of the pieces it feeds to the parser.
#ifndef NODUS_PLATFORM_SAX_SAXREADER_H
#define NODUS_PLATFORM_SAX_SAXREADER_H

#include <cstddef>

#include "platform/sax/sax.h"

namespace nodus::sax {

// Well-formedness errors found by the XML parser are 0xC00CE000 plus the
// parser's error number (below 0x1000). The reader's own failures:
constexpr HRESULT kXmlParseStatusBase = com::MakeStatus(0xC00CE000u);
constexpr HRESULT SAX_E_EMPTY_DOCUMENT = com::MakeStatus(0xC00CF001u);
constexpr HRESULT SAX_E_CANNOT_OPEN = com::MakeStatus(0xC00CF002u);
constexpr HRESULT SAX_E_READ_FAILED = com::MakeStatus(0xC00CF003u);
constexpr HRESULT SAX_E_UNSUPPORTED_ENCODING = com::MakeStatus(0xC00CF004u);
constexpr HRESULT SAX_E_INVALID_BYTES = com::MakeStatus(0xC00CF005u);
constexpr HRESULT SAX_E_TOO_DEEP = com::MakeStatus(0xC00CF006u);
constexpr HRESULT SAX_E_ENTITY_EXPANSION = com::MakeStatus(0xC00CF007u);
// The reader's limits on what one document may cost (platform/sax/xmlrules.h
// and the reader's own): attribute defaults beyond the budget entity
// references share, or too many for one element type; more distinct names
// than kMaxDistinctNames; a start tag longer than kMaxStartTagBytes.
constexpr HRESULT SAX_E_ATTRIBUTE_DEFAULTS = com::MakeStatus(0xC00CF008u);
constexpr HRESULT SAX_E_TOO_MANY_NAMES = com::MakeStatus(0xC00CF009u);
constexpr HRESULT SAX_E_START_TAG_TOO_LONG = com::MakeStatus(0xC00CF00Au);

// The status of the parser's error number `code`.
constexpr HRESULT XmlParseStatus(int code) {
  return kXmlParseStatusBase | static_cast<HRESULT>(code & 0xFFF);
}

// The factory of CLSID_SAXXMLReader, which the reader enters in the
// runtime's class table itself: makes a reader and asks it for `iid`
// (IID_IUnknown or IID_ISAXXMLReader).
HRESULT CreateSaxXmlReader(const IID& iid, void** out);

// Test hook: the reader reads files and feeds the parser in pieces of this
// many bytes (at least 1) from now on. E_INVALIDARG when `reader` is not our
// reader or `bytes` is 0.
HRESULT SetReaderChunkSize(ISAXXMLReader* reader, std::size_t bytes);

// Test and fuzzing hook, never for hosts: with `only`, every document from
// now on takes the XML library's path, none the reader's own scanner, so
// that the two can be compared on the same input.
void UseLibraryPathOnly(bool only);
// How many documents the scanner has delivered in this process.
unsigned long ScannedDocumentCount();
// Test and fuzzing hook, never for hosts: from now on the scanner takes a
// document that can be read again in parts of `bytes` (0: the usual size),
// beginning once that many have come, so that the ends of parts fall
// everywhere in small documents too.
void SetScanPartBytes(std::size_t bytes);

// parseDescriptor for a caller that has already read the first `n` bytes of
// the file open at `fd` (to look at its head): the parse takes those bytes
// first and reads the rest from `fd`, so the file is read once. E_INVALIDARG
// when `reader` is not our reader or `fd` is negative.
HRESULT ParseDescriptorAfterHead(ISAXXMLReader* reader, const char* head, std::size_t n, int fd);

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_SAXREADER_H
