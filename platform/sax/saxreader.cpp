// The SAX2 reader component over libxml2's SAX2 push parser.
#include "platform/sax/saxreader.h"

#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <atomic>
#include <mutex>
#include <new>

#include "platform/com/classes.h"
#include "platform/com/refcounted.h"
#include "platform/crt/alloc.h"
#include "platform/crt/forkguard.h"
#include "platform/crt/kept.h"
#include "platform/crt/keyedhash.h"
#include "platform/crt/readfile.h"
#include "platform/sax/declformat.h"
#include "platform/sax/eventobjects.h"
#include "platform/sax/namecache.h"
#include "platform/sax/saxutf8.h"
#include "platform/sax/utf16.h"
#include "platform/sax/xmldecoder.h"
#include "platform/sax/xmlrules.h"
#include "platform/sax/xmlscanner.h"

namespace nodus::sax {
namespace {

using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::E_UNEXPECTED;
using com::FAILED;
using com::S_OK;

// Large reads keep the parser's per-call overhead out of the profile.
constexpr std::size_t kDefaultChunkBytes = 64 * 1024;
// A document of at most this many bytes, as UTF-8, goes to the parser in
// one call with its end, which spares the parser's look-ahead for complete
// constructs.
constexpr std::size_t kHeldBytes = 4 * 1024;
// The push parser waits for this many bytes to tell a document's encoding.
constexpr std::size_t kEncodingSniffBytes = 4;
// What entity references and attribute defaults may add to a document, per
// byte of input: libxml2's own amplification ratio for entities, applied
// also where its checks do not reach (text entities expanded again and again
// in a SAX parse) and to the attributes a DTD gives each start tag, counted
// as the bytes they would take written out. One budget for both: the events
// of a document, and the tree built from them, stay within what a document
// this many times larger would give.
constexpr std::size_t kExpansionFactor = 10;
// What any document may add so before the ratio applies.
constexpr std::size_t kExpansionAllowance = 1 << 20;
// The most attribute defaults (namespace declarations among them) a DTD may
// give one element type. The parser fills in a start tag's defaults before
// the reader sees it, looking through all the tag's attributes for each, so
// a start tag costs it the square of their number whatever the budget says.
constexpr std::size_t kMaxDefaultsPerElement = 256;
// Namespace handling on, no network, and the document's encoding label left
// to our decoder, which has already turned the input into UTF-8. Neither
// entity substitution nor DTD loading is asked for, so external entities
// and the external subset are never fetched.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC;

// The decoded document is gathered for the scanner up to this size (most
// configuration files are far smaller); a larger one goes to the XML
// library as it is read, so that a load of it holds no more at once than it
// did.
constexpr std::size_t kMaxScannedDocumentBytes = 1024 * 1024;

// Whether a document of `n` bytes in memory and then what is left of the
// file open at `fd` (when fd >= 0) is known to be more than the scanner
// gathers: a regular file tells its size; a pipe is gathered until it is.
bool TooLargeToScan(std::size_t n, int fd) {
  if (n > kMaxScannedDocumentBytes) return true;
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  off_t left = at >= 0 && at <= info.st_size ? info.st_size - at : info.st_size;
  return static_cast<std::size_t>(left) > kMaxScannedDocumentBytes - n;
}

// Set by tests and fuzzers: every document takes the XML library's path.
std::atomic<bool> g_libraryOnly{false};
// Documents the scanner delivered, for tests and benchmarks.
std::atomic<unsigned long> g_scannedDocuments{0};

// The reader answers this with itself, for SetReaderChunkSize.
constexpr IID IID_SaxXmlReaderObject = com::MakeGuid("7BCB29B7-15A8-4CC5-AEA9-9A1A7866EF28");

const char16_t kEmpty[] = u"";

int Length(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

const char* Text(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

class SaxXmlReader;

// The byte lengths of the parser's interned names by their address, which
// holds for the whole parse: start tags mostly repeat names measured
// before. An entry counts only for the parse that made it, so that the
// parses of a thread share one table, one started inside another's
// callback too. It lives in the thread's own storage, not the heap: a
// fixed size that no document grows, and nothing to free at the thread's
// end, so it is not among what crt::KeptByThread counts.
struct MeasuredNames {
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    const xmlChar* name;
    uint32_t length;
    uint32_t parse;
  };
  Slot slots[kSlots];
  uint32_t lastParse;
  // A number no entry holds.
  uint32_t NewParse() {
    if (++lastParse == 0) {
      for (Slot& slot : slots) slot = Slot{};
      lastParse = 1;
    }
    return lastParse;
  }
};
thread_local MeasuredNames t_measured;

// A thread's parser context, kept from one parse to the next: making and
// freeing one costs more than parsing a small document. A parse takes it out
// of the slot, so a parse started inside another's callback makes its own.
// A context kept before a fork is not used after it in the child.
class ThreadParser final : public crt::Kept {
 public:
  constexpr ThreadParser() = default;
  // The kept context, or null; the thread keeps none after this.
  xmlParserCtxtPtr Take() {
    xmlParserCtxtPtr taken = ctxt_;
    ctxt_ = nullptr;
    Dropped();
    return taken;
  }
  // Whether the kept context (Take gives it) was kept in the parent of this
  // process, before the fork that made it.
  bool KeptBeforeFork() const { return ctxt_ && forkGeneration_ != crt::ForkGeneration(); }
  bool Holds() const { return ctxt_ != nullptr; }
  // Keeps `ctxt`, which holds `bytes`, for the thread's next parse: false
  // when the thread may not keep them.
  bool Keep(xmlParserCtxtPtr ctxt, std::size_t bytes) {
    if (!Admit(bytes)) return false;
    ctxt_ = ctxt;
    forkGeneration_ = crt::ForkGeneration();
    return true;
  }

 private:
  void Release() override {
    // At the thread's end, outside any load: freeing takes libxml2's locks.
    crt::ForkGuard guard;
    if (ctxt_) xmlFreeParserCtxt(ctxt_);
    ctxt_ = nullptr;
  }

  xmlParserCtxtPtr ctxt_ = nullptr;
  uint64_t forkGeneration_ = 0;  // crt::ForkGeneration() when it was kept
};
thread_local ThreadParser t_parser;

// Whether the parser in use records, for each attribute value of a start
// tag, whether it had to rework the value (ctxt->attallocs, set for a value
// with a reference, a byte outside printable ASCII or a line end) rather
// than point into its input, as the 2.9 releases do. With any other release
// every value is searched for references. Set once, before the first parse.
bool g_parserRecordsReworkedValues = false;

bool ParserRecordsReworkedValues() {
  int version = xmlParserVersion ? std::atoi(xmlParserVersion) : 0;
  return version >= 20900 && version < 21000;
}

// A kept context holds every name its parses met; past this many it is
// dropped rather than kept growing.
constexpr int kMaxKeptDictionaryNames = 4096;
// What a kept context may hold between parses, in its stacks and its
// dictionary (its input goes as the parse ends): a document that grew them
// further gives them back rather than leave an idle thread holding them.
constexpr std::size_t kMaxKeptParserBytes = 256 * 1024;

// A context for a new parse with `reader` as its user data, or null when
// memory is short.
xmlParserCtxtPtr TakeParser(const xmlSAXHandler& handler, void* reader) {
  bool stale = t_parser.KeptBeforeFork();
  xmlParserCtxtPtr ctxt = t_parser.Take();
  if (stale) {
    xmlFreeParserCtxt(ctxt);
    ctxt = nullptr;
  }
  if (!ctxt) {
    return xmlCreatePushParserCtxt(const_cast<xmlSAXHandler*>(&handler), reader, nullptr, 0,
                                   nullptr);
  }
  if (xmlCtxtResetPush(ctxt, nullptr, 0, nullptr, nullptr) != 0) {
    xmlFreeParserCtxt(ctxt);
    return nullptr;
  }
  ctxt->userData = reader;
  // As a new context starts: the reset leaves these as the last parse did
  // (with the encoding taken as known, a document's start is misread).
  ctxt->progressive = 0;
  ctxt->charset = XML_CHAR_ENCODING_NONE;
  ctxt->intSubName = nullptr;  // the dictionary's, not to be freed
  if (ctxt->spaceMax > 0) {
    ctxt->spaceNr = 1;
    ctxt->spaceTab[0] = -1;
    ctxt->space = &ctxt->spaceTab[0];
  }
  return ctxt;
}

// The bytes a finished context still holds without its input: its stacks,
// the attribute arrays, and the dictionary's strings.
std::size_t KeptParserBytes(xmlParserCtxtPtr ctxt) {
  // An entry of the push parser's start-tag stack, whose type libxml2 keeps
  // to itself: two pointers and two integers, with room to spare.
  constexpr std::size_t kPushEntryBytes = 4 * sizeof(void*);
  auto n = [](int count) { return count > 0 ? static_cast<std::size_t>(count) : 0; };
  std::size_t bytes = n(ctxt->inputMax) * sizeof(xmlParserInputPtr) +
                      n(ctxt->nodeMax) * sizeof(xmlNodePtr) +
                      n(ctxt->nameMax) * (sizeof(const xmlChar*) + kPushEntryBytes) +
                      n(ctxt->spaceMax) * sizeof(int) + n(ctxt->nsMax) * sizeof(const xmlChar*) +
                      n(ctxt->maxatts) * (sizeof(const xmlChar*) + sizeof(int)) +
                      n(ctxt->nodeInfoMax) * sizeof(xmlParserNodeInfo);
  return ctxt->dict ? bytes + xmlDictGetUsage(ctxt->dict) : bytes;
}

// Keeps the context of a parse that ended well for the thread's next one;
// frees any other. Its input, which grew to hold the document's largest
// token, goes at once (the next parse's reset would free it anyway); so
// does a context that holds attribute defaults of a DTD, which nothing
// bounds.
void ReturnParser(xmlParserCtxtPtr ctxt, bool ok) {
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  if (ok && !t_parser.Holds() && ctxt->wellFormed && ctxt->dict &&
      xmlDictSize(ctxt->dict) <= kMaxKeptDictionaryNames && !ctxt->attsDefault &&
      !ctxt->attsSpecial) {
    while (xmlParserInputPtr input = inputPop(ctxt)) xmlFreeInputStream(input);
    std::size_t bytes = KeptParserBytes(ctxt);
    if (bytes <= kMaxKeptParserBytes && t_parser.Keep(ctxt, bytes)) return;
  }
  xmlFreeParserCtxt(ctxt);
}

// A converted text of the current event: stable already (`direct`), or at
// `offset` in the reader's conversion buffer, which may still move until the
// event's texts are all made.
struct Piece {
  const char16_t* direct = nullptr;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// An attribute of the current start tag as the document means it, for
// either kind of handler: its value with entity references expanded (made
// once), and, for a handler that takes UTF-16, where its texts were put.
struct GatheredAttribute {
  xmlChar* expanded;  // the expanded value when it differs, ours to free
  Piece uri, localName, qName, value;
};

// Counted from 0 (com/refcounted.h); its QueryInterface also answers our
// own id for the test hooks. A thread keeps the block of its last reader
// for its next load.
class SaxXmlReader final
    : public com::RefCounted<SaxXmlReader, ISAXXMLReader, crt::KeptBlock<SaxXmlReader>>,
      private Utf8Sink,
      private ScanSink,
      private DocumentPosition {
 public:
  SaxXmlReader() : locator_(*this, *this), attributes_(*this) {}
  ~SaxXmlReader();

  // IUnknown
  HRESULT QueryInterface(const IID& iid, void** out) override;

  // ISAXXMLReader
  HRESULT getProperty(const char16_t* name, VARIANT* value) override;
  HRESULT putProperty(const char16_t* name, VARIANT value) override;
  HRESULT getContentHandler(ISAXContentHandler** handler) override {
    return Get(content_, handler);
  }
  HRESULT putContentHandler(ISAXContentHandler* handler) override;
  HRESULT getDTDHandler(ISAXDTDHandler** handler) override { return Get(dtd_, handler); }
  HRESULT putDTDHandler(ISAXDTDHandler* handler) override { return Put(dtd_, handler); }
  HRESULT getErrorHandler(ISAXErrorHandler** handler) override { return Get(errors_, handler); }
  HRESULT putErrorHandler(ISAXErrorHandler* handler) override { return Put(errors_, handler); }
  HRESULT parse(VARIANT input) override;
  HRESULT parseURL(const char16_t* url) override;
  HRESULT parseFile(const char* path) override;
  HRESULT parseDescriptor(int fd) override;

  void SetChunkSize(std::size_t bytes) { chunkBytes_ = bytes; }
  HRESULT ParseAfterHead(const char* head, std::size_t n, int fd) {
    if (fd < 0) return E_INVALIDARG;
    return Run(reinterpret_cast<const unsigned char*>(head), n, fd);
  }

  static const xmlSAXHandler& Handler();

 private:
  // DocumentPosition, for the locator and our own messages.
  int Line() const override;
  int Column() const override;
  const char16_t* SystemId() const override { return systemId_; }

  template <class T>
  static HRESULT Get(T* held, T** out) {
    if (!out) return E_POINTER;
    *out = held;
    if (held) held->AddRef();
    return S_OK;
  }
  template <class T>
  static HRESULT Put(T*& held, T* handler) {
    if (handler) handler->AddRef();
    T* old = held;
    held = handler;
    if (old) old->Release();
    return S_OK;
  }

  // One parse from `bytes` and then, unless fd < 0, from the open file `fd`.
  HRESULT Run(const unsigned char* bytes, std::size_t n, int fd);
  bool Feed(XmlInputDecoder& decoder, const char* data, std::size_t n);
  void Finish(XmlInputDecoder& decoder);
  bool DecoderFailed(XmlInputDecoder& decoder, XmlInputDecoder::Result result);
  bool Consume(const char* data, std::size_t n) override;
  // Ends the gathering for the scanner: what was gathered goes to the XML
  // library as if it had just been decoded; false when the parse ended.
  bool StopScanning();
  // Gives the XML library everything decoded so far, before a failure of
  // the input is reported.
  bool Drain() { return StopScanning() && PushHeld(); }
  // The scanner's answer for the whole document: true when it delivered the
  // events (or the delivery ended the parse).
  bool Scanned();
  // Whether the handler call about to be made is one the scanner made
  // already, before it left the document to the XML library: the first
  // `skip_` calls of that path are passed over.
  bool Skip() {
    if (skip_ == 0) return false;
    --skip_;
    return true;
  }
  // ScanSink: the scanner's events, to the handlers as the XML library's.
  bool ScanStartDocument() override;
  bool ScanEndDocument() override;
  bool ScanStartElement(const char* name, std::size_t length, const char* uri,
                        std::size_t uriLength, const Utf8Attribute* attributes, std::size_t count,
                        uint32_t inXml, const char* defaultNamespace,
                        std::size_t declaredLength) override;
  bool ScanEndElement(const char* name, std::size_t length, const char* uri,
                      std::size_t uriLength, bool declaredDefault) override;
  bool ScanCharacters(const char* text, std::size_t length) override;
  bool ScanInstruction(const char* target, std::size_t targetLength, const char* data,
                       std::size_t dataLength) override;
  // `n` bytes of UTF-8 into `buffer`, terminated, for a callback.
  const char16_t* Convert(Utf16Buffer& buffer, const char* text, std::size_t n, int* length);
  // Gives the parser what was held back, before anything that follows it.
  bool PushHeld();
  bool Push(const char* data, std::size_t n);
  // One push of `n` bytes to the parser, and the checks after it.
  void PushPiece(const char* data, std::size_t n);
  // Gives the parser the part of the internal subset held back, if any.
  void PushSubset();

  bool Failed() const { return status_ != S_OK; }
  // Counts `bytes` that entity references or attribute defaults add to the
  // document; false, after ending the parse with `status`, once they pass
  // what the document's size allows.
  bool Expand(std::size_t bytes, HRESULT status, const char* message);
  // Charges the budget for what the DTD added to a start tag: its defaulted
  // attributes and, in a document that declares namespace defaults, its
  // namespace declarations (which the reader cannot tell from the tag's
  // own, so both count). False when the parse ends.
  [[gnu::noinline]] bool ChargeDefaults(int namespaceCount, const xmlChar** namespaces, int attributeCount,
                      int defaultedCount, const xmlChar** attributes);
  // Counts a default the DTD declares for `element`; false, after ending
  // the parse, when the element type has more than its share.
  [[gnu::noinline]] bool CountDefault(const xmlChar* element, const xmlChar* name, int def,
                    const xmlChar* defaultValue);
  // The count of defaults declared for `element` (an interned name), or
  // null when memory is short.
  std::size_t* DefaultsOf(const xmlChar* element);
  // True, after reporting it, when the parser has interned more names in
  // this parse than a load may bring.
  bool TooManyNames() {
    int names = xmlDictSize(ctxt_->dict);
    return names > 0 && static_cast<std::size_t>(names) - namesBefore_ > kMaxDistinctNames &&
           ReportTooManyNames();
  }
  [[gnu::cold, gnu::noinline]] bool ReportTooManyNames();
  // For a DTD declaration: false, after stopping the parser, when the parse
  // has failed or the declaration brought one name too many. The parser
  // reads the whole internal subset in one call, and would otherwise go on
  // through all of it, and what follows, with nobody listening.
  bool DeclarationFits();
  // Whether the start tag the parser is waiting for the end of, with the
  // `n` bytes at `data` that come next, stays within kMaxStartTagBytes;
  // false after refusing it.
  [[gnu::noinline]] bool StartTagFits(const char* data, std::size_t n);
  // Ends the parse with `status` after telling the error handler.
  void Fatal(HRESULT status, const char* message, int line, int column);
  void Report(xmlErrorPtr error);
  // The error text for a callback, in message_, ending in a line end.
  bool Message(const char* message);
  // A handler's own failure ends the parse with its status.
  bool Check(HRESULT hr);
  void OutOfMemory() { Fatal(E_OUTOFMEMORY, "Out of memory\n", Line(), Column()); }
  // Delivers the pending run of character data. Most markup follows none,
  // or only what the last markup delivered: that costs no call.
  bool Flush() { return text8_.size() == 0 && text_.size() == 0 ? !Failed() : FlushRun(); }
  bool FlushRun();
  // Drops the pending run of character data.
  void ClearText() {
    text_.Clear();
    text8_.Clear();
  }
  // True, after reporting it, when two attributes of a start tag have one
  // local name in one namespace whose names the parser holds apart.
  // `namespaceCount` is the number of namespaces the tag declares.
  bool RepeatsAttribute(int namespaceCount, int attributeCount, const xmlChar** attributes);
  // Reports the prefixes a start tag declares, and remembers them for
  // EndPrefixMappings; false when the parse ends.
  bool StartPrefixMappings(int namespaceCount, const xmlChar** namespaces);
  bool EndPrefixMappings();
  // Room in attrs8_ and gathered_ for `count` attributes; false when memory
  // is short, with the room as it was.
  bool GrowAttributes(std::size_t count);
  // The start tag's attributes into attrs8_ and gathered_, their values'
  // entity references expanded; false when the parse ends. Whatever it
  // returns, ReleaseAttributes() frees what it made. The last
  // `defaultedCount` of them come from the DTD's defaults.
  bool GatherAttributes(int attributeCount, int defaultedCount, const xmlChar** attributes);
  void ReleaseAttributes();
  // The gathered start tag to a handler that takes UTF-16.
  // Out of line: the events of a handler that takes UTF-8 pay nothing for
  // what these need.
  [[gnu::noinline]] void StartElementUtf16(const xmlChar* localName, const xmlChar* prefix,
                                           const xmlChar* uri, const xmlChar** attributes);
  // The end tag to a handler that takes UTF-16; false when the parse ends.
  [[gnu::noinline]] bool EndElementUtf16(const xmlChar* localName, const xmlChar* prefix,
                                         const xmlChar* uri);
  // The value of an attribute or of an attribute default (n bytes at
  // `value`) as the document means it. Without entity substitution the
  // parser leaves entity references (and '&' itself, as "&#38;") in such
  // values; they are expanded here, into `*expanded` (ours to free; null
  // when the value stands as it is).
  void ExpandValue(const xmlChar* value, std::size_t n, const char** text, std::size_t* length,
                   xmlChar** expanded);
  // ExpandValue of a value known to hold a '&'.
  void ExpandReferences(const xmlChar* value, std::size_t n, const char** text, std::size_t* length,
                        xmlChar** expanded);

  // Converts UTF-8 `text` (n bytes) into names_.
  bool Convert(const char* text, std::size_t n, Piece* out);
  // An interned name (null: empty), from the cache when it can.
  bool DictName(const xmlChar* name, Piece* out);
  // prefix:localName; without a prefix, `local` itself.
  bool QualifiedName(const xmlChar* prefix, const xmlChar* localName, const Piece& local,
                     Piece* out);
  // The same, for views: the local name's text when there is no prefix.
  const char16_t* QualifiedAt(const xmlChar* prefix, const Piece& qName, const Piece& local) const {
    return prefix ? At(qName) : At(local);
  }
  const char16_t* At(const Piece& piece) const {
    return piece.direct ? piece.direct : piece.length ? names_.data() + piece.offset : kEmpty;
  }
  // Element names shared by startElement and endElement.
  bool ElementNames(const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                    Piece* local, Piece* qName, Piece* ns);
  // Converts a NUL-terminated UTF-8 text into `buffer` and returns it (null
  // gives the empty text), or null when memory is short.
  static const char16_t* Convert(Utf16Buffer& buffer, const xmlChar* text, int* length);
  // The same for `prefix` followed by `name`.
  static const char16_t* ConvertName(Utf16Buffer& buffer, const char* prefix, const xmlChar* name,
                                     int* length);

  // libxml2 callbacks; ctx is the reader.
  static void OnStartDocument(void* ctx);
  // Makes the parser's document node if it has none; false, after ending
  // the parse, when memory is short.
  bool NeedDocument();
  static void OnEndDocument(void* ctx);
  static void OnStartElement(void* ctx, const xmlChar* localName, const xmlChar* prefix,
                             const xmlChar* uri, int namespaceCount, const xmlChar** namespaces,
                             int attributeCount, int defaultedCount, const xmlChar** attributes);
  static void OnEndElement(void* ctx, const xmlChar* localName, const xmlChar* prefix,
                           const xmlChar* uri);
  static void OnCharacters(void* ctx, const xmlChar* text, int length);
  static void OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data);
  static void OnComment(void* ctx, const xmlChar* text);
  static void OnReference(void* ctx, const xmlChar* name);
  static xmlEntityPtr OnGetEntity(void* ctx, const xmlChar* name);
  static xmlEntityPtr OnGetParameterEntity(void* ctx, const xmlChar* name);
  static xmlParserInputPtr OnResolveEntity(void* ctx, const xmlChar* publicId,
                                           const xmlChar* systemId);
  static void OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId,
                               const xmlChar* systemId);
  static void OnExternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId,
                               const xmlChar* systemId);
  static void OnEntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* publicId,
                           const xmlChar* systemId, xmlChar* content);
  static void OnUnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar* publicId,
                                   const xmlChar* systemId, const xmlChar* notationName);
  static void OnNotationDecl(void* ctx, const xmlChar* name, const xmlChar* publicId,
                             const xmlChar* systemId);
  static void OnElementDecl(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content);
  static void OnAttributeDecl(void* ctx, const xmlChar* element, const xmlChar* name, int type,
                              int def, const xmlChar* defaultValue, xmlEnumerationPtr tree);
  static void OnStructuredError(void* ctx, xmlErrorPtr error);
  // Messages that libxml2 raises with no parser context to send them to:
  // among them its allocation failures in helpers (entity contexts, URI
  // checks) after which it carries on with part of the document.
  static void OnUnattributedError(void* ctx, xmlErrorPtr error);
  static void OnUnformattedMessage(void* ctx, const char* message, ...);

  ISAXContentHandler* content_ = nullptr;
  // content_ itself when it takes UTF-8 (no reference of its own).
  ISAXUtf8ContentHandler* utf8_ = nullptr;
  ISAXErrorHandler* errors_ = nullptr;
  ISAXDTDHandler* dtd_ = nullptr;
  ISAXDeclHandler* decl_ = nullptr;
  std::size_t chunkBytes_ = kDefaultChunkBytes;
  Locator locator_;
  Attributes attributes_;

  // The parse under way.
  bool parsing_ = false;
  // The decoded document is being gathered for the scanner.
  bool scanning_ = false;
  // Where it is gathered: in Run's frame while it fits, then in scanned_.
  char* scanStack_ = nullptr;
  std::size_t scanStackSize_ = 0;
  bool scanOnHeap_ = false;
  Utf8Buffer scanned_;
  // The pieces it came in from the decoder, by their sizes.
  static constexpr std::size_t kMaxScannedPieces = 64;
  std::size_t scanPieceBytes_[kMaxScannedPieces];
  std::size_t scanPieces_ = 0;
  const char* ScannedData() const { return scanOnHeap_ ? scanned_.data() : scanStack_; }
  std::size_t ScannedSize() const { return scanOnHeap_ ? scanned_.size() : scanStackSize_; }
  XmlScanner scanner_;
  // Handler calls the scanner made, and those of the XML library's path
  // still to pass over.
  std::size_t delivered_ = 0;
  std::size_t skip_ = 0;
  bool finishing_ = false;  // inside the parser's end-of-input call
  // The start of the document, held back (in Run's frame) while it may
  // prove to be all of it.
  bool holding_ = false;
  char* held_ = nullptr;
  std::size_t heldSize_ = 0;
  xmlParserCtxtPtr ctxt_ = nullptr;
  HRESULT status_ = S_OK;
  const char16_t* systemId_ = nullptr;
  std::size_t bytesIn_ = 0;
  // What entity references and attribute defaults have added.
  std::size_t expandedBytes_ = 0;
  // The parser's interned names as the parse began.
  std::size_t namesBefore_ = 0;
  // The defaults declared per element type, by its interned name.
  struct DefaultCount {
    const xmlChar* element;  // null: a free slot
    std::size_t count;
  };
  DefaultCount* defaultCounts_ = nullptr;
  std::size_t defaultSlots_ = 0;  // a power of two, or 0
  std::size_t defaultElements_ = 0;
  bool namespaceDefaults_ = false;  // one of them declares a namespace
  // The end of what came of the internal subset, after its last '>', held
  // back until more comes (Push).
  char* subset_ = nullptr;
  std::size_t subsetSize_ = 0;
  std::size_t subsetCapacity_ = 0;
  // The thread's size for libxml2's new input buffers as the parse began,
  // and whether a reference has raised it (RaiseBufferSize).
  int bufferSize_ = 0;
  bool bufferRaised_ = false;
  // libxml2 parses an internal entity's text, at each reference in
  // content, from an input buffer of its own that starts at twice the
  // thread's buffer size, and mishandles a failure to grow it (it loses
  // the buffer). The buffer is made large enough for `entity` from the
  // start instead, until the parser returns (RestoreBufferSize).
  void RaiseBufferSize(xmlEntityPtr entity) {
    int length = entity->length > 0 ? entity->length : 0;
    int wanted = length / 2 + 2;
    int size = wanted > bufferSize_ ? wanted : bufferSize_;
    if (size == xmlDefaultBufferSize) return;
    xmlDefaultBufferSize = size;
    bufferRaised_ = true;
  }
  void RestoreBufferSize() {
    if (!bufferRaised_) return;
    xmlDefaultBufferSize = bufferSize_;
    bufferRaised_ = false;
  }
  int depth_ = 0;
  // Prefixes declared by the open elements, and how many each declared.
  const xmlChar** prefixes_ = nullptr;
  std::size_t prefixCount_ = 0;
  std::size_t prefixCapacity_ = 0;
  int declaredAt_[kMaxElementDepth + 2] = {};
  // The local name of each open element as the start tag had it, and its
  // length: its end tag names the same interned text, not measured again.
  struct OpenName {
    const xmlChar* name;
    std::size_t length;
  };
  OpenName openNames_[kMaxElementDepth + 2];
  // Set while an error callback runs: the error's position.
  bool inError_ = false;
  int errorLine_ = 0;
  int errorColumn_ = 0;

  // Reused for every event: the pending character run, the names and
  // values of one event, and texts of declarations and errors.
  Utf16Buffer text_;
  Utf8Buffer text8_;  // the pending run instead, for a handler taking UTF-8
  // The attributes of the current start tag, as a handler that takes UTF-8
  // gets them, and what else the reader knows of each; attrsMade_ of them
  // hold an expanded value to free. Room for the attributes of most start
  // tags is part of the reader, so that a small document takes no memory
  // for them; a tag with more takes blocks of its own, kept for the
  // reader's later tags.
  static constexpr std::size_t kHeldAttributes = 8;
  static constexpr std::size_t kHeldGatheredBytes = kHeldAttributes * sizeof(GatheredAttribute);
  alignas(Utf8Attribute) unsigned char heldAttrs8_[kHeldAttributes * sizeof(Utf8Attribute)];
  alignas(GatheredAttribute) unsigned char heldGathered_[kHeldGatheredBytes];
  Utf8Attribute* attrs8_ = reinterpret_cast<Utf8Attribute*>(heldAttrs8_);
  GatheredAttribute* gathered_ = reinterpret_cast<GatheredAttribute*>(heldGathered_);
  std::size_t attrsCapacity_ = kHeldAttributes;
  std::size_t attrsMade_ = 0;
  bool attrsExpanded_ = false;  // one of them at least holds an expanded value
  // The texts of an element event for a handler that takes UTF-16.
  Utf16Buffer names_;
  // The texts of the other callbacks, by their part in the call.
  Utf16Buffer nameText_;      // the name: a prefix, target, entity, notation, attribute
  Utf16Buffer elementText_;   // the element an attribute declaration is of
  Utf16Buffer valueText_;     // a namespace URI, instruction data, entity value, content
                              // model or attribute type
  Utf16Buffer publicIdText_;  // an entity's or notation's public identifier
  Utf16Buffer systemIdText_;  // its system identifier
  Utf16Buffer notationText_;  // the notation of an unparsed entity
  Utf16Buffer message_;
  NameCache names16_;
  // The thread's measured names while a parse runs.
  MeasuredNames* measured_ = nullptr;
  uint32_t parseNumber_ = 0;
  // The length of the interned name `name`.
  std::size_t NameLength(const xmlChar* name) {
    auto address = reinterpret_cast<std::uintptr_t>(name);
    MeasuredNames::Slot& slot =
        measured_->slots[((address * 0x9E3779B97F4A7C15ull) >> 56) % MeasuredNames::kSlots];
    if (slot.name == name && slot.parse == parseNumber_) return slot.length;
    std::size_t n = std::strlen(Text(name));
    if (n <= UINT32_MAX) slot = MeasuredNames::Slot{name, static_cast<uint32_t>(n), parseNumber_};
    return n;
  }
};

// --- Reader: COM surface -----------------------------------------------------

SaxXmlReader::~SaxXmlReader() {
  if (content_) content_->Release();
  if (errors_) errors_->Release();
  if (dtd_) dtd_->Release();
  if (decl_) decl_->Release();
  crt::Free(prefixes_);
  crt::Free(defaultCounts_);
  crt::Free(subset_);
  if (attrsCapacity_ > kHeldAttributes) {
    crt::Free(attrs8_);
    crt::Free(gathered_);
  }
}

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
  return name && SameText(name, Length(Utf16Length(name)), kDeclarationHandlerProperty,
                          Length(Utf16Length(kDeclarationHandlerProperty)));
}

HRESULT SaxXmlReader::getProperty(const char16_t* name, VARIANT* value) {
  if (!value) return E_POINTER;
  if (!IsDeclarationHandlerProperty(name)) return E_INVALIDARG;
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
    if (FAILED(value.unknown->QueryInterface(IID_ISAXDeclHandler, &found))) return E_INVALIDARG;
    handler = static_cast<ISAXDeclHandler*>(found);
  } else if (value.vt != com::VT_EMPTY && value.vt != com::VT_UNKNOWN) {
    return E_INVALIDARG;
  }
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
  hr = Run(static_cast<const unsigned char*>(data), input.array->count, -1);
  com::SafeArrayUnaccessData(input.array);
  return hr;
}

HRESULT SaxXmlReader::parseURL(const char16_t* url) {
  if (!url) return E_POINTER;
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

// --- Reader: driving the parser -------------------------------------------

const xmlSAXHandler& SaxXmlReader::Handler() {
  static const xmlSAXHandler handler = [] {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    h.initialized = XML_SAX2_MAGIC;
    h.internalSubset = OnInternalSubset;
    h.externalSubset = OnExternalSubset;
    h.getEntity = OnGetEntity;
    h.getParameterEntity = OnGetParameterEntity;
    h.resolveEntity = OnResolveEntity;
    h.entityDecl = OnEntityDecl;
    h.notationDecl = OnNotationDecl;
    h.attributeDecl = OnAttributeDecl;
    h.elementDecl = OnElementDecl;
    h.unparsedEntityDecl = OnUnparsedEntityDecl;
    h.startDocument = OnStartDocument;
    h.endDocument = OnEndDocument;
    h.startElementNs = OnStartElement;
    h.endElementNs = OnEndElement;
    h.reference = OnReference;
    h.characters = OnCharacters;
    h.cdataBlock = OnCharacters;
    h.ignorableWhitespace = OnCharacters;
    h.processingInstruction = OnProcessingInstruction;
    h.comment = OnComment;
    // Every message goes to the structured handler; the unformatted ones
    // are set only so that nothing ever falls back to printing.
    h.warning = OnUnformattedMessage;
    h.error = OnUnformattedMessage;
    h.fatalError = OnUnformattedMessage;
    h.serror = OnStructuredError;
    return h;
  }();
  return handler;
}

HRESULT SaxXmlReader::Run(const unsigned char* bytes, std::size_t n, int fd) {
  if (parsing_) return E_UNEXPECTED;
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    xmlInitParser();
    g_parserRecordsReworkedValues = ParserRecordsReworkedValues();
  });
  // A handler may drop the last outside reference during the parse.
  AddRef();
  parsing_ = true;
  status_ = S_OK;
  bytesIn_ = 0;
  expandedBytes_ = 0;
  namespaceDefaults_ = false;
  bufferSize_ = xmlDefaultBufferSize;
  bufferRaised_ = false;
  depth_ = 0;
  prefixCount_ = 0;
  measured_ = &t_measured;
  parseNumber_ = measured_->NewParse();
  ClearText();
  ctxt_ = nullptr;
  if (!names16_.Reset()) {
    status_ = E_OUTOFMEMORY;
  } else {
    ctxt_ = TakeParser(Handler(), this);
  }
  if (!ctxt_) {
    status_ = E_OUTOFMEMORY;
  } else {
    xmlCtxtUseOptions(ctxt_, kParseOptions);
    // Every name is in the document: the names a load interns take no more
    // memory than its input, and the limit that bounds their time is the
    // reader's own (kMaxDistinctNames). libxml2's cap on the bytes of its
    // name table would refuse a document the writer wrote.
    xmlDictSetLimit(ctxt_->dict, 0);
    // A new context's table is empty; a parse starts by interning these
    // three, which no document's names are counted for.
    if (xmlDictSize(ctxt_->dict) == 0 && (!xmlDictLookup(ctxt_->dict, BAD_CAST "xml", 3) ||
                                          !xmlDictLookup(ctxt_->dict, BAD_CAST "xmlns", 5) ||
                                          !xmlDictLookup(ctxt_->dict, BAD_CAST kXmlNamespace, -1))) {
      status_ = E_OUTOFMEMORY;
    }
    int names = xmlDictSize(ctxt_->dict);
    namesBefore_ = names > 0 ? static_cast<std::size_t>(names) : 0;
    if (content_) Check(content_->putDocumentLocator(&locator_));
  }
  // The thread's own handler for such messages, put back after the parse.
  xmlStructuredErrorFunc outerHandler = xmlStructuredError;
  void* outerContext = xmlStructuredErrorContext;
  if (ctxt_) xmlSetStructuredErrorFunc(this, OnUnattributedError);
  // Reads go to the stack until one fills it: a small file, read whole with
  // its head, ends there without the large buffer.
  char probe[1024];
  char held[kHeldBytes];
  char gathered[kHeldBytes];
  char* buffer = nullptr;
  if (!Failed()) {
    XmlInputDecoder decoder(*this);
    scanning_ = !g_libraryOnly.load(std::memory_order_relaxed) && !TooLargeToScan(n, fd);
    scanStack_ = gathered;
    scanPieces_ = 0;
    delivered_ = 0;
    skip_ = 0;
    scanStackSize_ = 0;
    scanOnHeap_ = false;
    scanned_.Clear();
    holding_ = true;
    held_ = held;
    heldSize_ = 0;
    bool fed = true;
    for (std::size_t at = 0; at < n && fed; at += chunkBytes_) {
      std::size_t piece = n - at < chunkBytes_ ? n - at : chunkBytes_;
      fed = Feed(decoder, reinterpret_cast<const char*>(bytes) + at, piece);
    }
    while (fed && fd >= 0) {
      char* into = buffer ? buffer : probe;
      std::size_t room = buffer || chunkBytes_ < sizeof probe ? chunkBytes_ : sizeof probe;
      ssize_t got = crt::ReadSome(fd, into, room);
      if (got < 0) {
        if (Drain()) Fatal(SAX_E_READ_FAILED, "The file cannot be read\n", Line(), Column());
        break;
      }
      if (got == 0) break;
      fed = Feed(decoder, into, static_cast<std::size_t>(got));
      if (fed && !buffer && static_cast<std::size_t>(got) == room) {
        buffer = static_cast<char*>(crt::Allocate(chunkBytes_));
        if (!buffer) {
          status_ = E_OUTOFMEMORY;
          break;
        }
      }
    }
    if (!Failed()) Finish(decoder);
    scanning_ = false;
    holding_ = false;
    held_ = nullptr;
  }
  crt::Free(buffer);
  RestoreBufferSize();
  crt::Free(subset_);
  subset_ = nullptr;
  subsetSize_ = subsetCapacity_ = 0;
  crt::Free(defaultCounts_);
  defaultCounts_ = nullptr;
  defaultSlots_ = 0;
  defaultElements_ = 0;
  if (ctxt_) {
    ReturnParser(ctxt_, !Failed());
    ctxt_ = nullptr;
    xmlSetStructuredErrorFunc(outerContext, outerHandler);
  }
  ClearText();
  names16_.Done();
  parsing_ = false;
  HRESULT result = status_;
  Release();
  return result;
}

bool SaxXmlReader::Feed(XmlInputDecoder& decoder, const char* data, std::size_t n) {
  bytesIn_ += n;
  XmlInputDecoder::Result result = decoder.Push(data, n);
  if (result != XmlInputDecoder::Result::kOk) {
    if (Drain()) DecoderFailed(decoder, result);
    return false;
  }
  return !Failed();
}

void SaxXmlReader::Finish(XmlInputDecoder& decoder) {
  if (bytesIn_ == 0) {
    Fatal(SAX_E_EMPTY_DOCUMENT, "Document is empty\n", 1, 1);
    return;
  }
  XmlInputDecoder::Result result = decoder.Finish();
  if (result != XmlInputDecoder::Result::kOk) {
    if (Drain()) DecoderFailed(decoder, result);
    return;
  }
  if (Failed() || Scanned()) return;
  PushSubset();
  if (Failed()) return;
  finishing_ = true;
  if (holding_ && heldSize_ < kEncodingSniffBytes) {
    // The parser learns the encoding from a document's first four bytes
    // and, given fewer, parses none of them: it would call "<a>" extra
    // content. What it gets is UTF-8 by now, so it is told so.
    holding_ = false;
    xmlParseChunk(ctxt_, held_, static_cast<int>(heldSize_), 0);
    if (!Failed()) {
      xmlSwitchEncoding(ctxt_, XML_CHAR_ENCODING_UTF8);
      xmlParseChunk(ctxt_, nullptr, 0, 1);
    }
  } else if (holding_) {
    holding_ = false;
    xmlParseChunk(ctxt_, held_, static_cast<int>(heldSize_), 1);
  } else {
    xmlParseChunk(ctxt_, nullptr, 0, 1);
  }
  finishing_ = false;
  RestoreBufferSize();
  // Whatever ended the parse unsuccessfully without a message of its own.
  if (!Failed() && !ctxt_->wellFormed) {
    int code = ctxt_->errNo > 0 ? ctxt_->errNo : XML_ERR_INTERNAL_ERROR;
    Fatal(XmlParseStatus(code), "The document is not well-formed\n", Line(), Column());
  }
}

bool SaxXmlReader::DecoderFailed(XmlInputDecoder& decoder, XmlInputDecoder::Result result) {
  char message[160];
  switch (result) {
    case XmlInputDecoder::Result::kOk:
      return false;
    case XmlInputDecoder::Result::kStopped:
      break;
    case XmlInputDecoder::Result::kUnsupportedEncoding:
      std::snprintf(message, sizeof message, "Unsupported encoding %s\n", decoder.encoding());
      Fatal(SAX_E_UNSUPPORTED_ENCODING, message, 1, 1);
      break;
    case XmlInputDecoder::Result::kEncodingMismatch:
      std::snprintf(message, sizeof message, "Document labelled %s but %s\n", decoder.encoding(),
                    decoder.found());
      Fatal(SAX_E_UNSUPPORTED_ENCODING, message, 1, 1);
      break;
    case XmlInputDecoder::Result::kInvalidBytes:
      std::snprintf(message, sizeof message, "Invalid byte sequence for encoding %s\n",
                    decoder.encoding());
      Fatal(SAX_E_INVALID_BYTES, message, decoder.errorLine(), decoder.errorColumn());
      break;
    case XmlInputDecoder::Result::kOutOfMemory:
      OutOfMemory();
      break;
  }
  return true;
}

bool SaxXmlReader::Consume(const char* data, std::size_t n) {
  if (scanning_) {
    if (n <= kMaxScannedDocumentBytes - ScannedSize() && scanPieces_ < kMaxScannedPieces) {
      scanPieceBytes_[scanPieces_++] = n;
      if (!scanOnHeap_ && n <= kHeldBytes - scanStackSize_) {
        std::memcpy(scanStack_ + scanStackSize_, data, n);
        scanStackSize_ += n;
        return true;
      }
      if (!scanOnHeap_ && scanned_.Append(scanStack_, scanStackSize_)) scanOnHeap_ = true;
      if (scanOnHeap_ && scanned_.Append(data, n)) return true;
      scanning_ = false;
      OutOfMemory();
      return false;
    }
    // Too large to hold, or in too many pieces: the XML library reads it as
    // it comes.
    if (!StopScanning()) return false;
  }
  if (holding_) {
    if (n <= kHeldBytes - heldSize_) {
      std::memcpy(held_ + heldSize_, data, n);
      heldSize_ += n;
      return true;
    }
    if (!PushHeld()) return false;
  }
  return Push(data, n);
}

bool SaxXmlReader::StopScanning() {
  if (!scanning_) return !Failed();
  scanning_ = false;
  // In the pieces the decoder gave: where the parser's input breaks decides
  // how far it goes before a failure of the input is reported.
  const char* data = ScannedData();
  for (std::size_t i = 0; i < scanPieces_ && !Failed(); ++i) {
    Consume(data, scanPieceBytes_[i]);
    data += scanPieceBytes_[i];
  }
  scanPieces_ = 0;
  scanned_.Clear();
  return !Failed();
}

bool SaxXmlReader::Scanned() {
  if (!scanning_) return false;
  holding_ = false;
  g_scannedDocuments.fetch_add(1, std::memory_order_relaxed);
  XmlScanner::Result result = scanner_.Scan(ScannedData(), ScannedSize(), *this);
  if (result == XmlScanner::Result::kOutOfMemory) OutOfMemory();
  if (result != XmlScanner::Result::kNotMine) {
    scanning_ = false;
    scanned_.Clear();
    return true;
  }
  // The XML library's path from the start, over the calls made already.
  g_scannedDocuments.fetch_sub(1, std::memory_order_relaxed);
  holding_ = true;
  depth_ = 0;
  ClearText();
  skip_ = delivered_;
  StopScanning();
  return Failed();
}

const char16_t* SaxXmlReader::Convert(Utf16Buffer& buffer, const char* text, std::size_t n,
                                      int* length) {
  buffer.Clear();
  if (!buffer.AppendUtf8(text, n) || !buffer.Terminate()) return nullptr;
  *length = Length(buffer.size());
  return buffer.data();
}

bool SaxXmlReader::ScanStartDocument() {
  if (!content_) return true;
  ++delivered_;
  return Check(content_->startDocument());
}

bool SaxXmlReader::ScanEndDocument() {
  if (!content_) return true;
  ++delivered_;
  return Check(content_->endDocument());
}

bool SaxXmlReader::ScanStartElement(const char* name, std::size_t length, const char* uri,
                                    std::size_t uriLength, const Utf8Attribute* attributes,
                                    std::size_t count, uint32_t inXml,
                                    const char* defaultNamespace, std::size_t declaredLength) {
  ++depth_;
  if (!content_) return true;
  if (defaultNamespace) {
    int n;
    const char16_t* u = Convert(valueText_, defaultNamespace, declaredLength, &n);
    if (!u) return OutOfMemory(), false;
    ++delivered_;
    if (!Check(content_->startPrefixMapping(kEmpty, 0, u, n))) return false;
  }
  ++delivered_;
  if (utf8_) return Check(utf8_->startElementUtf8(name, length, attributes, count));
  // The same for a handler that takes UTF-16: every text first, as the
  // buffer may move while it grows.
  names16_.NextEvent();
  names_.Clear();
  Piece ns, local;
  int n = static_cast<int>(count);
  if (!Convert(uri, uriLength, &ns) || !Convert(name, length, &local) || !attributes_.Reserve(n) ||
      (count > attrsCapacity_ && !GrowAttributes(count))) {
    return OutOfMemory(), false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    GatheredAttribute& g = gathered_[i];
    bool xml = inXml >> i & 1;
    g.uri = xml ? Piece{nullptr, 0, 0} : Piece{kEmpty, 0, 0};
    bool ok = (!xml || Convert(kXmlNamespace, std::strlen(kXmlNamespace), &g.uri)) &&
              Convert(attributes[i].localName, attributes[i].localNameLength, &g.localName) &&
              (xml ? Convert("xml:", 4, &g.qName) &&
                         names_.AppendUtf8(attributes[i].localName,
                                           attributes[i].localNameLength) &&
                         (g.qName.length = names_.size() - g.qName.offset, true)
                   : (g.qName = g.localName, true)) &&
              Convert(attributes[i].value, attributes[i].valueLength, &g.value);
    if (!ok) return OutOfMemory(), false;
  }
  AttributeView* views = attributes_.views();
  for (std::size_t i = 0; i < count; ++i) {
    const GatheredAttribute& g = gathered_[i];
    views[i] = AttributeView{At(g.uri),       Length(g.uri.length),   At(g.localName),
                             Length(g.localName.length), At(g.qName), Length(g.qName.length),
                             At(g.value),     Length(g.value.length)};
  }
  attributes_.SetCount(n);
  bool ok = Check(content_->startElement(At(ns), Length(ns.length), At(local), Length(local.length),
                                         At(local), Length(local.length), &attributes_));
  attributes_.SetCount(0);
  return ok;
}

bool SaxXmlReader::ScanEndElement(const char* name, std::size_t length, const char* uri,
                                  std::size_t uriLength, bool declaredDefault) {
  --depth_;
  if (!content_) return true;
  ++delivered_;
  if (utf8_) {
    if (!Check(utf8_->endElementUtf8(name, length))) return false;
  } else {
    names16_.NextEvent();
    names_.Clear();
    Piece ns, local;
    if (!Convert(uri, uriLength, &ns) || !Convert(name, length, &local)) return OutOfMemory(), false;
    if (!Check(content_->endElement(At(ns), Length(ns.length), At(local), Length(local.length),
                                    At(local), Length(local.length)))) {
      return false;
    }
  }
  if (!declaredDefault) return true;
  ++delivered_;
  return Check(content_->endPrefixMapping(kEmpty, 0));
}

bool SaxXmlReader::ScanCharacters(const char* text, std::size_t length) {
  if (!content_) return true;
  ++delivered_;
  if (utf8_) return Check(utf8_->charactersUtf8(text, length));
  text_.Clear();
  if (!text_.AppendUtf8(text, length)) return OutOfMemory(), false;
  bool ok = Check(content_->characters(text_.data(), Length(text_.size())));
  text_.Clear();
  return ok;
}

bool SaxXmlReader::ScanInstruction(const char* target, std::size_t targetLength, const char* data,
                                   std::size_t dataLength) {
  if (!content_) return true;
  int t, d;
  const char16_t* t16 = Convert(nameText_, target, targetLength, &t);
  const char16_t* d16 = t16 ? Convert(valueText_, data, dataLength, &d) : nullptr;
  if (!d16) return OutOfMemory(), false;
  ++delivered_;
  return Check(content_->processingInstruction(t16, t, d16, d));
}

bool SaxXmlReader::PushHeld() {
  if (!holding_) return !Failed();
  holding_ = false;
  return Push(held_, heldSize_);
}

bool SaxXmlReader::Push(const char* data, std::size_t n) {
  // A piece never exceeds the chunk size or the decoder's output buffer.
  // The parser gets it in smaller pushes: it moves what it has not parsed
  // to the front of its buffer every few kilobytes it parses, so a large
  // push is copied over and over.
  while (n && !Failed()) {
    if (ctxt_->instate == XML_PARSER_DTD) {
      // The parser reads the internal subset only once all of it has come,
      // and after a push that ends inside a quoted value it looks through
      // all of it again from its start. Each push there ends after a '>',
      // the end of a declaration, the rest held back for the next.
      std::size_t end = n;
      while (end > 0 && data[end - 1] != '>') --end;
      std::size_t taken = end == 0 ? n : end;
      bool whole = end != 0 || subsetSize_ + n > kParserLookupBytes;
      if (subsetSize_ + taken > subsetCapacity_ && (subsetSize_ || !whole)) {
        std::size_t capacity = subsetCapacity_ ? 2 * subsetCapacity_ : kParserPieceBytes;
        while (capacity < subsetSize_ + taken) capacity *= 2;
        void* grown = crt::Reallocate(subset_, capacity);
        if (!grown) {
          OutOfMemory();
          break;
        }
        subset_ = static_cast<char*>(grown);
        subsetCapacity_ = capacity;
      }
      if (!whole) {
        std::memcpy(subset_ + subsetSize_, data, n);
        subsetSize_ += n;
        return true;
      }
      if (subsetSize_) {
        std::memcpy(subset_ + subsetSize_, data, taken);
        subsetSize_ += taken;
        PushSubset();
      } else {
        PushPiece(data, taken);
      }
      data += taken;
      n -= taken;
      continue;
    }
    std::size_t piece = n < kParserPieceBytes ? n : kParserPieceBytes;
    if (ctxt_->instate == XML_PARSER_START_TAG && !StartTagFits(data, piece)) break;
    PushPiece(data, piece);
    data += piece;
    n -= piece;
  }
  return !Failed();
}

void SaxXmlReader::PushPiece(const char* data, std::size_t n) {
  xmlParseChunk(ctxt_, data, static_cast<int>(n), 0);
  RestoreBufferSize();
  // Names that came in anything but a start tag (instructions, entity
  // references) are counted here, a piece at a time.
  if (!Failed()) TooManyNames();
}

void SaxXmlReader::PushSubset() {
  if (!subsetSize_ || Failed()) return;
  std::size_t n = subsetSize_;
  subsetSize_ = 0;
  PushPiece(subset_, n);
}

bool SaxXmlReader::StartTagFits(const char* data, std::size_t n) {
  xmlParserInputPtr input = ctxt_->input;
  if (!input || !input->cur || input->end < input->cur) return true;
  // The parser stands at the tag's '<' and holds all of it that came.
  std::size_t pending = static_cast<std::size_t>(input->end - input->cur);
  if (pending + n <= kMaxStartTagBytes) return true;
  // Near the limit, once per long tag: where it ends, at its first '>'
  // outside the quotes of a value, as the parser finds it.
  std::size_t length = 0;
  char quote = 0;
  auto ends = [&](const char* p, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      char c = p[i];
      ++length;
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return true;
      }
    }
    return false;
  };
  bool ended = ends(reinterpret_cast<const char*>(input->cur), pending) || ends(data, n);
  if (ended && length <= kMaxStartTagBytes) return true;
  char message[96];
  std::snprintf(message, sizeof message, "Start tag longer than %zu bytes\n", kMaxStartTagBytes);
  Fatal(SAX_E_START_TAG_TOO_LONG, message, Line(), Column());
  return false;
}

int SaxXmlReader::Line() const {
  if (inError_) return errorLine_;
  return ctxt_ ? xmlSAX2GetLineNumber(ctxt_) : 0;
}

int SaxXmlReader::Column() const {
  if (inError_) return errorColumn_;
  return ctxt_ ? xmlSAX2GetColumnNumber(ctxt_) : 0;
}

// --- Reader: errors ----------------------------------------------------------

void SaxXmlReader::Fatal(HRESULT status, const char* message, int line, int column) {
  if (Failed()) return;
  status_ = status;
  // Text after the last markup is no complete run: it is dropped.
  ClearText();
  if (!errors_ || !Message(message)) return;
  inError_ = true;
  errorLine_ = line > 0 ? line : 1;
  errorColumn_ = column > 0 ? column : 1;
  errors_->fatalError(&locator_, message_.data(), status);
  inError_ = false;
}

bool SaxXmlReader::Message(const char* message) {
  message_.Clear();
  std::size_t n = std::strlen(message);
  if (!message_.AppendUtf8(message, n)) return false;
  if ((n == 0 || message[n - 1] != '\n') && !message_.Append(u"\n", 1)) return false;
  return message_.Terminate();
}

void SaxXmlReader::Report(xmlErrorPtr error) {
  if (Failed() || !error) return;
  HRESULT status = XmlParseStatus(error->code);
  const char* message = error->message ? error->message : "Malformed document\n";
  // An undeclared prefix breaks the document's namespaces: as fatal as any
  // other well-formedness error.
  bool fatal = error->level == XML_ERR_FATAL ||
               (error->level == XML_ERR_ERROR && error->domain == XML_FROM_NAMESPACE);
  char truncated[96];
  if (finishing_ && error->code == XML_ERR_DOCUMENT_END && depth_ > 0) {
    // The push parser names input that stops inside an element as extra
    // content; it is the opposite.
    std::snprintf(truncated, sizeof truncated, "Premature end of data: %d element%s not closed\n",
                  depth_, depth_ == 1 ? "" : "s");
    status = XmlParseStatus(XML_ERR_TAG_NOT_FINISHED);
    message = truncated;
  }
  if (fatal) {
    Fatal(status, message, error->line, error->int2);
    return;
  }
  if (!errors_) return;
  if (!Message(message)) return OutOfMemory();
  inError_ = true;
  errorLine_ = error->line > 0 ? error->line : 1;
  errorColumn_ = error->int2 > 0 ? error->int2 : 1;
  HRESULT hr = error->level == XML_ERR_WARNING
                   ? errors_->ignorableWarning(&locator_, message_.data(), status)
                   : errors_->error(&locator_, message_.data(), status);
  inError_ = false;
  Check(hr);
}

bool SaxXmlReader::Check(HRESULT hr) {
  if (!FAILED(hr)) return true;
  if (!Failed()) {
    status_ = hr;
    ClearText();
  }
  return false;
}

bool SaxXmlReader::Expand(std::size_t bytes, HRESULT status, const char* message) {
  expandedBytes_ += bytes;
  if (expandedBytes_ <= kExpansionFactor * bytesIn_ + kExpansionAllowance) return true;
  Fatal(status, message, Line(), Column());
  return false;
}

bool SaxXmlReader::ChargeDefaults(int namespaceCount, const xmlChar** namespaces,
                                  int attributeCount, int defaultedCount,
                                  const xmlChar** attributes) {
  // Each as it would be written out: ` prefix:name="value"`.
  std::size_t bytes = 0;
  if (defaultedCount > 0 && defaultedCount <= attributeCount) {
    for (int i = attributeCount - defaultedCount; i < attributeCount; ++i) {
      const xmlChar** a = attributes + 5 * i;
      bytes += std::strlen(Text(a[0])) + (a[1] ? std::strlen(Text(a[1])) + 1 : 0) +
               static_cast<std::size_t>(a[4] - a[3]) + 4;
    }
  }
  if (namespaceDefaults_) {
    // ` xmlns:prefix="name"`
    for (int i = 0; i < namespaceCount; ++i) {
      const xmlChar* nsPrefix = namespaces[2 * i];
      const xmlChar* uri = namespaces[2 * i + 1];
      bytes += 9 + (nsPrefix ? std::strlen(Text(nsPrefix)) + 1 : 0) +
               (uri ? std::strlen(Text(uri)) : 0);
    }
  }
  return Expand(bytes, SAX_E_ATTRIBUTE_DEFAULTS,
                "Attribute defaults add far more to the document than it holds\n");
}

std::size_t* SaxXmlReader::DefaultsOf(const xmlChar* element) {
  if (2 * (defaultElements_ + 1) > defaultSlots_) {
    std::size_t slots = defaultSlots_ ? 2 * defaultSlots_ : 16;
    auto* grown = static_cast<DefaultCount*>(crt::Allocate(slots * sizeof(DefaultCount)));
    if (!grown) return nullptr;
    std::memset(static_cast<void*>(grown), 0, slots * sizeof(DefaultCount));
    for (std::size_t i = 0; i < defaultSlots_; ++i) {
      const DefaultCount& old = defaultCounts_[i];
      if (!old.element) continue;
      std::size_t at = reinterpret_cast<std::uintptr_t>(old.element) * 0x9E3779B97F4A7C15ull >> 32;
      while (grown[at & (slots - 1)].element) ++at;
      grown[at & (slots - 1)] = old;
    }
    crt::Free(defaultCounts_);
    defaultCounts_ = grown;
    defaultSlots_ = slots;
  }
  std::size_t at = reinterpret_cast<std::uintptr_t>(element) * 0x9E3779B97F4A7C15ull >> 32;
  for (;; ++at) {
    DefaultCount& slot = defaultCounts_[at & (defaultSlots_ - 1)];
    if (slot.element == element) return &slot.count;
    if (!slot.element) {
      slot = DefaultCount{element, 0};
      ++defaultElements_;
      return &slot.count;
    }
  }
}

bool SaxXmlReader::CountDefault(const xmlChar* element, const xmlChar* name, int def,
                                const xmlChar* defaultValue) {
  if (!defaultValue || !element || !name || def == XML_ATTRIBUTE_IMPLIED ||
      def == XML_ATTRIBUTE_REQUIRED) {
    return true;
  }
  // A second declaration of the same attribute gives no default: the
  // parser keeps the first, and has the names of all so far in this table.
  if (ctxt_->attsSpecial && xmlHashLookup2(ctxt_->attsSpecial, element, name)) return true;
  if (std::strncmp(Text(name), "xmlns", 5) == 0 && (name[5] == '\0' || name[5] == ':')) {
    namespaceDefaults_ = true;
  }
  std::size_t* count = DefaultsOf(element);
  if (!count) {
    OutOfMemory();
  } else if (++*count > kMaxDefaultsPerElement) {
    char message[96];
    std::snprintf(message, sizeof message,
                  "More than %zu attribute defaults declared for one element\n",
                  kMaxDefaultsPerElement);
    Fatal(SAX_E_ATTRIBUTE_DEFAULTS, message, Line(), Column());
  } else {
    return true;
  }
  xmlStopParser(ctxt_);
  return false;
}

bool SaxXmlReader::ReportTooManyNames() {
  char message[96];
  std::snprintf(message, sizeof message, "The document holds more than %zu distinct names\n",
                kMaxDistinctNames);
  Fatal(SAX_E_TOO_MANY_NAMES, message, Line(), Column());
  return true;
}

bool SaxXmlReader::DeclarationFits() {
  if (Failed()) return false;
  if (!TooManyNames()) return true;
  xmlStopParser(ctxt_);
  return false;
}

void SaxXmlReader::OnStructuredError(void* ctx, xmlErrorPtr error) {
  // libxml2's SAX2 helpers report their allocation failures with the
  // parser context in place of our user data; the reader is its user data.
  if (error && ctx && ctx == error->ctxt) ctx = static_cast<xmlParserCtxtPtr>(ctx)->userData;
  static_cast<SaxXmlReader*>(ctx)->Report(error);
}

void SaxXmlReader::OnUnattributedError(void* ctx, xmlErrorPtr error) {
  // A document read without that allocation would be missing a part.
  if (error && error->code == XML_ERR_NO_MEMORY) static_cast<SaxXmlReader*>(ctx)->OutOfMemory();
}

void SaxXmlReader::OnUnformattedMessage(void*, const char*, ...) {}

// --- Reader: content -------------------------------------------------------

bool SaxXmlReader::FlushRun() {
  if (text8_.size() != 0) {
    if (utf8_) {
      bool ok = Skip() || Check(utf8_->charactersUtf8(text8_.data(), text8_.size()));
      ClearText();
      return ok;
    }
    // The handler changed during the run: it gets the run as UTF-16.
    if (!text_.AppendUtf8(text8_.data(), text8_.size())) {
      OutOfMemory();
      return false;
    }
    text8_.Clear();
  }
  if (text_.size() == 0) return !Failed();
  bool ok = true;
  if (content_) ok = Skip() || Check(content_->characters(text_.data(), Length(text_.size())));
  text_.Clear();
  return ok;
}

bool SaxXmlReader::Convert(const char* text, std::size_t n, Piece* out) {
  out->direct = nullptr;
  out->offset = names_.size();
  if (!names_.AppendUtf8(text, n)) return false;
  out->length = names_.size() - out->offset;
  return true;
}

bool SaxXmlReader::DictName(const xmlChar* name, Piece* out) {
  if (!name) {
    *out = Piece{kEmpty, 0, 0};
    return true;
  }
  out->direct = names16_.Find(Text(name), &out->length);
  return out->direct || Convert(Text(name), std::strlen(Text(name)), out);
}

bool SaxXmlReader::QualifiedName(const xmlChar* prefix, const xmlChar* localName,
                                 const Piece& local, Piece* out) {
  if (!prefix) {
    // Filled field by field: the caller usually reads `local` right after
    // writing it, and a whole-struct copy would stall on that.
    out->length = local.length;
    return true;
  }
  out->direct = nullptr;
  out->offset = names_.size();
  if (!names_.AppendUtf8(Text(prefix), std::strlen(Text(prefix))) || !names_.Append(u":", 1) ||
      !names_.AppendUtf8(Text(localName), std::strlen(Text(localName)))) {
    return false;
  }
  out->length = names_.size() - out->offset;
  return true;
}

void SaxXmlReader::ExpandValue(const xmlChar* value, std::size_t n, const char** text,
                               std::size_t* length, xmlChar** expanded) {
  *text = Text(value);
  *length = n;
  *expanded = nullptr;
  if (!std::memchr(value, '&', n)) return;
  ExpandReferences(value, n, text, length, expanded);
}

void SaxXmlReader::ExpandReferences(const xmlChar* value, std::size_t n, const char** text,
                                    std::size_t* length, xmlChar** expanded) {
  // A value the parser cannot expand (it has reported why) stands as written.
  *expanded =
      xmlStringLenDecodeEntities(ctxt_, value, static_cast<int>(n), XML_SUBSTITUTE_REF, 0, 0, 0);
  if (!*expanded) return;
  *text = Text(*expanded);
  *length = std::strlen(*text);
}

bool SaxXmlReader::ElementNames(const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                                Piece* local, Piece* qName, Piece* ns) {
  names16_.NextEvent();
  names_.Clear();
  return DictName(uri, ns) && DictName(localName, local) &&
         QualifiedName(prefix, localName, *local, qName);
}

void SaxXmlReader::OnStartDocument(void* ctx) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (self->Failed()) return;
  if (self->content_ && !self->Skip()) self->Check(self->content_->startDocument());
}

bool SaxXmlReader::NeedDocument() {
  // The document node holds the DTD's entities; a document without a DTD
  // never needs one, so it is made as the DTD begins.
  if (ctxt_->myDoc) return true;
  xmlSAX2StartDocument(ctxt_);
  if (ctxt_->myDoc) return true;
  OutOfMemory();
  return false;
}

void SaxXmlReader::OnEndDocument(void* ctx) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->Flush()) return;
  if (self->content_ && !self->Skip()) self->Check(self->content_->endDocument());
}

bool SaxXmlReader::RepeatsAttribute(int namespaceCount, int attributeCount,
                                    const xmlChar** attributes) {
  // The parser finds repeated attributes by their interned local and
  // namespace names, and keeps entity references in a namespace name as
  // written: "urn:~x" and "urn:&tilde;x" are one namespace that it takes
  // for two. Only such names need a second look. Without a namespace
  // declared by this tag or an open element, the only namespace an
  // attribute can have is the xml prefix's, a constant: nothing to look at.
  if (namespaceCount == 0 && prefixCount_ == 0) return false;
  auto spelledWithReference = [&](int i) {
    const xmlChar* uri = attributes[5 * i + 2];
    return uri && std::strchr(Text(uri), '&');
  };
  int first = 0;
  while (first < attributeCount && !spelledWithReference(first)) ++first;
  if (first == attributeCount) return false;
  // Each such name is expanded once; the attributes are then looked up by
  // (local name, namespace as meant) in a set, where two that the parser
  // held apart (their namespace names written differently) meet.
  auto count = static_cast<std::size_t>(attributeCount);
  auto** expanded = static_cast<xmlChar**>(crt::Allocate(count * sizeof(xmlChar*)));
  crt::KeyedSet seen;
  if (!expanded || !seen.Reserve(count)) {
    crt::Free(expanded);
    OutOfMemory();
    return true;
  }
  std::memset(expanded, 0, count * sizeof(xmlChar*));
  bool repeated = false;
  for (int i = 0; i < attributeCount && !repeated && !Failed(); ++i) {
    const xmlChar* uri = attributes[5 * i + 2];
    if (!uri) continue;
    const char* meant = Text(uri);
    if (i >= first && spelledWithReference(i)) {
      expanded[i] = xmlStringDecodeEntities(ctxt_, uri, XML_SUBSTITUTE_REF, 0, 0, 0);
      if (!expanded[i]) {
        if (!Failed()) OutOfMemory();
        break;
      }
      meant = Text(expanded[i]);
    }
    // Interned: one local name, one address. The same spelling twice is
    // the parser's own to report.
    auto local = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(attributes[5 * i]));
    const void* other = seen.Add(local, meant, std::strlen(meant), uri);
    repeated = other && other != uri;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (expanded[i]) xmlFree(expanded[i]);
  }
  crt::Free(expanded);
  if (repeated && !Failed()) {
    Fatal(XmlParseStatus(XML_NS_ERR_ATTRIBUTE_REDEFINED),
          "Namespaced attribute redefined: its namespace name is spelled two ways\n", Line(),
          Column());
  }
  return Failed();
}

bool SaxXmlReader::StartPrefixMappings(int namespaceCount, const xmlChar** namespaces) {
  std::size_t wanted = prefixCount_ + static_cast<std::size_t>(namespaceCount);
  if (wanted > prefixCapacity_) {
    std::size_t capacity = prefixCapacity_ ? prefixCapacity_ : 16;
    while (capacity < wanted) capacity *= 2;
    void* grown = crt::Reallocate(prefixes_, capacity * sizeof(const xmlChar*));
    if (!grown) {
      OutOfMemory();
      return false;
    }
    prefixes_ = static_cast<const xmlChar**>(grown);
    prefixCapacity_ = capacity;
  }
  declaredAt_[depth_] = namespaceCount;
  for (int i = 0; i < namespaceCount; ++i) {
    const xmlChar* nsPrefix = namespaces[2 * i];
    prefixes_[prefixCount_++] = nsPrefix;
    if (!content_ || Skip()) continue;
    int prefixLength, uriLength;
    const char16_t* p = Convert(nameText_, nsPrefix, &prefixLength);
    const char16_t* u = Convert(valueText_, namespaces[2 * i + 1], &uriLength);
    if (!p || !u) {
      OutOfMemory();
      return false;
    }
    if (!Check(content_->startPrefixMapping(p, prefixLength, u, uriLength))) return false;
  }
  return true;
}

bool SaxXmlReader::EndPrefixMappings() {
  int declared = declaredAt_[depth_];
  for (int i = 0; i < declared; ++i) {
    const xmlChar* nsPrefix = prefixes_[--prefixCount_];
    if (!content_ || Skip()) continue;
    int prefixLength;
    const char16_t* p = Convert(nameText_, nsPrefix, &prefixLength);
    if (!p) {
      OutOfMemory();
      return false;
    }
    if (!Check(content_->endPrefixMapping(p, prefixLength))) return false;
  }
  return true;
}

bool SaxXmlReader::GrowAttributes(std::size_t count) {
  std::size_t capacity = 2 * attrsCapacity_;
  while (capacity < count) capacity *= 2;
  // The arrays are filled anew for each tag: nothing in them is carried over.
  auto* attrs8 = static_cast<Utf8Attribute*>(crt::Allocate(capacity * sizeof(Utf8Attribute)));
  auto* gathered =
      attrs8 ? static_cast<GatheredAttribute*>(crt::Allocate(capacity * sizeof(GatheredAttribute)))
             : nullptr;
  if (!gathered) {
    crt::Free(attrs8);
    return false;
  }
  if (attrsCapacity_ > kHeldAttributes) {
    crt::Free(attrs8_);
    crt::Free(gathered_);
  }
  attrs8_ = attrs8;
  gathered_ = gathered;
  attrsCapacity_ = capacity;
  return true;
}

bool SaxXmlReader::GatherAttributes(int attributeCount, int defaultedCount,
                                    const xmlChar** attributes) {
  attrsMade_ = 0;
  std::size_t count = attributeCount > 0 ? static_cast<std::size_t>(attributeCount) : 0;
  // Of the values the start tag itself holds, the parser records which it
  // had to rework (any with a reference, a character outside printable
  // ASCII, or a line end); the others, the usual ones, hold no '&' to look
  // for. The defaulted ones, which come last, it does not record.
  std::size_t recorded = 0;
  if (g_parserRecordsReworkedValues && defaultedCount >= 0 && defaultedCount <= attributeCount) {
    recorded = count - static_cast<std::size_t>(defaultedCount);
  }
  const int* reworked = ctxt_->attallocs;
  if (!reworked) recorded = 0;
  if (count > attrsCapacity_ && !GrowAttributes(count)) {
    OutOfMemory();
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const xmlChar** a = attributes + 5 * i;
    Utf8Attribute& out = attrs8_[i];
    out.localName = Text(a[0]);
    out.localNameLength = NameLength(a[0]);
    std::size_t n = static_cast<std::size_t>(a[4] - a[3]);
    if (i < recorded && !reworked[i]) {
      out.value = Text(a[3]);
      out.valueLength = n;
      gathered_[i].expanded = nullptr;
      continue;
    }
    ExpandValue(a[3], n, &out.value, &out.valueLength, &gathered_[i].expanded);
    if (gathered_[i].expanded) attrsExpanded_ = true;
    if (Failed()) {  // expanding the value hit an error
      attrsMade_ = i + 1;
      return false;
    }
  }
  attrsMade_ = count;
  return true;
}

void SaxXmlReader::ReleaseAttributes() {
  std::size_t made = attrsMade_;
  for (std::size_t i = 0; i < made && attrsExpanded_; ++i) {
    if (gathered_[i].expanded) xmlFree(gathered_[i].expanded);
  }
  attrsMade_ = 0;
  attrsExpanded_ = false;
}

void SaxXmlReader::StartElementUtf16(const xmlChar* localName, const xmlChar* prefix,
                                     const xmlChar* uri, const xmlChar** attributes) {
  int count = static_cast<int>(attrsMade_);
  Piece local, qName, ns;
  bool ok = ElementNames(localName, prefix, uri, &local, &qName, &ns) && attributes_.Reserve(count);
  if (!ok) return OutOfMemory();
  // Every text first: the buffer may move while it grows.
  for (int i = 0; i < count; ++i) {
    const xmlChar** a = attributes + 5 * i;
    GatheredAttribute& g = gathered_[i];
    ok = DictName(a[2], &g.uri) && DictName(a[0], &g.localName) &&
         QualifiedName(a[1], a[0], g.localName, &g.qName) &&
         Convert(attrs8_[i].value, attrs8_[i].valueLength, &g.value);
    if (!ok) return OutOfMemory();
  }
  AttributeView* views = attributes_.views();
  for (int i = 0; i < count; ++i) {
    const GatheredAttribute& g = gathered_[i];
    AttributeView& v = views[i];
    v.uri = At(g.uri);
    v.uriLength = Length(g.uri.length);
    v.localName = At(g.localName);
    v.localNameLength = Length(g.localName.length);
    v.qName = QualifiedAt(attributes[5 * i + 1], g.qName, g.localName);
    v.qNameLength = Length(g.qName.length);
    v.value = At(g.value);
    v.valueLength = Length(g.value.length);
  }
  attributes_.SetCount(count);
  Check(content_->startElement(At(ns), Length(ns.length), At(local), Length(local.length),
                               QualifiedAt(prefix, qName, local), Length(qName.length),
                               &attributes_));
  attributes_.SetCount(0);
}

void SaxXmlReader::OnStartElement(void* ctx, const xmlChar* localName, const xmlChar* prefix,
                                  const xmlChar* uri, int namespaceCount,
                                  const xmlChar** namespaces, int attributeCount,
                                  int defaultedCount, const xmlChar** attributes) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->Flush()) return;
  if (++self->depth_ > kMaxElementDepth) {
    char message[96];
    std::snprintf(message, sizeof message, "Elements are nested deeper than %d levels\n",
                  kMaxElementDepth);
    self->Fatal(SAX_E_TOO_DEEP, message, self->Line(), self->Column());
    return;
  }
  // Set for every element that opens, so that its end tag finds it.
  OpenName& open = self->openNames_[self->depth_];
  open.name = nullptr;
  if (self->TooManyNames()) return;
  if ((defaultedCount > 0 || self->namespaceDefaults_) &&
      !self->ChargeDefaults(namespaceCount, namespaces, attributeCount, defaultedCount,
                            attributes)) {
    return;
  }
  if (self->RepeatsAttribute(namespaceCount, attributeCount, attributes)) return;
  // Prefix mappings first, remembered for endPrefixMapping.
  if (!self->StartPrefixMappings(namespaceCount, namespaces) || !self->content_) return;
  // One route for either kind of handler: the attributes as the document
  // means them, gathered once, then the element in the handler's own form.
  if (self->GatherAttributes(attributeCount, defaultedCount, attributes)) {
    if (self->utf8_) {
      open = OpenName{localName, self->NameLength(localName)};
      if (!self->Skip()) {
        self->Check(self->utf8_->startElementUtf8(Text(localName), open.length, self->attrs8_,
                                                  self->attrsMade_));
      }
    } else if (!self->Skip()) {
      self->StartElementUtf16(localName, prefix, uri, attributes);
    }
  }
  self->ReleaseAttributes();
}

void SaxXmlReader::OnEndElement(void* ctx, const xmlChar* localName, const xmlChar* prefix,
                                const xmlChar* uri) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->Flush()) return;
  ISAXContentHandler* content = self->content_;
  if (self->utf8_) {
    const OpenName& open = self->openNames_[self->depth_];
    std::size_t length = open.name == localName ? open.length : std::strlen(Text(localName));
    if (!self->Skip() && !self->Check(self->utf8_->endElementUtf8(Text(localName), length))) return;
  } else if (content && !self->Skip() && !self->EndElementUtf16(localName, prefix, uri)) {
    return;
  }
  if (self->EndPrefixMappings()) --self->depth_;
}

bool SaxXmlReader::EndElementUtf16(const xmlChar* localName, const xmlChar* prefix,
                                   const xmlChar* uri) {
  Piece local, qName, ns;
  if (!ElementNames(localName, prefix, uri, &local, &qName, &ns)) {
    OutOfMemory();
    return false;
  }
  return Check(content_->endElement(At(ns), Length(ns.length), At(local), Length(local.length),
                                    QualifiedAt(prefix, qName, local), Length(qName.length)));
}

void SaxXmlReader::OnCharacters(void* ctx, const xmlChar* text, int length) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (self->Failed() || length <= 0) return;
  bool ok = self->utf8_ ? self->text8_.Append(Text(text), static_cast<std::size_t>(length))
                        : self->text_.AppendUtf8(Text(text), static_cast<std::size_t>(length));
  if (!ok) self->OutOfMemory();
}

void SaxXmlReader::OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  // The internal subset is parsed in one call: its instructions' targets
  // are counted as they come.
  if (self->ctxt_->inSubset && !self->DeclarationFits()) return;
  if (!self->Flush() || !self->content_ || self->Skip()) return;
  int targetLength, dataLength;
  const char16_t* t = Convert(self->nameText_, target, &targetLength);
  const char16_t* d = Convert(self->valueText_, data ? data : BAD_CAST "", &dataLength);
  if (!t || !d) return self->OutOfMemory();
  self->Check(self->content_->processingInstruction(t, targetLength, d, dataLength));
}

void SaxXmlReader::OnComment(void* ctx, const xmlChar*) {
  // A comment is markup: it ends the character run before it.
  static_cast<SaxXmlReader*>(ctx)->Flush();
}

void SaxXmlReader::OnReference(void* ctx, const xmlChar* name) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (self->Failed()) return;
  // Internal entities have been expanded in place; any other reference
  // (external, or declared only where the parser does not read) is skipped.
  xmlEntityPtr entity = self->ctxt_->myDoc ? xmlGetDocEntity(self->ctxt_->myDoc, name) : nullptr;
  if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY) return;
  if (!self->Flush() || !self->content_) return;
  int nameLength;
  const char16_t* n = Convert(self->nameText_, name, &nameLength);
  if (!n) return self->OutOfMemory();
  self->Check(self->content_->skippedEntity(n, nameLength));
}

// --- Reader: entities and the DTD ------------------------------------------

xmlEntityPtr SaxXmlReader::OnGetEntity(void* ctx, const xmlChar* name) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (self->Failed()) return nullptr;
  xmlEntityPtr entity = xmlGetPredefinedEntity(name);
  if (entity) return entity;
  if (!self->ctxt_->myDoc) return nullptr;
  // Only the document's own declarations: nothing is ever loaded to find
  // an entity.
  entity = xmlGetDocEntity(self->ctxt_->myDoc, name);
  if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY && self->ctxt_->inSubset == 0) {
    if (!self->Expand(static_cast<std::size_t>(entity->length > 0 ? entity->length : 0),
                      SAX_E_ENTITY_EXPANSION,
                      "Entity references expand to far more text than the document holds\n")) {
      return nullptr;
    }
    self->RaiseBufferSize(entity);
  }
  return entity;
}

xmlEntityPtr SaxXmlReader::OnGetParameterEntity(void* ctx, const xmlChar* name) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  return self->Failed() ? nullptr : xmlSAX2GetParameterEntity(self->ctxt_, name);
}

xmlParserInputPtr SaxXmlReader::OnResolveEntity(void*, const xmlChar*, const xmlChar*) {
  // No external resource is ever opened.
  return nullptr;
}

void SaxXmlReader::OnInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId,
                                    const xmlChar* systemId) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->Failed() && self->NeedDocument()) {
    xmlSAX2InternalSubset(self->ctxt_, name, externalId, systemId);
  }
}

void SaxXmlReader::OnExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {
  // The external subset is never read.
}

const char16_t* SaxXmlReader::Convert(Utf16Buffer& buffer, const xmlChar* text, int* length) {
  *length = 0;
  if (!text) return kEmpty;
  buffer.Clear();
  if (!buffer.AppendUtf8(Text(text), std::strlen(Text(text))) || !buffer.Terminate()) {
    return nullptr;
  }
  *length = Length(buffer.size());
  return buffer.data();
}

const char16_t* SaxXmlReader::ConvertName(Utf16Buffer& buffer, const char* prefix,
                                          const xmlChar* name, int* length) {
  buffer.Clear();
  if (!buffer.AppendUtf8(prefix, std::strlen(prefix)) ||
      !buffer.AppendUtf8(Text(name), std::strlen(Text(name))) || !buffer.Terminate()) {
    return nullptr;
  }
  *length = Length(buffer.size());
  return buffer.data();
}

void SaxXmlReader::OnEntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* publicId,
                                const xmlChar* systemId, xmlChar* content) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->DeclarationFits() || !self->NeedDocument()) return;
  // Recorded for expansion; external ones only by name, never fetched.
  xmlSAX2EntityDecl(self->ctxt_, name, type, publicId, systemId, content);
  ISAXDeclHandler* decl = self->decl_;
  if (!decl) return;
  bool parameter = type == XML_INTERNAL_PARAMETER_ENTITY || type == XML_EXTERNAL_PARAMETER_ENTITY;
  int nameLength;
  const char16_t* n = ConvertName(self->nameText_, parameter ? "%" : "", name, &nameLength);
  if (!n) return self->OutOfMemory();
  if (type == XML_INTERNAL_GENERAL_ENTITY || type == XML_INTERNAL_PARAMETER_ENTITY) {
    int valueLength;
    const char16_t* v = Convert(self->valueText_, content ? content : BAD_CAST "", &valueLength);
    if (!v) return self->OutOfMemory();
    self->Check(decl->internalEntityDecl(n, nameLength, v, valueLength));
    return;
  }
  int publicLength = 0, systemLength = 0;
  const char16_t* p = publicId ? Convert(self->publicIdText_, publicId, &publicLength) : nullptr;
  const char16_t* s = systemId ? Convert(self->systemIdText_, systemId, &systemLength) : nullptr;
  if ((publicId && !p) || (systemId && !s)) return self->OutOfMemory();
  self->Check(
      decl->externalEntityDecl(n, nameLength, p, p ? publicLength : 0, s, s ? systemLength : 0));
}

void SaxXmlReader::OnUnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar* publicId,
                                        const xmlChar* systemId, const xmlChar* notationName) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->DeclarationFits() || !self->NeedDocument()) return;
  xmlSAX2UnparsedEntityDecl(self->ctxt_, name, publicId, systemId, notationName);
  ISAXDTDHandler* dtd = self->dtd_;
  if (!dtd) return;
  int nameLength, publicLength = 0, systemLength = 0, notationLength;
  const char16_t* n = Convert(self->nameText_, name, &nameLength);
  const char16_t* p = publicId ? Convert(self->publicIdText_, publicId, &publicLength) : nullptr;
  const char16_t* s = systemId ? Convert(self->systemIdText_, systemId, &systemLength) : nullptr;
  const char16_t* o = Convert(self->notationText_, notationName, &notationLength);
  if (!n || !o || (publicId && !p) || (systemId && !s)) return self->OutOfMemory();
  self->Check(
      dtd->unparsedEntityDecl(n, nameLength, p, publicLength, s, systemLength, o, notationLength));
}

void SaxXmlReader::OnNotationDecl(void* ctx, const xmlChar* name, const xmlChar* publicId,
                                  const xmlChar* systemId) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  if (!self->DeclarationFits()) return;
  // The parser takes a notation without either identifier and leaves the
  // refusal to its own tree builder, which this reader does not use.
  if (!publicId && !systemId) {
    self->Fatal(XmlParseStatus(XML_ERR_NOTATION_PROCESSING),
                "Notation declared with neither a public nor a system identifier\n", self->Line(),
                self->Column());
    return;
  }
  ISAXDTDHandler* dtd = self->dtd_;
  if (!dtd) return;
  int nameLength, publicLength = 0, systemLength = 0;
  const char16_t* n = Convert(self->nameText_, name, &nameLength);
  const char16_t* p = publicId ? Convert(self->publicIdText_, publicId, &publicLength) : nullptr;
  const char16_t* s = systemId ? Convert(self->systemIdText_, systemId, &systemLength) : nullptr;
  if (!n || (publicId && !p) || (systemId && !s)) return self->OutOfMemory();
  self->Check(dtd->notationDecl(n, nameLength, p, publicLength, s, systemLength));
}

void SaxXmlReader::OnElementDecl(void* ctx, const xmlChar* name, int type,
                                 xmlElementContentPtr content) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  ISAXDeclHandler* decl = self->decl_;
  if (!self->DeclarationFits() || !decl) return;
  int nameLength;
  const char16_t* n = Convert(self->nameText_, name, &nameLength);
  Utf16Buffer& model = self->valueText_;
  model.Clear();
  if (!n || !AppendContentModel(model, type, content) || !model.Terminate()) {
    return self->OutOfMemory();
  }
  self->Check(decl->elementDecl(n, nameLength, model.data(), Length(model.size())));
}

void SaxXmlReader::OnAttributeDecl(void* ctx, const xmlChar* element, const xmlChar* name, int type,
                                   int def, const xmlChar* defaultValue, xmlEnumerationPtr tree) {
  SaxXmlReader* self = static_cast<SaxXmlReader*>(ctx);
  ISAXDeclHandler* decl = self->decl_;
  if (self->DeclarationFits() && self->CountDefault(element, name, def, defaultValue) && decl) {
    int elementLength, nameLength;
    const char16_t* e = Convert(self->elementText_, element, &elementLength);
    const char16_t* n = Convert(self->nameText_, name, &nameLength);
    Utf16Buffer& typeText = self->valueText_;
    typeText.Clear();
    bool ok = e && n && AppendAttributeType(typeText, type, tree) && typeText.Terminate();
    self->names_.Clear();
    Piece value{nullptr, 0, 0};
    if (ok && defaultValue) {
      const char* text;
      std::size_t length;
      xmlChar* expanded;
      self->ExpandValue(defaultValue, std::strlen(Text(defaultValue)), &text, &length, &expanded);
      ok = self->Convert(text, length, &value);
      xmlFree(expanded);
    }
    const char16_t* mode = AttributeDefaultText(def);
    if (!ok) {
      self->OutOfMemory();
    } else if (!self->Failed()) {
      self->Check(
          decl->attributeDecl(e, elementLength, n, nameLength, typeText.data(),
                              Length(typeText.size()), mode, mode ? Length(Utf16Length(mode)) : 0,
                              defaultValue ? self->At(value) : nullptr, Length(value.length)));
    }
  }
  // The enumeration is ours to free.
  if (tree) xmlFreeEnumeration(tree);
}

}  // namespace

HRESULT CreateSaxXmlReader(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  void* block = crt::KeptBlock<SaxXmlReader>::Take();
  if (!block) return E_OUTOFMEMORY;
  auto* reader = new (block) SaxXmlReader();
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
  if (!reader || (!head && n)) return E_INVALIDARG;
  void* object = nullptr;
  if (FAILED(reader->QueryInterface(IID_SaxXmlReaderObject, &object))) return E_INVALIDARG;
  return static_cast<SaxXmlReader*>(object)->ParseAfterHead(head, n, fd);
}

void UseLibraryPathOnly(bool only) { g_libraryOnly.store(only, std::memory_order_relaxed); }

unsigned long ScannedDocumentCount() { return g_scannedDocuments.load(std::memory_order_relaxed); }

HRESULT SetReaderChunkSize(ISAXXMLReader* reader, std::size_t bytes) {
  if (!reader || bytes == 0) return E_INVALIDARG;
  void* object = nullptr;
  if (FAILED(reader->QueryInterface(IID_SaxXmlReaderObject, &object))) return E_INVALIDARG;
  static_cast<SaxXmlReader*>(object)->SetChunkSize(bytes);
  return S_OK;
}

}  // namespace nodus::sax
