// The reader's parts, for the files that make it up: the reader object with
// its handlers and state, and what its seams share. Nothing outside
// platform/sax includes this; hosts see saxreader.h.
//   saxreader.cpp     the COM surface: handlers, properties, the parse calls
//   readerinput.cpp   the input: reading, decoding, feeding the engines
//   readerevents.cpp  the XML library's content events, to the handlers
//   readerdtd.cpp     its entities and DTD declarations
//   readererrors.cpp  errors, the budgets and limits, and the locator
//   scanevents.cpp    the reader's own scanner's events, to the handlers
// The engines meet the reader through their events alone: the XML library
// through its callbacks (readerevents, readerdtd), the scanner through
// ScanSink (xmlscanner.h).
#ifndef NODUS_PLATFORM_SAX_READERIMPL_H
#define NODUS_PLATFORM_SAX_READERIMPL_H

#include "platform/sax/saxreader.h"

#include <sys/types.h>

#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/com/refcounted.h"
#include "platform/crt/alloc.h"
#include "platform/crt/bytesum.h"
#include "platform/crt/kept.h"
#include "platform/sax/eventobjects.h"
#include "platform/sax/namecache.h"
#include "platform/sax/saxutf8.h"
#include "platform/sax/utf16.h"
#include "platform/sax/xmldecoder.h"
#include "platform/sax/xmlrules.h"
#include "platform/sax/xmlscanner.h"

namespace nodus::sax::reader {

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
// configuration files are far smaller) where it cannot be read again, from
// a pipe; a larger one goes to the XML library as it is read, so that a
// load of it holds no more at once than it did.
constexpr std::size_t kMaxScannedDocumentBytes = 1024 * 1024;
// A larger document that can be read again (bytes in memory, a regular
// file) is scanned in parts of about this size, so that its load holds no
// more at once than the XML library's path did; the scanner leaving it
// mid-way costs one more reading of what came before.
constexpr std::size_t kScanPartBytes = 64 * 1024;
// What a part left over is scanned with, of the next piece, to reach a point
// where the scan may stop; a longer leftover is gathered with the piece.
constexpr std::size_t kBridgeBytes = 512;

// Set by tests and fuzzers: every document takes the XML library's path.
extern std::atomic<bool> g_libraryOnly;
// Documents the scanner delivered, for tests and benchmarks.
extern std::atomic<unsigned long> g_scannedDocuments;
// The size of the parts a document is scanned in; smaller in tests.
extern std::atomic<std::size_t> g_scanPartBytes;

// The reader answers this with itself, for SetReaderChunkSize.
constexpr IID IID_SaxXmlReaderObject = com::MakeGuid("7BCB29B7-15A8-4CC5-AEA9-9A1A7866EF28");

inline constexpr char16_t kEmpty[] = u"";

inline int Length(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

inline const char* Text(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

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
extern thread_local MeasuredNames t_measured;

// Whether the parser in use records, for each attribute value of a start
// tag, whether it had to rework the value (ctxt->attallocs, set for a value
// with a reference, a byte outside printable ASCII or a line end) rather
// than point into its input, as the 2.9 releases do. With any other release
// every value is searched for references. Set once, before the first parse.
extern bool g_parserRecordsReworkedValues;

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
  // Makes the XML library's parser ready for the parse, once; false, with
  // the parse failed, when memory is short.
  bool StartParser();
  // Reads and decodes the input (input_ and fd_), each piece to Consume,
  // and ends the parse.
  void ReadInput();
  bool Feed(XmlInputDecoder& decoder, const char* data, std::size_t n);
  void Finish(XmlInputDecoder& decoder);
  bool DecoderFailed(XmlInputDecoder& decoder, XmlInputDecoder::Result result);
  bool Consume(const char* data, std::size_t n) override;
  // Ends the gathering for the scanner: what was gathered goes to the XML
  // library as if it had just been decoded; false when the parse ended.
  bool StopScanning();
  // Gives the XML library everything decoded so far, before a failure of
  // the input is reported; false when there is nothing to report yet. A
  // document scanned in parts goes to the XML library from its start, to
  // meet the failure there.
  bool Drain() {
    if (scanning_ && scanInParts_) {
      scanning_ = false;
      readAgain_ = true;
      return false;
    }
    return StopScanning() && PushHeld();
  }
  // Whether the document is to be scanned in parts: it is larger than the
  // scanner gathers, and can be read again from its start should the
  // scanner leave it (bytes in memory, a regular file, whose offset at the
  // start is then noted).
  bool ScanInParts();
  // The parse again, on the XML library's path, from the start of the
  // input, over the handler calls the scanner made.
  void ReadAgain();
  // Whether the file, at the offset the first reading began, gives the
  // bytes that reading gave (*same false when it gives others).
  bool SameFileAgain(bool* same);
  // The same for `n` bytes the second reading read; false, after ending
  // the parse, once the bytes read again differ.
  bool SameAsFirstReading(const char* data, std::size_t n);
  void FileChanged();
  // Adds `n` decoded bytes to the part being gathered, and scans it once it
  // has enough; false when the parse ends or goes to the XML library.
  bool ScanPart(const char* data, std::size_t n);
  // Gives the scanner what is gathered (`last`: all of the rest);
  // false unless it asks for more.
  bool ScanGathered(bool last);
  // Gives the scanner `n` bytes at `data`: true when it asks for more,
  // having delivered `*consumed` of them; false when the delivery ended or
  // the document goes to the XML library.
  bool ScanSome(const char* data, std::size_t n, bool last, std::size_t* consumed);
  // Adds `n` bytes to the part gathered; false, after ending the parse,
  // when memory is short.
  bool Gather(const char* data, std::size_t n);
  // Sets how much the next part must hold before it is scanned.
  void WaitForMore();
  // The bytes after which a document is scanned in parts: more than the
  // stack holds, or, in tests, a part.
  static std::size_t PartsFrom() {
    std::size_t part = g_scanPartBytes.load(std::memory_order_relaxed);
    return part < kHeldBytes ? part : kHeldBytes;
  }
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
  bool ScanStartElement(const char* name, std::size_t length, const Utf8Attribute* attributes,
                        std::size_t count, const char* defaultNamespace,
                        std::size_t declaredLength) override;
  bool ScanEndElement(const char* name, std::size_t length, bool declaredDefault) override;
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
  // It is scanned a part at a time (scanned_ holds the part), and the
  // part gathered is scanned once it holds this many bytes.
  bool scanInParts_ = false;
  std::size_t partWanted_ = 0;
  // The scanner left a document scanned in part: the input is read again.
  bool readAgain_ = false;
  // The input: bytes in memory, then the file open at fd_ (-1: none);
  // where the file's reading began, and a sum of what was read from it
  // while the scanner had the document; then, as it is read again, the
  // bytes to compare and their sum.
  const unsigned char* input_ = nullptr;
  std::size_t inputBytes_ = 0;
  int fd_ = -1;
  off_t readFrom_ = 0;
  crt::ByteSum readBytes_;
  std::size_t checkedBytes_ = 0;
  crt::ByteSum rereadBytes_;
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

}  // namespace nodus::sax::reader

#endif  // NODUS_PLATFORM_SAX_READERIMPL_H
