// The reader's input: the file or bytes read, decoded to UTF-8, and given to
// the scanner whole or to the XML library in pieces; the parser contexts a
// thread keeps for its next parse.
#include "platform/sax/readerimpl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/crt/forkguard.h"
#include "platform/crt/readfile.h"

namespace nodus::sax::reader {

namespace {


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

}  // namespace

std::atomic<bool> g_libraryOnly{false};
std::atomic<unsigned long> g_scannedDocuments{0};
std::atomic<std::size_t> g_scanPartBytes{kScanPartBytes};
thread_local MeasuredNames t_measured;
bool g_parserRecordsReworkedValues = false;


bool SaxXmlReader::StartParser() {
  if (ctxt_) return !Failed();
  ctxt_ = TakeParser(Handler(), this);
  if (!ctxt_) {
    status_ = E_OUTOFMEMORY;
    return false;
  }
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
  return !Failed();
}

HRESULT SaxXmlReader::Run(const unsigned char* bytes, std::size_t n, int fd) {
  if (parsing_) return E_UNEXPECTED;
  // Once per process; after the first parse, a test of the guard alone
  // (std::call_once asks the thread's storage on every call).
  static const bool initialised = [] {
    xmlInitParser();
    g_parserRecordsReworkedValues = ParserRecordsReworkedValues();
    return true;
  }();
  (void)initialised;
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
  // The scanner keeps no position for the locator: a handler that takes
  // UTF-8 asks it only in the error callbacks, which come from the XML
  // library's path; any other is given that path's events, positions and
  // all. The XML library's parser is made ready only once a document goes
  // its way.
  bool scan = !g_libraryOnly.load(std::memory_order_relaxed) && (!content_ || utf8_);
  if (!names16_.Reset()) {
    status_ = E_OUTOFMEMORY;
  } else if (scan || StartParser()) {
    if (content_) Check(content_->putDocumentLocator(&locator_));
  }
  // The thread's own handler for such messages, put back after the parse.
  xmlStructuredErrorFunc outerHandler = xmlStructuredError;
  void* outerContext = xmlStructuredErrorContext;
  if (!Failed()) xmlSetStructuredErrorFunc(this, OnUnattributedError);
  char held[kHeldBytes];
  char gathered[kHeldBytes];
  if (!Failed()) {
    scanning_ = scan;
    scanInParts_ = false;
    readAgain_ = false;
    input_ = bytes;
    inputBytes_ = n;
    fd_ = fd;
    readBytes_ = crt::ByteSum();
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
    ReadInput();
    if (readAgain_) ReadAgain();
    scanning_ = false;
    holding_ = false;
    held_ = nullptr;
  }
  // A document scanned in parts leaves no large buffer behind.
  if (scanInParts_) scanned_.Release();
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
  }
  if (xmlStructuredErrorContext == this) xmlSetStructuredErrorFunc(outerContext, outerHandler);
  ClearText();
  names16_.Done();
  parsing_ = false;
  HRESULT result = status_;
  Release();
  return result;
}

void SaxXmlReader::ReadInput() {
  XmlInputDecoder decoder(*this);
  // Reads go to the stack until one fills it: a small file, read whole with
  // its head, ends there without the large buffer.
  char probe[1024];
  char* buffer = nullptr;
  bool fed = true;
  std::size_t n = inputBytes_;
  for (std::size_t at = 0; at < n && fed; at += chunkBytes_) {
    std::size_t piece = n - at < chunkBytes_ ? n - at : chunkBytes_;
    fed = Feed(decoder, reinterpret_cast<const char*>(input_) + at, piece);
  }
  while (fed && fd_ >= 0) {
    char* into = buffer ? buffer : probe;
    std::size_t room = buffer || chunkBytes_ < sizeof probe ? chunkBytes_ : sizeof probe;
    ssize_t got = crt::ReadSome(fd_, into, room);
    if (got < 0) {
      if (Drain()) Fatal(SAX_E_READ_FAILED, "The file cannot be read\n", Line(), Column());
      break;
    }
    if (got == 0) break;
    if (scanning_) readBytes_.Add(into, static_cast<std::size_t>(got));
    if (checkedBytes_ && !SameAsFirstReading(into, static_cast<std::size_t>(got))) break;
    fed = Feed(decoder, into, static_cast<std::size_t>(got));
    if (fed && !buffer && static_cast<std::size_t>(got) == room) {
      buffer = static_cast<char*>(crt::Allocate(chunkBytes_));
      if (!buffer) {
        status_ = E_OUTOFMEMORY;
        break;
      }
    }
  }
  if (!Failed() && !readAgain_) Finish(decoder);
  crt::Free(buffer);
}

bool SaxXmlReader::ScanInParts() {
  // Tests make the parts small, for documents of any size.
  bool anySize = g_scanPartBytes.load(std::memory_order_relaxed) != kScanPartBytes;
  // Bytes in memory stay the caller's through the parse.
  if (fd_ < 0) return anySize || inputBytes_ > kMaxScannedDocumentBytes;
  struct stat info;
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0 || static_cast<std::size_t>(at) < readBytes_.total()) return false;
  readFrom_ = at - static_cast<off_t>(readBytes_.total());
  // A size below where the reading began is none to go by (a file of the
  // kernel's, which tells 0): gathered whole, as from a pipe.
  auto size = static_cast<std::size_t>(info.st_size);
  auto from = static_cast<std::size_t>(readFrom_);
  if (size < from) return false;
  return anySize || inputBytes_ + (size - from) > kMaxScannedDocumentBytes;
}

void SaxXmlReader::ReadAgain() {
  readAgain_ = false;
  scanning_ = false;
  // The XML library's path from the start, over the calls made already.
  g_scannedDocuments.fetch_sub(1, std::memory_order_relaxed);
  holding_ = true;
  heldSize_ = 0;
  depth_ = 0;
  bytesIn_ = 0;
  ClearText();
  skip_ = delivered_;
  scanned_.Release();
  if (!StartParser()) return;
  if (fd_ >= 0) {
    // The file again, from where the first reading began: it must give the
    // same bytes, or the calls passed over would not be those it gives.
    // They are compared before anything is given to the XML library, and
    // again as they are read for it.
    bool same = true;
    if (::lseek(fd_, readFrom_, SEEK_SET) != readFrom_ || !SameFileAgain(&same) ||
        ::lseek(fd_, readFrom_, SEEK_SET) != readFrom_) {
      if (!same) {
        FileChanged();
      } else {
        Fatal(SAX_E_READ_FAILED, "The file cannot be read\n", Line(), Column());
      }
      return;
    }
    checkedBytes_ = readBytes_.total();
    rereadBytes_ = crt::ByteSum();
  }
  ReadInput();
  checkedBytes_ = 0;
}

bool SaxXmlReader::SameFileAgain(bool* same) {
  char piece[16 * 1024];
  crt::ByteSum again;
  while (again.total() < readBytes_.total()) {
    std::size_t left = readBytes_.total() - again.total();
    ssize_t got = crt::ReadSome(fd_, piece, left < sizeof piece ? left : sizeof piece);
    // A file that no longer reads fails the second reading where the XML
    // library's path meets it, as it would have failed the first.
    if (got < 0) return true;
    if (got == 0) break;
    again.Add(piece, static_cast<std::size_t>(got));
  }
  *same = again.total() == readBytes_.total() && again.Value() == readBytes_.Value();
  return *same;
}

bool SaxXmlReader::SameAsFirstReading(const char* data, std::size_t n) {
  std::size_t left = checkedBytes_ - rereadBytes_.total();
  rereadBytes_.Add(data, n < left ? n : left);
  if (rereadBytes_.total() < checkedBytes_) return true;
  checkedBytes_ = 0;
  if (rereadBytes_.Value() == readBytes_.Value()) return true;
  FileChanged();
  return false;
}

void SaxXmlReader::FileChanged() {
  Fatal(SAX_E_READ_FAILED, "The file changed while it was read\n", Line(), Column());
}

bool SaxXmlReader::Gather(const char* data, std::size_t n) {
  if (n == 0 || scanned_.Append(data, n)) return true;
  scanning_ = false;
  OutOfMemory();
  return false;
}

bool SaxXmlReader::ScanPart(const char* data, std::size_t n) {
  std::size_t tail = scanned_.size();
  if (tail + n < partWanted_ || tail > kBridgeBytes) {
    return Gather(data, n) && (scanned_.size() < partWanted_ || ScanGathered(false));
  }
  // A piece is scanned where the decoder put it, not copied: what the last
  // part left goes first, with enough of the piece to reach a point where
  // the scan may stop, and from that point on the piece itself.
  if (tail) {
    std::size_t bridge = n < kBridgeBytes ? n : kBridgeBytes;
    std::size_t consumed;
    if (!Gather(data, bridge) || !ScanSome(scanned_.data(), scanned_.size(), false, &consumed)) {
      return false;
    }
    if (consumed < tail) {
      // A long piece of markup or text: gathered, as any other part.
      if (!Gather(data + bridge, n - bridge)) return false;
      scanned_.DropFront(consumed);
      WaitForMore();
      return true;
    }
    data += consumed - tail;
    n -= consumed - tail;
    scanned_.Clear();
  }
  std::size_t consumed;
  if (!ScanSome(data, n, false, &consumed) || !Gather(data + consumed, n - consumed)) return false;
  WaitForMore();
  return true;
}

bool SaxXmlReader::ScanGathered(bool last) {
  std::size_t consumed = 0;
  if (!ScanSome(ScannedData(), ScannedSize(), last, &consumed)) return false;
  scanned_.DropFront(consumed);
  WaitForMore();
  return true;
}

void SaxXmlReader::WaitForMore() {
  // A part that ended in a long piece of markup or text waits until it has
  // twice as many bytes: each is scanned again a bounded number of times.
  std::size_t part = g_scanPartBytes.load(std::memory_order_relaxed);
  partWanted_ = 2 * scanned_.size() > part ? 2 * scanned_.size() : part;
}

bool SaxXmlReader::ScanSome(const char* data, std::size_t n, bool last, std::size_t* consumed) {
  XmlScanner::Result result = scanner_.Feed(data, n, last, *this, consumed);
  if (result == XmlScanner::Result::kMore) return true;
  scanning_ = false;
  if (result == XmlScanner::Result::kOutOfMemory) OutOfMemory();
  if (result == XmlScanner::Result::kNotMine) readAgain_ = true;
  g_scannedDocuments.fetch_add(1, std::memory_order_relaxed);
  return false;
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
  if (Failed() || Scanned() || !StartParser()) return;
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
    if (scanInParts_) return ScanPart(data, n);
    if (!scanOnHeap_ && n > PartsFrom() - scanStackSize_ && ScanInParts()) {
      // More than the scanner gathers, from where it can be read again
      // should the scanner leave it: scanned a part at a time.
      scanInParts_ = true;
      scanner_.Begin(true);
      partWanted_ = g_scanPartBytes.load(std::memory_order_relaxed);
      scanOnHeap_ = true;
      return Gather(scanStack_, scanStackSize_) && ScanPart(data, n);
    }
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
  if (!StartParser()) return false;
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
  if (scanInParts_) {
    ScanGathered(true);
    return true;
  }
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



}  // namespace nodus::sax::reader
