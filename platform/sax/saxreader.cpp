// The SAX2 reader component over libxml2's SAX2 push parser, with a scanner
// of its own for the usual configuration document: its COM surface, and the
// factory and test hooks.
#include "platform/sax/readerimpl.h"

#include <unistd.h>

#include <cwchar>

#include "platform/com/classes.h"
#include "platform/crt/readfile.h"

namespace nodus::sax {
namespace reader {

// Drops the references held on the four attached handlers. utf8_ is not released because it
// borrows the reference held through content_.
SaxXmlReader::~SaxXmlReader() {
  if (content_) content_->Release();
  if (errors_) errors_->Release();
  if (dtd_) dtd_->Release();
  if (decl_) decl_->Release();
  crt::Free(prefixes_);
  crt::Free(defaultCounts_);
  crt::Free(subset_);
  // Only arrays that have grown past kHeldAttributes are freed here. At or below that capacity,
  // attrs8_ and gathered_ must not be passed to crt::Free.
  if (attrsCapacity_ > kHeldAttributes) {
    crt::Free(attrs8_);
    crt::Free(gathered_);
  }
}

// Probes the handler for the UTF-8 interface once, at attach time, and keeps the answer in utf8_.
// A handler without it, or a null one, leaves utf8_ null, so no pointer to an earlier handler
// survives.
HRESULT SaxXmlReader::putContentHandler(ISAXContentHandler* handler) {
  ISAXUtf8ContentHandler* utf8 = nullptr;
  if (handler) {
    void* found = nullptr;
    if (handler->QueryInterface(IID_ISAXUtf8ContentHandler, &found) == S_OK && found) {
      utf8 = static_cast<ISAXUtf8ContentHandler*>(found);
      // The same object as the handler, which the reader holds anyway.
      utf8->Release();
    }
  }
  HRESULT hr = Put(content_, handler);
  utf8_ = utf8;
  return hr;
}

HRESULT SaxXmlReader::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A private identity check rather than a COM interface: it yields the concrete object so the
  // free functions below can reach members outside ISAXXMLReader. Callers must not Release the
  // result.
  if (iid == IID_SaxXmlReaderObject) {
    *out = this;  // no reference: SetReaderChunkSize only looks
    return S_OK;
  }
  if (iid != com::IID_IUnknown && iid != IID_ISAXXMLReader) return E_NOINTERFACE;
  *out = static_cast<ISAXXMLReader*>(this);
  AddRef();
  return S_OK;
}

bool IsDeclarationHandlerProperty(const char16_t* name) {
  // Our own loads pass the constant itself.
  if (name == kDeclarationHandlerProperty) return true;
  // Callers may pass their own copy of the name, so a pointer mismatch falls back to comparing
  // text. A null name gives false.
  return name && SameText(name, Length(Utf16Length(name)), kDeclarationHandlerProperty,
                          Length(Utf16Length(kDeclarationHandlerProperty)));
}

HRESULT SaxXmlReader::getProperty(const char16_t* name, VARIANT* value) {
  if (!value) return E_POINTER;
  if (!IsDeclarationHandlerProperty(name)) return E_INVALIDARG;
  // With no handler attached the result is still VT_UNKNOWN, holding a null pointer. Otherwise the
  // caller owns the added reference.
  value->vt = com::VT_UNKNOWN;
  value->unknown = decl_;
  if (decl_) decl_->AddRef();
  return S_OK;
}

HRESULT SaxXmlReader::putProperty(const char16_t* name, VARIANT value) {
  if (!IsDeclarationHandlerProperty(name)) return E_INVALIDARG;
  ISAXDeclHandler* handler = nullptr;
  if (value.vt == com::VT_UNKNOWN && value.unknown) {
    void* found = nullptr;
    // On refusal the handler already attached stays in place.
    if (FAILED(value.unknown->QueryInterface(IID_ISAXDeclHandler, &found))) return E_INVALIDARG;
    handler = static_cast<ISAXDeclHandler*>(found);
  } else if (value.vt != com::VT_EMPTY && value.vt != com::VT_UNKNOWN) {
    return E_INVALIDARG;
  }
  // The new handler is stored, with its own reference, before the old one is released. Putting the
  // same handler again therefore cannot destroy it, and code run by that Release sees the new
  // state.
  ISAXDeclHandler* old = decl_;
  decl_ = handler;  // the reference from QueryInterface is the reader's
  if (old) old->Release();
  return S_OK;
}

HRESULT SaxXmlReader::parse(VARIANT input) {
  if (input.vt != (com::VT_ARRAY | com::VT_UI1) || !input.array) return E_INVALIDARG;
  void* data = nullptr;
  HRESULT hr = com::SafeArrayAccessData(input.array, &data);
  if (FAILED(hr)) return hr;
  systemId_ = nullptr;
  // The array stays accessed for the whole run, because the parser reads its bytes in place. The
  // descriptor -1 marks input from memory; the file paths pass null, 0 and a real descriptor
  // instead.
  hr = Run(static_cast<const unsigned char*>(data), input.array->count, -1);
  com::SafeArrayUnaccessData(input.array);
  return hr;
}

HRESULT SaxXmlReader::parseURL(const char16_t* url) {
  if (!url) return E_POINTER;
  // A nested call has to leave here, before the reset of systemId_ below could touch the parse
  // under way.
  if (parsing_) return E_UNEXPECTED;
  std::size_t n = Utf16Length(url);
  // The path back in the narrow code page it most likely came from; where
  // that cannot express it, UTF-8.
  std::size_t capacity = n * (MB_LEN_MAX > 4 ? MB_LEN_MAX : 4) + 1;
  char* path = static_cast<char*>(crt::Allocate(capacity));
  if (!path) return E_OUTOFMEMORY;
  std::mbstate_t state{};
  std::size_t used = 0;
  bool narrow = true;
  for (std::size_t i = 0; i < n && narrow; ++i) {
    char32_t cp = url[i];
    // Joins a surrogate pair into one code point, since wcrtomb takes whole characters: D83D DE00
    // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra increment skips the low half.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && url[i + 1] >= 0xDC00 && url[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (url[i + 1] - 0xDC00);
      ++i;
    }
    std::size_t written = std::wcrtomb(path + used, static_cast<wchar_t>(cp), &state);
    if (written == static_cast<std::size_t>(-1))
      narrow = false;
    else
      used += written;
  }
  // One inexpressible character discards the whole narrow attempt: UTF-8 is written again from the
  // start of the buffer, so the two encodings never mix in one path.
  if (!narrow) used = Utf16ToUtf8(url, n, path);
  path[used] = '\0';
  HRESULT hr = parseFile(path);
  systemId_ = nullptr;
  crt::Free(path);
  return hr;
}

HRESULT SaxXmlReader::parseFile(const char* path) {
  if (!path) return E_POINTER;
  if (parsing_) return E_UNEXPECTED;
  int fd = crt::OpenForReading(path);
  if (fd < 0) return SAX_E_CANNOT_OPEN;
  HRESULT hr = Run(nullptr, 0, fd);
  ::close(fd);
  return hr;
}

HRESULT SaxXmlReader::parseDescriptor(int fd) {
  if (fd < 0) return E_INVALIDARG;
  return Run(nullptr, 0, fd);
}

}  // namespace reader

using reader::SaxXmlReader;
using reader::IID_SaxXmlReaderObject;
using reader::g_libraryOnly;
using reader::g_scannedDocuments;
using com::E_INVALIDARG;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::FAILED;
using com::S_OK;

HRESULT CreateSaxXmlReader(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  void* block = crt::KeptBlock<SaxXmlReader>::Take();
  if (!block) return E_OUTOFMEMORY;
  auto* reader = new (block) SaxXmlReader();
  // This temporary reference keeps the object alive across QueryInterface. On success the caller's
  // reference remains after the Release; if the interface is refused, that Release gives up the
  // last one.
  reader->AddRef();
  HRESULT hr = reader->QueryInterface(iid, out);
  reader->Release();
  return hr;
}

namespace {

// The reader's entry in the runtime's class table, made as the module loads.
[[maybe_unused]] const bool g_readerClassRegistered =
    com::RegisterClassFactory(CLSID_SAXXMLReader, &CreateSaxXmlReader);

}  // namespace

HRESULT ParseDescriptorAfterHead(ISAXXMLReader* reader, const char* head, std::size_t n, int fd) {
  // A null head is accepted only together with a zero count.
  if (!reader || (!head && n)) return E_INVALIDARG;
  void* object = nullptr;
  if (FAILED(reader->QueryInterface(IID_SaxXmlReaderObject, &object))) return E_INVALIDARG;
  return static_cast<SaxXmlReader*>(object)->ParseAfterHead(head, n, fd);
}

void UseLibraryPathOnly(bool only) { g_libraryOnly.store(only, std::memory_order_relaxed); }

unsigned long ScannedDocumentCount() { return g_scannedDocuments.load(std::memory_order_relaxed); }

void SetScanPartBytes(std::size_t bytes) {
  // Zero restores the default, kScanPartBytes.
  reader::g_scanPartBytes.store(bytes ? bytes : reader::kScanPartBytes, std::memory_order_relaxed);
}

HRESULT SetReaderChunkSize(ISAXXMLReader* reader, std::size_t bytes) {
  if (!reader || bytes == 0) return E_INVALIDARG;
  void* object = nullptr;
  if (FAILED(reader->QueryInterface(IID_SaxXmlReaderObject, &object))) return E_INVALIDARG;
  static_cast<SaxXmlReader*>(object)->SetChunkSize(bytes);
  return S_OK;
}

}  // namespace nodus::sax

