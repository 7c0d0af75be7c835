// Our SAX reader with handlers that do nothing, against libxml2's own SAX2
// parse of the same configuration-like document.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "documents.h"
#include "noopsax.h"
#include "platform/com/com.h"
#include "platform/com/variant.h"
#include "platform/sax/sax.h"
#include "platform/sax/saxreader.h"

namespace {

using nodus::com::HRESULT;
using nodus::com::S_OK;
namespace sax = nodus::sax;

// Times SAX parsing of one generated document of about 10 MB: through the project's reader from a
// byte array and from a file, and through libxml2 from a whole buffer and in chunks. Input is
// prepared ahead of each timed loop, and throughput is iterations times document size, so the
// figures compare directly. The reader benchmarks get their reader from MakeReader, which also
// initializes COM, so they finish with Release and then CoUninitialize.
const std::string& Document() {
  static const std::string document = nodus::bench::ConfigXml(10 * 1000 * 1000);
  return document;
}

// Handlers that do nothing; with `readAttributes` the content handler reads
// every attribute's name and value, as a loader does.
class NullHandler final : public sax::ISAXContentHandler, public sax::ISAXErrorHandler {
 public:
  explicit NullHandler(bool readAttributes) : readAttributes_(readAttributes) {}
  HRESULT QueryInterface(const nodus::com::IID&, void**) override {
    return nodus::com::E_NOINTERFACE;
  }
  // The handler lives on the benchmark's stack, so the count is a constant and Release deletes
  // nothing. It must outlive the reader that was given its address.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT putDocumentLocator(sax::ISAXLocator*) override { return S_OK; }
  HRESULT startDocument() override { return S_OK; }
  HRESULT endDocument() override { return S_OK; }
  HRESULT startPrefixMapping(const char16_t*, int, const char16_t*, int) override { return S_OK; }
  HRESULT endPrefixMapping(const char16_t*, int) override { return S_OK; }
  HRESULT startElement(const char16_t*, int, const char16_t* name, int, const char16_t*, int,
                       sax::ISAXAttributes* attributes) override {
    // Makes the pointer count as used, so the compiler can't discard the work of producing it.
    benchmark::DoNotOptimize(name);
    if (readAttributes_) {
      int count = 0;
      attributes->getLength(&count);
      for (int i = 0; i < count; ++i) {
        const char16_t *local, *value;
        int localLength, valueLength;
        attributes->getLocalName(i, &local, &localLength);
        attributes->getValue(i, &value, &valueLength);
        benchmark::DoNotOptimize(value);
      }
    }
    return S_OK;
  }
  HRESULT endElement(const char16_t*, int, const char16_t*, int, const char16_t*, int) override {
    return S_OK;
  }
  HRESULT characters(const char16_t* text, int) override {
    benchmark::DoNotOptimize(text);
    return S_OK;
  }
  HRESULT ignorableWhitespace(const char16_t*, int) override { return S_OK; }
  HRESULT processingInstruction(const char16_t*, int, const char16_t*, int) override {
    return S_OK;
  }
  HRESULT skippedEntity(const char16_t*, int) override { return S_OK; }
  // Errors are dropped here; the benchmarks notice a failed parse by the result of parse or
  // parseFile.
  HRESULT error(sax::ISAXLocator*, const char16_t*, HRESULT) override { return S_OK; }
  HRESULT fatalError(sax::ISAXLocator*, const char16_t*, HRESULT) override { return S_OK; }
  HRESULT ignorableWarning(sax::ISAXLocator*, const char16_t*, HRESULT) override { return S_OK; }

 private:
  bool readAttributes_;
};

sax::ISAXXMLReader* MakeReader(NullHandler& handler) {
  nodus::com::CoInitialize(nullptr);
  void* out = nullptr;
  // If creation fails, out stays null, no handler is attached and the caller gets null.
  nodus::com::CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, sax::IID_ISAXXMLReader, &out);
  auto* reader = static_cast<sax::ISAXXMLReader*>(out);
  if (reader) {
    reader->putContentHandler(&handler);
    reader->putErrorHandler(&handler);
  }
  return reader;
}

void OurReaderBytes(benchmark::State& state) {
  const std::string& d = Document();
  // Arg(0) leaves attributes unread and Arg(1) reads them all, so the gap between the two rows is
  // the cost of fetching attributes.
  NullHandler handler(state.range(0) != 0);
  sax::ISAXXMLReader* reader = MakeReader(handler);
  if (!reader) return state.SkipWithError("no reader");
  nodus::com::SAFEARRAY* array =
      nodus::com::SafeArrayCreateVector(nodus::com::VT_UI1, 0, static_cast<uint32_t>(d.size()));
  void* data = nullptr;
  nodus::com::SafeArrayAccessData(array, &data);
  std::memcpy(data, d.data(), d.size());
  nodus::com::SafeArrayUnaccessData(array);
  nodus::com::VARIANT input;
  // vt says which union member is valid: here an array of unsigned bytes.
  input.vt = nodus::com::VT_ARRAY | nodus::com::VT_UI1;
  input.array = array;
  // Reader and input are reused by every pass, so creating them and copying the document are not
  // timed.
  for (auto _ : state) {
    if (reader->parse(input) != S_OK) return state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  // The variant owns the array by now, so clearing it frees the array too; a separate destroy
  // would free it twice.
  nodus::com::VariantClear(&input);
  reader->Release();
  nodus::com::CoUninitialize();
}
BENCHMARK(OurReaderBytes)->ArgName("readAttributes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void OurReaderFile(benchmark::State& state) {
  const std::string& d = Document();
  // A writable array, because mkstemp replaces the X's in place; parseFile and unlink then use the
  // resulting name.
  char path[] = "/tmp/nodus-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
    return state.SkipWithError("no scratch file");
  }
  close(fd);
  // Attributes are read here, so compare this with the readAttributes:1 row above.
  NullHandler handler(true);
  sax::ISAXXMLReader* reader = MakeReader(handler);
  for (auto _ : state) {
    if (reader->parseFile(path) != S_OK) return state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  reader->Release();
  nodus::com::CoUninitialize();
  unlink(path);
}
BENCHMARK(OurReaderFile)->Unit(benchmark::kMillisecond);

// libxml2 parsing the whole buffer at once.
void Libxml2Sax2Memory(benchmark::State& state) {
  const std::string& d = Document();
  xmlSAXHandler h = nodus::bench::NoOpSaxHandler();
  for (auto _ : state) {
    if (xmlSAXUserParseMemory(&h, nullptr, d.data(), static_cast<int>(d.size())) != 0) {
      return state.SkipWithError("parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(Libxml2Sax2Memory)->Unit(benchmark::kMillisecond);

// libxml2's push parser fed 64 KB at a time, as our reader feeds it.
void Libxml2Sax2Push(benchmark::State& state) {
  const std::string& d = Document();
  xmlSAXHandler h = nodus::bench::NoOpSaxHandler();
  const std::size_t chunk = 64 * 1024;
  for (auto _ : state) {
    // A push context serves one document, so each pass makes its own, and its creation and release
    // are part of the time.
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&h, nullptr, nullptr, 0, nullptr);
    for (std::size_t at = 0; at < d.size(); at += chunk) {
      // The last chunk is whatever remains: 150,000 bytes would go in as 65,536, 65,536 and
      // 18,928.
      std::size_t n = d.size() - at < chunk ? d.size() - at : chunk;
      xmlParseChunk(ctxt, d.data() + at, static_cast<int>(n), 0);
    }
    // The final 1 tells the parser that input has ended; only then can it report a document that
    // stops too early.
    xmlParseChunk(ctxt, nullptr, 0, 1);
    // Read before the context holding it is freed. An error in any chunk clears it, so one check
    // covers the whole loop.
    bool ok = ctxt->wellFormed;
    xmlFreeParserCtxt(ctxt);
    if (!ok) return state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(Libxml2Sax2Push)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
