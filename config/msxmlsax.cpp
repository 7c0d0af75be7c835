// XML loads: the SAX handler objects and the loader.
#include "config/msxmlsax.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/cfgobj.h"
#include "config/encoding.h"
#include "platform/com/com.h"
#include "platform/com/variant.h"
#include "platform/crt/alloc.h"
#include "platform/crt/console.h"
#include "platform/crt/readfile.h"
#include "platform/sax/saxreader.h"
#include "platform/sax/xmlspace.h"

namespace nodus {
namespace {

using com::HRESULT;

// The first read of a file: the head its declaration is read from, and the
// whole of a small file.
constexpr std::size_t kHeadReadBytes = 4096;
static_assert(kHeadReadBytes >= kSniffHeadBytes, "the head holds the declaration");

// The reader is asked for with every in-process and local-server context.
constexpr uint32_t kReaderClassContext =
    com::CLSCTX_INPROC_SERVER | com::CLSCTX_INPROC_HANDLER | com::CLSCTX_LOCAL_SERVER;

// A handler object that cannot be allocated ends the process with an
// assertion report naming the expression, the source and a line. The lines
// are not lines of this file: each is the line of the handler's factory in
// the module's first source, which hosts have always seen in that report
// and may look for. So they are constants, which no edit here moves.
constexpr const char kAssertSource[] = "config/msxmlsax";
// CfgSaxContentHandler::Create, "pSAXContentHandler!=NULL".
constexpr int kContentHandlerAssertLine = 46;
// CfgSaxErrorHandler::Create, "pHandler!=NULL".
constexpr int kErrorHandlerAssertLine = 273;
// CfgSaxDeclHandler::Create, "pHandler!=NULL".
constexpr int kDeclHandlerAssertLine = 346;
// CfgSaxDtdHandler::Create, "pHandler!=NULL".
constexpr int kDtdHandlerAssertLine = 443;

[[noreturn]] void HandlerAllocationFailed(const char* expression, int line) {
  std::fflush(stdout);
  std::fprintf(stderr, "libcfgsvr.so: %s:%d: Assertion `%s' failed.\n", kAssertSource, line,
               expression);
  std::abort();
}

// Converts UTF-16 text to the narrow code page in force and prints it.
void PrintWide(const char16_t* text, std::size_t count) {
  crt::NarrowBuffer narrow;
  if (WideToNarrow(text, count, &narrow)) crt::PrintToStdout(narrow.bytes, narrow.length);
  crt::FreeNarrowBuffer(&narrow);
}

void PrintWide(const char16_t* text) {
  std::size_t count = 0;
  while (text && text[count]) ++count;
  PrintWide(text, count);
}

void PrintNumber(long value) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%ld", value);
  crt::PrintToStdout(digits, static_cast<std::size_t>(n));
}

// "错误号: %d\n错误信息: %s错误位置: %d列 %d行\n", piece by piece: the message
// is printed as it comes, so its own line end closes its line.
void PrintParseError(sax::ISAXLocator* locator, const char16_t* message, HRESULT code) {
  int column = 0;
  int line = 0;
  if (locator) {
    locator->getColumnNumber(&column);
    locator->getLineNumber(&line);
  }
  PrintWide(u"错误号: ");
  PrintNumber(code);
  PrintWide(u"\n错误信息: ");
  PrintWide(message);
  PrintWide(u"错误位置: ");
  PrintNumber(column);
  PrintWide(u"列 ");
  PrintNumber(line);
  PrintWide(u"行\n");
}

}  // namespace

// ---- content handler ----

namespace {

using Buffers = CfgSaxContentHandler::Buffers;

// Buffers larger than this together go back to the heap rather than wait
// for the thread's next load.
constexpr std::size_t kMaxKeptBufferBytes = 64 * 1024;

void FreeBuffers(Buffers& b) {
  crt::FreeNarrowBuffer(&b.name);
  crt::FreeNarrowBuffer(&b.text);
  for (std::size_t i = 0; i < 2 * b.attrCapacity; ++i) crt::FreeNarrowBuffer(&b.attrTexts[i]);
  crt::Free(b.attrTexts);
  crt::Free(b.attrs);
  b = Buffers{};
}

std::size_t BufferBytes(const Buffers& b) {
  std::size_t bytes = b.name.capacity + b.text.capacity +
                      b.attrCapacity * (2 * sizeof(crt::NarrowBuffer) + sizeof(SaxAttribute));
  for (std::size_t i = 0; i < 2 * b.attrCapacity; ++i) bytes += b.attrTexts[i].capacity;
  return bytes;
}

// The conversion buffers of the thread's last content handler, for its next.
class LastHandlerBuffers final : public crt::Kept {
 public:
  constexpr LastHandlerBuffers() = default;
  // Moves the kept buffers into `b`, which is empty, if there are any.
  void TakeInto(Buffers& b) {
    if (!held_) return;
    b = buffers_;
    buffers_ = Buffers{};
    held_ = false;
    Dropped();
  }
  // Keeps `b` for the next handler; false, and the caller frees them, when
  // the thread keeps other buffers already, they are too large, or the
  // thread may not keep them.
  bool Keep(const Buffers& b) {
    if (held_) return false;
    std::size_t bytes = BufferBytes(b);
    if (bytes > kMaxKeptBufferBytes || !Admit(bytes)) return false;
    buffers_ = b;
    held_ = true;
    return true;
  }

 private:
  void Release() override {
    FreeBuffers(buffers_);
    held_ = false;
  }

  Buffers buffers_;
  bool held_ = false;
};
thread_local LastHandlerBuffers t_lastHandlerBuffers;

}  // namespace

CfgSaxContentHandler* CfgSaxContentHandler::Create(SaxBuildContext* context) {
  void* block = crt::KeptBlock<CfgSaxContentHandler>::Take();
  if (!block) HandlerAllocationFailed("pSAXContentHandler!=NULL", kContentHandlerAssertLine);
  auto* handler = new (block) CfgSaxContentHandler(context);
  t_lastHandlerBuffers.TakeInto(handler->buffers_);
  return handler;
}

CfgSaxContentHandler::~CfgSaxContentHandler() {
  if (!t_lastHandlerBuffers.Keep(buffers_)) FreeBuffers(buffers_);
}

HRESULT CfgSaxContentHandler::startDocument() {
  converter_.Capture();
  context_->StartDocument();
  return com::S_OK;
}

HRESULT CfgSaxContentHandler::endDocument() {
  context_->EndDocument();
  return com::S_OK;
}

bool CfgSaxContentHandler::ReserveAttributes(std::size_t count) {
  if (count <= buffers_.attrCapacity) return true;
  auto* texts = static_cast<crt::NarrowBuffer*>(
      crt::Reallocate(buffers_.attrTexts, 2 * count * sizeof(crt::NarrowBuffer)));
  if (!texts) return false;
  buffers_.attrTexts = texts;
  for (std::size_t i = 2 * buffers_.attrCapacity; i < 2 * count; ++i)
    buffers_.attrTexts[i] = crt::NarrowBuffer{};
  // attrTexts now owns 2 * count buffers, whatever happens to attrs.
  std::size_t old = buffers_.attrCapacity;
  buffers_.attrCapacity = count;
  auto* attrs =
      static_cast<SaxAttribute*>(crt::Reallocate(buffers_.attrs, count * sizeof(SaxAttribute)));
  if (!attrs) {
    // Keep the pair arrays in step: the attribute array still has `old`.
    buffers_.attrCapacity = old;
    for (std::size_t i = 2 * old; i < 2 * count; ++i) crt::FreeNarrowBuffer(&buffers_.attrTexts[i]);
    return false;
  }
  buffers_.attrs = attrs;
  return true;
}

bool CfgSaxContentHandler::AttributesNarrowAlready(const sax::Utf8Attribute* attributes,
                                                   std::size_t count) const {
  for (std::size_t i = 0; i < count; ++i) {
    const sax::Utf8Attribute& a = attributes[i];
    if (!converter_.IsNarrowAlready(a.localName, a.localNameLength) ||
        !converter_.IsNarrowAlready(a.value, a.valueLength)) {
      return false;
    }
  }
  return true;
}

HRESULT CfgSaxContentHandler::startElement(const char16_t*, int, const char16_t* localName,
                                           int localNameLength, const char16_t*, int,
                                           sax::ISAXAttributes* attributes) {
  if (!converter_.Convert(localName, static_cast<std::size_t>(localNameLength), &buffers_.name)) {
    return com::E_OUTOFMEMORY;
  }
  int count = 0;
  if (attributes && com::FAILED(attributes->getLength(&count))) count = 0;
  std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
  if (!ReserveAttributes(n)) return com::E_OUTOFMEMORY;
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t* name = nullptr;
    const char16_t* value = nullptr;
    int nameLength = 0;
    int valueLength = 0;
    attributes->getLocalName(static_cast<int>(i), &name, &nameLength);
    attributes->getValue(static_cast<int>(i), &value, &valueLength);
    crt::NarrowBuffer* nameText = &buffers_.attrTexts[2 * i];
    crt::NarrowBuffer* valueText = &buffers_.attrTexts[2 * i + 1];
    if (!converter_.Convert(name, static_cast<std::size_t>(nameLength), nameText) ||
        !converter_.Convert(value, static_cast<std::size_t>(valueLength), valueText)) {
      return com::E_OUTOFMEMORY;
    }
    buffers_.attrs[i] =
        SaxAttribute{nameText->bytes, valueText->bytes, nameText->length, valueText->length};
  }
  context_->StartElement(buffers_.name.bytes, buffers_.attrs, n, buffers_.name.length);
  // A build that ran out of memory can only end without a tree: stop early.
  return context_->failed() ? com::E_OUTOFMEMORY : com::S_OK;
}

HRESULT CfgSaxContentHandler::endElement(const char16_t*, int, const char16_t*, int,
                                         const char16_t*, int) {
  context_->EndElement();
  return context_->failed() ? com::E_OUTOFMEMORY : com::S_OK;
}

HRESULT CfgSaxContentHandler::characters(const char16_t* chars, int length) {
  // Runs of XML blanks (the indentation between elements, mostly) add nothing
  // to any node: they need no conversion.
  if (chars && sax::IsXmlSpaceRun(chars, length)) {
    return context_->failed() ? com::E_OUTOFMEMORY : com::S_OK;
  }
  if (!converter_.Convert(chars, length > 0 ? static_cast<std::size_t>(length) : 0,
                          &buffers_.text)) {
    return com::E_OUTOFMEMORY;
  }
  context_->Characters(buffers_.text.bytes, buffers_.text.length);
  return context_->failed() ? com::E_OUTOFMEMORY : com::S_OK;
}

HRESULT CfgSaxContentHandler::startElementUtf8(const char* localName, std::size_t localNameLength,
                                               const sax::Utf8Attribute* attributes,
                                               std::size_t count) {
  // Names and values that are narrow already go where they are, with their
  // lengths (values are not terminated): the node copies them once.
  // The room for converted attributes is made whether they need it or not,
  // so that a load asks the heap for the same blocks whatever its text.
  const char* name = converter_.NarrowName(localName, localNameLength, &wide_, &buffers_.name);
  if (!name || !ReserveAttributes(count)) return com::E_OUTOFMEMORY;
  std::size_t nameLength = name == localName ? localNameLength : buffers_.name.length;
  // The usual tag, ASCII throughout: the reader's own list serves as it is.
  if (AttributesNarrowAlready(attributes, count)) {
    context_->StartElement(name, attributes, count, nameLength);
    return context_->failed() ? com::E_OUTOFMEMORY : com::S_OK;
  }
  for (std::size_t i = 0; i < count; ++i) {
    crt::NarrowBuffer* nameText = &buffers_.attrTexts[2 * i];
    crt::NarrowBuffer* valueText = &buffers_.attrTexts[2 * i + 1];
    const sax::Utf8Attribute& a = attributes[i];
    const char* attrName = converter_.NarrowName(a.localName, a.localNameLength, &wide_, nameText);
    const char* value = converter_.NarrowName(a.value, a.valueLength, &wide_, valueText);
    if (!attrName || !value) return com::E_OUTOFMEMORY;
    std::size_t attrNameLength = attrName == a.localName ? a.localNameLength : nameText->length;
    std::size_t valueLength = value == a.value ? a.valueLength : valueText->length;
    buffers_.attrs[i] = SaxAttribute{attrName, value, attrNameLength, valueLength};
  }
  context_->StartElement(name, buffers_.attrs, count, nameLength);
  return context_->failed() ? com::E_OUTOFMEMORY : com::S_OK;
}

HRESULT CfgSaxContentHandler::endElementUtf8(const char*, std::size_t) {
  context_->EndElement();
  return context_->failed() ? com::E_OUTOFMEMORY : com::S_OK;
}

HRESULT CfgSaxContentHandler::charactersUtf8(const char* text, std::size_t length) {
  // As for UTF-16 runs: blanks only need no conversion.
  if (sax::IsXmlSpaceRun(text, length)) return context_->failed() ? com::E_OUTOFMEMORY : com::S_OK;
  // The builder copies the run: one that is narrow already goes as it is.
  if (converter_.IsNarrowAlready(text, length)) {
    context_->Characters(text, length);
  } else if (converter_.ConvertUtf8(text, length, &wide_, &buffers_.text)) {
    context_->Characters(buffers_.text.bytes, buffers_.text.length);
  } else {
    return com::E_OUTOFMEMORY;
  }
  return context_->failed() ? com::E_OUTOFMEMORY : com::S_OK;
}

HRESULT CfgSaxContentHandler::processingInstruction(const char16_t*, int, const char16_t*, int) {
  crt::PrintToStdout("instruction\n");
  return com::S_OK;
}

// ---- error handler ----

CfgSaxErrorHandler* CfgSaxErrorHandler::Create() {
  void* block = crt::KeptBlock<CfgSaxErrorHandler>::Take();
  if (!block) HandlerAllocationFailed("pHandler!=NULL", kErrorHandlerAssertLine);
  return new (block) CfgSaxErrorHandler();
}

HRESULT CfgSaxErrorHandler::error(sax::ISAXLocator* locator, const char16_t* message,
                                  HRESULT code) {
  PrintParseError(locator, message, code);
  return com::S_OK;
}

HRESULT CfgSaxErrorHandler::fatalError(sax::ISAXLocator* locator, const char16_t* message,
                                       HRESULT code) {
  PrintWide(u"xml文件解析致命错误\n");
  PrintParseError(locator, message, code);
  return com::S_OK;
}

// ---- declaration and DTD handlers ----

CfgSaxDeclHandler* CfgSaxDeclHandler::Create() {
  void* block = crt::KeptBlock<CfgSaxDeclHandler>::Take();
  if (!block) HandlerAllocationFailed("pHandler!=NULL", kDeclHandlerAssertLine);
  return new (block) CfgSaxDeclHandler();
}

HRESULT CfgSaxDeclHandler::elementDecl(const char16_t*, int, const char16_t*, int) {
  crt::PrintToStdout("elementdecl\n!");
  return com::S_OK;
}

HRESULT CfgSaxDeclHandler::attributeDecl(const char16_t*, int, const char16_t*, int,
                                         const char16_t*, int, const char16_t*, int,
                                         const char16_t*, int) {
  crt::PrintToStdout("attributeDecl\n!");
  return com::S_OK;
}

HRESULT CfgSaxDeclHandler::internalEntityDecl(const char16_t*, int, const char16_t*, int) {
  crt::PrintToStdout("internalEntityDecl\n!");
  return com::S_OK;
}

HRESULT CfgSaxDeclHandler::externalEntityDecl(const char16_t*, int, const char16_t*, int,
                                              const char16_t*, int) {
  crt::PrintToStdout("externalEntityDecl\n!");
  return com::S_OK;
}

CfgSaxDtdHandler* CfgSaxDtdHandler::Create() {
  void* block = crt::KeptBlock<CfgSaxDtdHandler>::Take();
  if (!block) HandlerAllocationFailed("pHandler!=NULL", kDtdHandlerAssertLine);
  return new (block) CfgSaxDtdHandler();
}

HRESULT CfgSaxDtdHandler::notationDecl(const char16_t*, int, const char16_t*, int, const char16_t*,
                                       int) {
  crt::PrintToStdout("del\n");
  return com::S_OK;
}

HRESULT CfgSaxDtdHandler::unparsedEntityDecl(const char16_t*, int, const char16_t*, int,
                                             const char16_t*, int, const char16_t*, int) {
  crt::PrintToStdout("del\n");
  return com::S_OK;
}

// ---- the loader ----

namespace {

// The reader's parse of `n` bytes the caller holds, in an array over them
// that the caller's frame owns: nothing is allocated or copied for it.
HRESULT ParseHeld(sax::ISAXXMLReader* reader, const char* bytes, std::size_t n) {
  com::SAFEARRAY array{com::VT_UI1, 1, static_cast<uint32_t>(n), 0, 0, const_cast<char*>(bytes)};
  com::VARIANT input;
  input.vt = static_cast<com::VARTYPE>(com::VT_ARRAY | com::VT_UI1);
  input.array = &array;
  return reader->parse(input);
}

// One load after its first checks: the runtime initialised for the thread,
// the reader, and the handlers attached to it. Every way out releases what
// was taken, in the order that keeps the context alive while a handler that
// points to it is still attached.
class XmlLoad {
 public:
  explicit XmlLoad(SaxBuildContext* context) : context_(context) { com::CoInitialize(nullptr); }

  // Creates the reader; false when the load must end.
  bool CreateReader() {
    com::IUnknown* object = nullptr;
    HRESULT status = com::CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, kReaderClassContext,
                                           com::IID_IUnknown, reinterpret_cast<void**>(&object));
    if (com::IsAcceptedStatus(status) && object) {
      status = com::OleRun(object);
      if (com::IsAcceptedStatus(status)) {
        status = object->QueryInterface(sax::IID_ISAXXMLReader, reinterpret_cast<void**>(&reader_));
      }
    }
    if (object) object->Release();
    return com::IsAcceptedStatus(status) && reader_;
  }

  // Attaches a handler: the reader takes its own reference; a handler the
  // reader refuses is destroyed here.
  template <class Handler, class Put>
  bool Attach(Handler* handler, Put put) {
    handler->AddRef();
    HRESULT status = (reader_->*put)(handler);
    handler->Release();
    return com::IsAcceptedStatus(status);
  }

  bool AttachContentAndErrorHandlers() {
    return Attach(CfgSaxContentHandler::Create(context_), &sax::ISAXXMLReader::putContentHandler) &&
           Attach(CfgSaxErrorHandler::Create(), &sax::ISAXXMLReader::putErrorHandler);
  }

  // The declaration handler goes in as a property; a reader that refuses it
  // does not stop the load.
  void AttachDeclHandler() {
    com::VARIANT value;
    com::VariantInit(&value);
    CfgSaxDeclHandler* handler = CfgSaxDeclHandler::Create();
    handler->AddRef();
    value.vt = com::VT_UNKNOWN;
    value.unknown = handler;
    reader_->putProperty(sax::kDeclarationHandlerProperty, value);
    com::VariantClear(&value);
  }

  bool AttachDtdHandler() {
    return Attach(CfgSaxDtdHandler::Create(), &sax::ISAXXMLReader::putDTDHandler);
  }

  sax::ISAXXMLReader* reader() const { return reader_; }

  // After the parse: the selected tree when it succeeded, or nothing.
  RCfgObj* Finish(HRESULT parseStatus, bool detachDtdOnFailure) {
    bool parsed = com::IsAcceptedStatus(parseStatus);
    reader_->putContentHandler(nullptr);
    reader_->putErrorHandler(nullptr);
    if (!parsed && detachDtdOnFailure) reader_->putDTDHandler(nullptr);
    CfgObj* root = nullptr;
    if (parsed) {
      root = context_->TakeRoot();
    } else {
      context_->DiscardTree();
    }
    End();
    return root ? root->AsReader() : nullptr;
  }

  // Ends the load without a tree.
  RCfgObj* Abandon() {
    End();
    return nullptr;
  }

 private:
  void End() {
    if (reader_) reader_->Release();
    reader_ = nullptr;
    SaxBuildContext::Destroy(context_);
    context_ = nullptr;
    com::CoUninitialize();
  }

  SaxBuildContext* context_;
  sax::ISAXXMLReader* reader_ = nullptr;
};

}  // namespace

RCfgObj* CfgXmlLoader::LoadXmlFile(const char* path, const char* rootPath) {
  if (ValidateRootPath(rootPath) != 0 || !path) return nullptr;
  SaxBuildContext* context = SaxBuildContext::Make(rootPath);
  if (!context) return nullptr;
  // The file is opened once, by the caller's bytes as they are (no detour
  // through wide text, which could not express every file name), and read
  // once: the parse takes the head read for the declaration and reads on.
  int fd = crt::OpenForReading(path);
  char head[kHeadReadBytes];
  std::size_t headBytes = 0;
  bool whole = false;
  if (fd < 0 ||
      SelectLocaleFor(ReadDeclaredEncodingOfHead(fd, head, sizeof head, &headBytes, &whole)) != 0) {
    if (fd >= 0) ::close(fd);
    SaxBuildContext::Destroy(context);
    return nullptr;
  }
  // A file that fits the head is read whole here: the read that finds its
  // end is the one the parse would make, and the parse then takes it from
  // memory without asking the descriptor what is left (two system calls,
  // which cost a small load as much as all of its parse). A read that fails
  // is the parse's to make again and report.
  if (!whole && headBytes < sizeof head) {
    ssize_t got = crt::ReadSome(fd, head + headBytes, sizeof head - headBytes);
    if (got > 0) headBytes += static_cast<std::size_t>(got);
    whole = got == 0;
  }
  RCfgObj* root = nullptr;
  {
    XmlLoad load(context);
    if (!load.CreateReader() || !load.AttachContentAndErrorHandlers()) {
      root = load.Abandon();
    } else {
      load.AttachDeclHandler();
      root = load.AttachDtdHandler()
                 ? load.Finish(whole ? ParseHeld(load.reader(), head, headBytes)
                                     : sax::ParseDescriptorAfterHead(load.reader(), head,
                                                                     headBytes, fd),
                               true)
                 : load.Abandon();
    }
  }
  ::close(fd);
  return root;
}

RCfgObj* CfgXmlLoader::LoadXmlBuffer(const char* buffer, int32_t length, const char* rootPath) {
  if (ValidateRootPath(rootPath) != 0 || !buffer || length < 0) return nullptr;
  SaxBuildContext* context = SaxBuildContext::Make(rootPath);
  if (!context) return nullptr;
  if (SelectLocaleFor(ReadDeclaredEncoding(nullptr, buffer, static_cast<std::size_t>(length))) !=
      0) {
    SaxBuildContext::Destroy(context);
    return nullptr;
  }
  com::VARIANT input;
  com::VariantInit(&input);
  RCfgObj* result = nullptr;
  {
    XmlLoad load(context);
    if (!load.CreateReader() || !load.AttachContentAndErrorHandlers()) {
      result = load.Abandon();
    } else if (com::SAFEARRAY* bytes =
                   com::SafeArrayCreateVector(com::VT_UI1, 0, static_cast<uint32_t>(length))) {
      void* data = nullptr;
      com::SafeArrayAccessData(bytes, &data);
      if (length > 0) std::memcpy(data, buffer, static_cast<std::size_t>(length));
      com::SafeArrayUnaccessData(bytes);
      input.vt = static_cast<com::VARTYPE>(com::VT_ARRAY | com::VT_UI1);
      input.array = bytes;
      result = load.Finish(load.reader()->parse(input), false);
    } else {
      result = load.Abandon();
    }
  }
  // The array outlives the runtime's initialisation, as the reader expects
  // of data its caller owns.
  com::VariantClear(&input);
  return result;
}

}  // namespace nodus
