// The SAX2 interfaces: the reader, what it hands to callbacks (locator,
// attributes) and the four callback interfaces an application implements.
// Text is UTF-16 (char16_t units) with a count of units; it is not
// NUL-terminated unless said so, and it is valid only during the call that
// receives it.
#ifndef NODUS_PLATFORM_SAX_SAX_H
#define NODUS_PLATFORM_SAX_SAX_H

#include "platform/com/com.h"
#include "platform/com/variant.h"

namespace nodus::sax {

using com::HRESULT;
using com::IID;
using com::IUnknown;
using com::VARIANT;

inline constexpr com::CLSID CLSID_SAXXMLReader =
    com::MakeGuid("079AA557-4A18-424A-8EEE-E39F0A8D41B9");

inline constexpr IID IID_ISAXXMLReader = com::MakeGuid("A4F96ED0-F829-476E-81C0-CDC7BD2A0802");
inline constexpr IID IID_ISAXContentHandler = com::MakeGuid("1545CDFA-9E4E-4497-A8A4-2BF7D0112C44");
inline constexpr IID IID_ISAXErrorHandler = com::MakeGuid("A60511C4-CCF5-479E-98A3-DC8DC545B7D0");
inline constexpr IID IID_ISAXDeclHandler = com::MakeGuid("862629AC-771A-47B2-8337-4E6843C1BE90");
inline constexpr IID IID_ISAXDTDHandler = com::MakeGuid("E15C1BAF-AFB3-4D60-8C36-19A8C45DEFED");
inline constexpr IID IID_ISAXLocator = com::MakeGuid("C7919DAD-9F4C-488A-AE86-630E8EF7E510");
inline constexpr IID IID_ISAXAttributes = com::MakeGuid("E1D19FE8-529C-4103-A8D0-C3FD3CA74D6B");

// The property under which putProperty takes an ISAXDeclHandler (as a
// VARIANT of type VT_UNKNOWN; VT_EMPTY or a null unknown detaches it).
inline constexpr char16_t kDeclarationHandlerProperty[] =
    u"http://xml.org/sax/properties/declaration-handler";

// Where the reader is in the document. Line and column are 1-based; inside
// an error callback they give the position of the error.
struct ISAXLocator : IUnknown {
  virtual HRESULT getColumnNumber(int* column) = 0;
  virtual HRESULT getLineNumber(int* line) = 0;
  // NUL-terminated, or null when unknown.
  virtual HRESULT getPublicId(const char16_t** publicId) = 0;
  virtual HRESULT getSystemId(const char16_t** systemId) = 0;

 protected:
  ~ISAXLocator() = default;
};

// The attributes of one start tag, by index from 0. Namespace declarations
// are not among them. Out-of-range indexes and unknown names give
// E_INVALIDARG.
struct ISAXAttributes : IUnknown {
  virtual HRESULT getLength(int* length) = 0;
  virtual HRESULT getURI(int index, const char16_t** uri, int* uriLength) = 0;
  virtual HRESULT getLocalName(int index, const char16_t** localName, int* localNameLength) = 0;
  virtual HRESULT getQName(int index, const char16_t** qName, int* qNameLength) = 0;
  virtual HRESULT getIndexFromName(const char16_t* uri, int uriLength, const char16_t* localName,
                                   int localNameLength, int* index) = 0;
  virtual HRESULT getIndexFromQName(const char16_t* qName, int qNameLength, int* index) = 0;
  // Attribute types are not tracked: always "CDATA".
  virtual HRESULT getType(int index, const char16_t** type, int* typeLength) = 0;
  virtual HRESULT getValue(int index, const char16_t** value, int* valueLength) = 0;
  virtual HRESULT getValueFromName(const char16_t* uri, int uriLength, const char16_t* localName,
                                   int localNameLength, const char16_t** value,
                                   int* valueLength) = 0;
  virtual HRESULT getValueFromQName(const char16_t* qName, int qNameLength, const char16_t** value,
                                    int* valueLength) = 0;

 protected:
  ~ISAXAttributes() = default;
};

// Document content. A failure status returned by any operation ends the
// parse with that status.
struct ISAXContentHandler : IUnknown {
  virtual HRESULT putDocumentLocator(ISAXLocator* locator) = 0;
  virtual HRESULT startDocument() = 0;
  virtual HRESULT endDocument() = 0;
  virtual HRESULT startPrefixMapping(const char16_t* prefix, int prefixLength, const char16_t* uri,
                                     int uriLength) = 0;
  virtual HRESULT endPrefixMapping(const char16_t* prefix, int prefixLength) = 0;
  virtual HRESULT startElement(const char16_t* uri, int uriLength, const char16_t* localName,
                               int localNameLength, const char16_t* qName, int qNameLength,
                               ISAXAttributes* attributes) = 0;
  virtual HRESULT endElement(const char16_t* uri, int uriLength, const char16_t* localName,
                             int localNameLength, const char16_t* qName, int qNameLength) = 0;
  // One maximal run of character data between two pieces of markup.
  virtual HRESULT characters(const char16_t* chars, int length) = 0;
  virtual HRESULT ignorableWhitespace(const char16_t* chars, int length) = 0;
  virtual HRESULT processingInstruction(const char16_t* target, int targetLength,
                                        const char16_t* data, int dataLength) = 0;
  virtual HRESULT skippedEntity(const char16_t* name, int nameLength) = 0;

 protected:
  ~ISAXContentHandler() = default;
};

// Problems found in the document. `message` is NUL-terminated and ends in a
// line end; `code` is a failure status. After fatalError the parse ends and
// returns `code`.
struct ISAXErrorHandler : IUnknown {
  virtual HRESULT error(ISAXLocator* locator, const char16_t* message, HRESULT code) = 0;
  virtual HRESULT fatalError(ISAXLocator* locator, const char16_t* message, HRESULT code) = 0;
  virtual HRESULT ignorableWarning(ISAXLocator* locator, const char16_t* message, HRESULT code) = 0;

 protected:
  ~ISAXErrorHandler() = default;
};

// Declarations of the document type declaration. Parameter entity names
// begin with '%'. Absent texts are null with length 0.
struct ISAXDeclHandler : IUnknown {
  // `model`: "EMPTY", "ANY" or the content model, e.g. "(#PCDATA|b)*".
  virtual HRESULT elementDecl(const char16_t* name, int nameLength, const char16_t* model,
                              int modelLength) = 0;
  // `type`: "CDATA", "ID", ..., "(a|b)" or "NOTATION (a|b)"; `valueDefault`:
  // "#IMPLIED", "#REQUIRED", "#FIXED" or absent.
  virtual HRESULT attributeDecl(const char16_t* elementName, int elementNameLength,
                                const char16_t* attributeName, int attributeNameLength,
                                const char16_t* type, int typeLength, const char16_t* valueDefault,
                                int valueDefaultLength, const char16_t* value, int valueLength) = 0;
  virtual HRESULT internalEntityDecl(const char16_t* name, int nameLength, const char16_t* value,
                                     int valueLength) = 0;
  virtual HRESULT externalEntityDecl(const char16_t* name, int nameLength, const char16_t* publicId,
                                     int publicIdLength, const char16_t* systemId,
                                     int systemIdLength) = 0;

 protected:
  ~ISAXDeclHandler() = default;
};

// Notations and unparsed entities.
struct ISAXDTDHandler : IUnknown {
  virtual HRESULT notationDecl(const char16_t* name, int nameLength, const char16_t* publicId,
                               int publicIdLength, const char16_t* systemId,
                               int systemIdLength) = 0;
  virtual HRESULT unparsedEntityDecl(const char16_t* name, int nameLength, const char16_t* publicId,
                                     int publicIdLength, const char16_t* systemId,
                                     int systemIdLength, const char16_t* notationName,
                                     int notationNameLength) = 0;

 protected:
  ~ISAXDTDHandler() = default;
};

// The reader. Handlers are held with a reference while attached; null
// detaches. Parsing calls the handlers synchronously on the calling thread
// and returns S_OK, or the failure status of the first fatal error (also
// given to fatalError), or a handler's failure status. A parse started from
// inside a handler of the same reader fails with E_UNEXPECTED.
struct ISAXXMLReader : IUnknown {
  // kDeclarationHandlerProperty only; E_INVALIDARG for any other name or
  // for an unknown that is no ISAXDeclHandler.
  virtual HRESULT getProperty(const char16_t* name, VARIANT* value) = 0;
  virtual HRESULT putProperty(const char16_t* name, VARIANT value) = 0;
  // The attached handler with a reference added, or null.
  virtual HRESULT getContentHandler(ISAXContentHandler** handler) = 0;
  virtual HRESULT putContentHandler(ISAXContentHandler* handler) = 0;
  virtual HRESULT getDTDHandler(ISAXDTDHandler** handler) = 0;
  virtual HRESULT putDTDHandler(ISAXDTDHandler* handler) = 0;
  virtual HRESULT getErrorHandler(ISAXErrorHandler** handler) = 0;
  virtual HRESULT putErrorHandler(ISAXErrorHandler* handler) = 0;
  // Parses the bytes of a VARIANT of type VT_ARRAY|VT_UI1 (one dimension);
  // E_INVALIDARG for any other type.
  virtual HRESULT parse(VARIANT input) = 0;
  // Parses the file at `url`, a plain file path (NUL-terminated); no network
  // is ever used. The path is turned into bytes with the narrow code page of
  // the process locale, or UTF-8 where that cannot express it.
  virtual HRESULT parseURL(const char16_t* url) = 0;
  // Parses the file whose path is exactly these bytes (NUL-terminated).
  virtual HRESULT parseFile(const char* path) = 0;
  // Parses what can be read from `fd` (left open) from its current offset:
  // a caller that has already opened the file need not open it again.
  // E_INVALIDARG for a negative descriptor.
  virtual HRESULT parseDescriptor(int fd) = 0;

 protected:
  ~ISAXXMLReader() = default;
};

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_SAX_H
