// A SAX handler object for tests: implements all four callback interfaces
// and records every event as one line of UTF-8 text.
#ifndef NODUS_TESTS_SUPPORT_SAXRECORDER_H
#define NODUS_TESTS_SUPPORT_SAXRECORDER_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/sax/sax.h"

namespace nodus::test {

// UTF-8 of `n` UTF-16 units; "(null)" for a null pointer.
std::string Utf8(const char16_t* text, int n);

class SaxRecorder final : public sax::ISAXContentHandler,
                          public sax::ISAXErrorHandler,
                          public sax::ISAXDeclHandler,
                          public sax::ISAXDTDHandler {
 public:
  SaxRecorder() = default;
  SaxRecorder(const SaxRecorder&) = delete;
  SaxRecorder& operator=(const SaxRecorder&) = delete;

  // Lines such as "<{urn:x}db p:db a=1>", "chars 'text'", "</db>",
  // "fatal 0xC00CE04C 3:10 message", "elementDecl a (b|c)*".
  std::vector<std::string> events;
  // Only the error callbacks, each as "fatal|error|warning <code> line:col".
  std::vector<std::string> errors;
  // Messages as given, for checks on their form.
  std::vector<std::u16string> messages;
  // The reference count; the object is never destroyed by Release (tests
  // own it on the stack and check the count instead).
  int refs = 0;
  // When set, this event name ("characters", "startElement", ...) returns
  // E_FAIL the first time it is called.
  std::string failOn;
  // When set, each event's line ends in " @LINE:COLUMN", the locator's
  // position as the event came.
  bool positions = false;

  sax::ISAXContentHandler* Content() { return this; }
  sax::ISAXErrorHandler* Errors() { return this; }
  sax::ISAXDeclHandler* Decl() { return this; }
  sax::ISAXDTDHandler* Dtd() { return this; }
  // Everything recorded, one event a line.
  std::string Joined() const;
  // Attaches the recorder to `reader` as its error, DTD and declaration
  // handler, and `content` (the recorder's own when null) as its content
  // handler.
  void AttachTo(sax::ISAXXMLReader* reader, sax::ISAXContentHandler* content = nullptr);

  // IUnknown, shared by the four interfaces.
  com::HRESULT QueryInterface(const com::IID& iid, void** out) override;
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }

  // ISAXContentHandler
  com::HRESULT putDocumentLocator(sax::ISAXLocator* locator) override;
  com::HRESULT startDocument() override;
  com::HRESULT endDocument() override;
  com::HRESULT startPrefixMapping(const char16_t* prefix, int prefixLength, const char16_t* uri,
                                  int uriLength) override;
  com::HRESULT endPrefixMapping(const char16_t* prefix, int prefixLength) override;
  com::HRESULT startElement(const char16_t* uri, int uriLength, const char16_t* localName,
                            int localNameLength, const char16_t* qName, int qNameLength,
                            sax::ISAXAttributes* attributes) override;
  com::HRESULT endElement(const char16_t* uri, int uriLength, const char16_t* localName,
                          int localNameLength, const char16_t* qName, int qNameLength) override;
  com::HRESULT characters(const char16_t* chars, int length) override;
  com::HRESULT ignorableWhitespace(const char16_t* chars, int length) override;
  com::HRESULT processingInstruction(const char16_t* target, int targetLength, const char16_t* data,
                                     int dataLength) override;
  com::HRESULT skippedEntity(const char16_t* name, int nameLength) override;

  // ISAXErrorHandler
  com::HRESULT error(sax::ISAXLocator* locator, const char16_t* message,
                     com::HRESULT code) override;
  com::HRESULT fatalError(sax::ISAXLocator* locator, const char16_t* message,
                          com::HRESULT code) override;
  com::HRESULT ignorableWarning(sax::ISAXLocator* locator, const char16_t* message,
                                com::HRESULT code) override;

  // ISAXDeclHandler
  com::HRESULT elementDecl(const char16_t* name, int nameLength, const char16_t* model,
                           int modelLength) override;
  com::HRESULT attributeDecl(const char16_t* elementName, int elementNameLength,
                             const char16_t* attributeName, int attributeNameLength,
                             const char16_t* type, int typeLength, const char16_t* valueDefault,
                             int valueDefaultLength, const char16_t* value,
                             int valueLength) override;
  com::HRESULT internalEntityDecl(const char16_t* name, int nameLength, const char16_t* value,
                                  int valueLength) override;
  com::HRESULT externalEntityDecl(const char16_t* name, int nameLength, const char16_t* publicId,
                                  int publicIdLength, const char16_t* systemId,
                                  int systemIdLength) override;

  // ISAXDTDHandler
  com::HRESULT notationDecl(const char16_t* name, int nameLength, const char16_t* publicId,
                            int publicIdLength, const char16_t* systemId,
                            int systemIdLength) override;
  com::HRESULT unparsedEntityDecl(const char16_t* name, int nameLength, const char16_t* publicId,
                                  int publicIdLength, const char16_t* systemId, int systemIdLength,
                                  const char16_t* notationName, int notationNameLength) override;

 private:
  com::HRESULT Record(const char* name, std::string line);
  com::HRESULT RecordError(const char* kind, sax::ISAXLocator* locator, const char16_t* message,
                           com::HRESULT code);
  sax::ISAXLocator* locator_ = nullptr;
};

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_SAXRECORDER_H
