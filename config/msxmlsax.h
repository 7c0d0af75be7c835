// XML loads: the SAX handler objects that turn the reader's events into a
// tree, and the loader that runs the reader over a file or a buffer.
#ifndef NODUS_CONFIG_MSXMLSAX_H
#define NODUS_CONFIG_MSXMLSAX_H

#include <cstdint>

#include "config/encoding.h"
#include "config/saxbuild.h"
#include "nodus/cfgsvr.h"
#include "platform/com/refcounted.h"
#include "platform/crt/codepage.h"
#include "platform/crt/kept.h"
#include "platform/sax/sax.h"
#include "platform/sax/saxutf8.h"
#include "platform/sax/utf16.h"

namespace nodus {

// Converts every name, value and text chunk to the narrow code page in force
// and forwards the events to the subtree builder. Only an allocation failure
// stops a parse: the load then yields no tree.
// It takes the reader's UTF-8 text where the reader offers it, with the
// same results as through UTF-16.
// Each handler counts its references from 0 and answers IUnknown and its own
// interfaces (com/refcounted.h). A thread keeps the block of its last
// handler of each kind for its next load.
class CfgSaxContentHandler final
    : public com::RefCounted<CfgSaxContentHandler,
                             com::Identity<sax::ISAXUtf8ContentHandler, sax::IID_ISAXContentHandler,
                                           sax::IID_ISAXUtf8ContentHandler>,
                             crt::KeptBlock<CfgSaxContentHandler>> {
 public:
  // A handler over `context` (not owned) with count 0. A handler that
  // cannot be allocated ends the process through a failed assertion.
  static CfgSaxContentHandler* Create(SaxBuildContext* context);

  com::HRESULT putDocumentLocator(sax::ISAXLocator*) override { return com::S_OK; }
  com::HRESULT startDocument() override;
  com::HRESULT endDocument() override;
  com::HRESULT startPrefixMapping(const char16_t*, int, const char16_t*, int) override {
    return com::S_OK;
  }
  com::HRESULT endPrefixMapping(const char16_t*, int) override { return com::S_OK; }
  com::HRESULT startElement(const char16_t* uri, int uriLength, const char16_t* localName,
                            int localNameLength, const char16_t* qName, int qNameLength,
                            sax::ISAXAttributes* attributes) override;
  com::HRESULT endElement(const char16_t*, int, const char16_t*, int, const char16_t*,
                          int) override;
  com::HRESULT characters(const char16_t* chars, int length) override;
  com::HRESULT ignorableWhitespace(const char16_t*, int) override { return com::S_OK; }
  com::HRESULT processingInstruction(const char16_t*, int, const char16_t*, int) override;
  com::HRESULT skippedEntity(const char16_t*, int) override { return com::S_OK; }
  com::HRESULT startElementUtf8(const char* localName, std::size_t localNameLength,
                                const sax::Utf8Attribute* attributes, std::size_t count) override;
  com::HRESULT endElementUtf8(const char*, std::size_t) override;
  com::HRESULT charactersUtf8(const char* text, std::size_t length) override;

 private:
  friend RefCounted;
  explicit CfgSaxContentHandler(SaxBuildContext* context) : context_(context) {}
  ~CfgSaxContentHandler();
  // Room for `count` attributes' converted names and values.
  bool ReserveAttributes(std::size_t count);
  // Whether every name and value of the `count` attributes is its own
  // narrow form, so that the list needs no conversion at all.
  bool AttributesNarrowAlready(const sax::Utf8Attribute* attributes, std::size_t count) const;

  SaxBuildContext* context_;
  NarrowConverter converter_;
  sax::Utf16Buffer wide_;  // UTF-8 text that is not ASCII, on its way

 public:
  // Conversion buffers kept from one event to the next, so that a parse
  // allocates only while they grow to the largest item seen. A handler
  // takes over those the last handler of its thread left behind, so that a
  // thread's loads of small files stop allocating them at all.
  struct Buffers {
    crt::NarrowBuffer name;
    crt::NarrowBuffer text;
    crt::NarrowBuffer* attrTexts = nullptr;  // two per attribute: name, value
    SaxAttribute* attrs = nullptr;
    std::size_t attrCapacity = 0;
  };

 private:
  Buffers buffers_;
};

// Prints the reader's errors on stdout, in the narrow code page in force.
class CfgSaxErrorHandler final
    : public com::RefCounted<CfgSaxErrorHandler,
                             com::Identity<sax::ISAXErrorHandler, sax::IID_ISAXErrorHandler>,
                             crt::KeptBlock<CfgSaxErrorHandler>> {
 public:
  static CfgSaxErrorHandler* Create();

  com::HRESULT error(sax::ISAXLocator* locator, const char16_t* message,
                     com::HRESULT code) override;
  com::HRESULT fatalError(sax::ISAXLocator* locator, const char16_t* message,
                          com::HRESULT code) override;
  com::HRESULT ignorableWarning(sax::ISAXLocator*, const char16_t*, com::HRESULT) override {
    return com::S_OK;
  }

 private:
  friend RefCounted;
  CfgSaxErrorHandler() = default;
  ~CfgSaxErrorHandler() = default;
};

// Prints a fixed marker for each declaration; builds nothing.
class CfgSaxDeclHandler final
    : public com::RefCounted<CfgSaxDeclHandler,
                             com::Identity<sax::ISAXDeclHandler, sax::IID_ISAXDeclHandler>,
                             crt::KeptBlock<CfgSaxDeclHandler>> {
 public:
  static CfgSaxDeclHandler* Create();

  com::HRESULT elementDecl(const char16_t*, int, const char16_t*, int) override;
  com::HRESULT attributeDecl(const char16_t*, int, const char16_t*, int, const char16_t*, int,
                             const char16_t*, int, const char16_t*, int) override;
  com::HRESULT internalEntityDecl(const char16_t*, int, const char16_t*, int) override;
  com::HRESULT externalEntityDecl(const char16_t*, int, const char16_t*, int, const char16_t*,
                                  int) override;

 private:
  friend RefCounted;
  CfgSaxDeclHandler() = default;
  ~CfgSaxDeclHandler() = default;
};

// Prints a fixed marker for each notation and unparsed entity.
class CfgSaxDtdHandler final
    : public com::RefCounted<CfgSaxDtdHandler,
                             com::Identity<sax::ISAXDTDHandler, sax::IID_ISAXDTDHandler>,
                             crt::KeptBlock<CfgSaxDtdHandler>> {
 public:
  static CfgSaxDtdHandler* Create();

  com::HRESULT notationDecl(const char16_t*, int, const char16_t*, int, const char16_t*,
                            int) override;
  com::HRESULT unparsedEntityDecl(const char16_t*, int, const char16_t*, int, const char16_t*, int,
                                  const char16_t*, int) override;

 private:
  friend RefCounted;
  CfgSaxDtdHandler() = default;
  ~CfgSaxDtdHandler() = default;
};

// The stateless loader the maker makes for each XML load.
class CfgXmlLoader {
 public:
  // The root of the subtree that `rootPath` selects in the XML file at
  // `path` (opened by exactly these bytes), or null. The root carries no
  // reference yet. The reader's errors are printed on stdout.
  RCfgObj* LoadXmlFile(const char* path, const char* rootPath);
  // The same over `length` bytes of XML at `buffer`; null for a null buffer
  // or a negative length. Declarations are not reported.
  RCfgObj* LoadXmlBuffer(const char* buffer, int32_t length, const char* rootPath);
};

}  // namespace nodus

#endif  // NODUS_CONFIG_MSXMLSAX_H
