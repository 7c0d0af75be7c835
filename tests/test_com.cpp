// The COM-style runtime: GUIDs, per-thread initialisation, class creation,
// identity and VARIANT/SAFEARRAY life.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/com/classes.h"
#include "platform/com/com.h"
#include "platform/com/guid.h"
#include "platform/com/variant.h"
#include "platform/crt/alloc.h"
#include "platform/sax/sax.h"
#include "support/saxrecorder.h"

namespace nodus::test {
namespace {

using namespace nodus::com;

// Made at compile time.
constexpr GUID kReader = MakeGuid("079AA557-4A18-424A-8EEE-E39F0A8D41B9");
// The first three groups of the text are read as whole numbers, so "079AA557" becomes 0x079AA557
// whatever order the machine stores its bytes in.
static_assert(kReader.data1 == 0x079AA557u && kReader.data2 == 0x4A18 && kReader.data3 == 0x424A,
              "the first three fields");
// The last two groups are taken as single bytes in text order: "8EEE" fills data4[0] and data4[1],
// and "E39F0A8D41B9" fills data4[2] to data4[7].
static_assert(kReader.data4[0] == 0x8E && kReader.data4[1] == 0xEE && kReader.data4[7] == 0xB9,
              "the last eight bytes");
// Being inside a static_assert, this also requires the comparison itself to work at compile time.
static_assert(kReader == sax::CLSID_SAXXMLReader, "constant equality");
static_assert(MakeGuid("a4f96ed0-f829-476e-81c0-cdc7bd2a0802") == sax::IID_ISAXXMLReader,
              "hex digits in either case");

TEST(Guid, EqualOnlyInAllSixteenBytes) {
  GUID a = sax::IID_ISAXContentHandler;
  EXPECT_TRUE(a == sax::IID_ISAXContentHandler);
  // Each round copies the GUID and flips the lowest bit of one byte, so the two differ in exactly
  // that byte. A comparison that skipped a field would fail here, and the trace names the byte.
  for (int byte = 0; byte < 16; ++byte) {
    SCOPED_TRACE(byte);
    GUID b = a;
    reinterpret_cast<unsigned char*>(&b)[byte] ^= 0x01;
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
  }
  // The well-known IUnknown identifier in byte form: all zero but for 0xC0 in byte 8 and 0x46 in
  // byte 15. Only its second half is compared byte by byte, because data4 has no byte order to
  // worry about.
  const unsigned char unknown[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  EXPECT_EQ(std::memcmp(&IID_IUnknown.data4, unknown + 8, 8), 0);
  EXPECT_EQ(IID_IUnknown.data1, 0u);
}

TEST(CoInitialize, NestsPerThread) {
  // The tests run one after another on this thread, so this holds only while each of them balances
  // its own CoInitialize.
  ASSERT_EQ(CoInitializeCount(), 0);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(CoInitializeCount(), 2);
  // Both start at -1, a value no count gives, so a thread that stored nothing would be noticed.
  // They are read after join, which makes the other thread's writes visible here.
  int other = -1, otherAfter = -1;
  std::thread([&] {
    other = CoInitializeCount();
    CoInitialize(nullptr);
    otherAfter = CoInitializeCount();
    CoUninitialize();
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(otherAfter, 1);
  EXPECT_EQ(CoInitializeCount(), 2);
  // Two calls undo the two above: the CoInitialize that returned S_FALSE counted as well.
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitializeCount(), 0);
  // An unbalanced CoUninitialize leaves the count at 0.
  CoUninitialize();
  EXPECT_EQ(CoInitializeCount(), 0);
}

TEST(CoCreateInstance, MakesTheReaderAndRefusesOtherRequests) {
  // The pointer starts non-null so that the null check after the failed call shows that the call
  // itself cleared it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, IID_IUnknown, &out),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(out, nullptr);
  CoInitialize(nullptr);
  struct Case {
    const char* name;
    CLSID clsid;
    uint32_t clsctx;
    IID iid;
    bool outer;
    HRESULT status;
  };
  // The rows that fail differ from a working request in one respect each, so the status can be
  // traced to that one argument.
  const Case cases[] = {
      {"reader for IUnknown, context 7", sax::CLSID_SAXXMLReader, 7, IID_IUnknown, false, S_OK},
      {"reader for its interface", sax::CLSID_SAXXMLReader, CLSCTX_INPROC_SERVER,
       sax::IID_ISAXXMLReader, false, S_OK},
      {"unknown class", sax::IID_ISAXLocator, 7, IID_IUnknown, false, REGDB_E_CLASSNOTREG},
      {"no in-process context", sax::CLSID_SAXXMLReader, CLSCTX_LOCAL_SERVER, IID_IUnknown, false,
       REGDB_E_CLASSNOTREG},
      {"interface the reader lacks", sax::CLSID_SAXXMLReader, 7, sax::IID_ISAXContentHandler, false,
       E_NOINTERFACE},
      {"aggregation", sax::CLSID_SAXXMLReader, 7, IID_IUnknown, true, CLASS_E_NOAGGREGATION},
  };
  SaxRecorder outer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out = reinterpret_cast<void*>(1);
    // Only the aggregation row passes an outer object; any non-null one will do to have the
    // request refused.
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer ? outer.Content() : nullptr, c.clsctx, c.iid, &out),
              c.status);
    EXPECT_EQ(out != nullptr, c.status == S_OK);
    if (out) {
      // The cast holds for both interfaces asked for, since a COM interface begins with the
      // methods of IUnknown.
      IUnknown* object = static_cast<IUnknown*>(out);
      EXPECT_EQ(OleRun(object), S_OK);
      // A count of 0 shows that creation handed over exactly one reference and that OleRun kept
      // none.
      EXPECT_EQ(object->Release(), 0u);
    }
  }
  EXPECT_EQ(CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, IID_IUnknown, nullptr),
            E_POINTER);
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
  // A reader that cannot be allocated.
  crt::FailNthAllocation(1);
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, IID_IUnknown, &out),
            E_OUTOFMEMORY);
  // Failure must be switched off again here, or it could reach allocations made by later tests.
  crt::FailNthAllocation(0);
  EXPECT_EQ(out, nullptr);
  CoUninitialize();
}

TEST(QueryInterface, OneIdentityAndCountedReferences) {
  CoInitialize(nullptr);
  void* out = nullptr;
  ASSERT_EQ(CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, IID_IUnknown, &out), S_OK);
  IUnknown* unknown = static_cast<IUnknown*>(out);
  void* reader = nullptr;
  ASSERT_EQ(unknown->QueryInterface(sax::IID_ISAXXMLReader, &reader), S_OK);
  void* again = nullptr;
  ASSERT_EQ(static_cast<sax::ISAXXMLReader*>(reader)->QueryInterface(IID_IUnknown, &again), S_OK);
  // COM identity: asking any interface of an object for IUnknown gives the same pointer, so
  // pointers can be compared to tell objects apart.
  EXPECT_EQ(again, out);
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(unknown->QueryInterface(sax::IID_ISAXDeclHandler, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(unknown->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // Creation gave 1, the two successful queries made it 3, and this call makes it 4. The refused
  // queries in between added nothing.
  EXPECT_EQ(unknown->AddRef(), 4u);
  EXPECT_EQ(unknown->Release(), 3u);
  EXPECT_EQ(static_cast<IUnknown*>(again)->Release(), 2u);
  EXPECT_EQ(static_cast<sax::ISAXXMLReader*>(reader)->Release(), 1u);
  EXPECT_EQ(unknown->Release(), 0u);
  CoUninitialize();
}

TEST(Variant, ClearReleasesTheUnknown) {
  SaxRecorder handler;
  VARIANT value;
  // A type left over from earlier use: VariantInit must overwrite it without treating the contents
  // as something to release.
  value.vt = 0x7777;
  VariantInit(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&value), S_OK);
  value.vt = VT_UNKNOWN;
  value.unknown = handler.Content();
  // VariantClear gives up one reference, so the VARIANT needs one of its own before it is cleared.
  handler.AddRef();
  EXPECT_EQ(handler.refs, 1);
  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(handler.refs, 0);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  value.vt = 3;  // a type this runtime does not hold
  EXPECT_EQ(VariantClear(&value), E_INVALIDARG);
}

TEST(SafeArray, VectorOfBytesLife) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 5);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->count, 5u);
  EXPECT_EQ(array->lowerBound, 0);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  // A new vector's elements start as zero.
  EXPECT_EQ(std::memcmp(data, "\0\0\0\0\0", 5), 0);
  std::memcpy(data, "bytes", 5);
  // Destroying or clearing while an access is open is refused.
  EXPECT_EQ(SafeArrayDestroy(array), E_UNEXPECTED);
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_ARRAY | VT_UI1;
  value.array = array;
  EXPECT_EQ(VariantClear(&value), E_UNEXPECTED);
  // A refused clear leaves the type in place, so the VARIANT still holds the array and can be
  // cleared once the access is closed.
  EXPECT_EQ(value.vt, VT_ARRAY | VT_UI1);
  ASSERT_EQ(SafeArrayUnaccessData(array), S_OK);
  // Each access is closed once; a further close is refused.
  EXPECT_EQ(SafeArrayUnaccessData(array), E_UNEXPECTED);
  void* again = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, &again), S_OK);
  EXPECT_EQ(std::memcmp(again, "bytes", 5), 0);
  SafeArrayUnaccessData(array);
  // Clearing the VARIANT destroys the array (a leak check would see it).
  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
  // A vector of no elements is still a real array that has to be destroyed, while null means
  // failure.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
  EXPECT_EQ(SafeArrayCreateVector(VT_UNKNOWN, 0, 4), nullptr);
  EXPECT_EQ(SafeArrayDestroy(nullptr), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(nullptr, &data), E_INVALIDARG);
  crt::FailNthAllocation(1);
  EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0, 16), nullptr);
  crt::FailNthAllocation(0);
}

TEST(Statuses, Values) {
  struct Case {
    HRESULT status;
    uint32_t bits;
  };
  const Case cases[] = {{S_OK, 0},
                        {S_FALSE, 1},
                        {E_NOINTERFACE, 0x80004002u},
                        {E_POINTER, 0x80004003u},
                        {E_FAIL, 0x80004005u},
                        {E_OUTOFMEMORY, 0x8007000Eu},
                        {E_INVALIDARG, 0x80070057u},
                        {E_TOLERATED, 0x800400CAu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(static_cast<uint32_t>(c.status), c.bits);
    // An HRESULT fails when its top bit is set, which is why S_FALSE, with the value 1, counts as
    // success.
    EXPECT_EQ(FAILED(c.status), c.bits >= 0x80000000u);
  }
  // Acceptance is not the same as success: E_TOLERATED is accepted though FAILED holds for it, and
  // S_FALSE is not though it does not fail.
  EXPECT_TRUE(IsAcceptedStatus(S_OK));
  EXPECT_TRUE(IsAcceptedStatus(E_TOLERATED));
  EXPECT_FALSE(IsAcceptedStatus(S_FALSE));
  EXPECT_FALSE(IsAcceptedStatus(E_FAIL));
}

TEST(ReaderHandlers, ReleasingTheReaderReleasesEveryAttachedHandler) {
  CoInitialize(nullptr);
  void* out = nullptr;
  ASSERT_EQ(CoCreateInstance(sax::CLSID_SAXXMLReader, nullptr, 7, sax::IID_ISAXXMLReader, &out),
            S_OK);
  sax::ISAXXMLReader* reader = static_cast<sax::ISAXXMLReader*>(out);
  // The recorder lives on the stack, so the reader has to release it before the test returns.
  SaxRecorder handler;
  EXPECT_EQ(reader->putContentHandler(handler.Content()), S_OK);
  EXPECT_EQ(reader->putErrorHandler(handler.Errors()), S_OK);
  EXPECT_EQ(reader->putDTDHandler(handler.Dtd()), S_OK);
  VARIANT decl;
  VariantInit(&decl);
  decl.vt = VT_UNKNOWN;
  decl.unknown = handler.Decl();
  handler.AddRef();  // the VARIANT's own reference
  EXPECT_EQ(reader->putProperty(sax::kDeclarationHandlerProperty, decl), S_OK);
  EXPECT_EQ(VariantClear(&decl), S_OK);
  // Three put calls and the property took one reference each. The VARIANT's own made five until it
  // was cleared, leaving four.
  EXPECT_EQ(handler.refs, 4);
  // Replacing a handler with itself keeps one reference.
  EXPECT_EQ(reader->putContentHandler(handler.Content()), S_OK);
  EXPECT_EQ(handler.refs, 4);
  EXPECT_EQ(reader->Release(), 0u);
  EXPECT_EQ(handler.refs, 0);
  CoUninitialize();
}

// The reader enters its class in the table as the module loads; the table
// keeps the first factory of a class and refuses a second.
TEST(ClassTable, HoldsTheReaderOnceAndNothingElse) {
  // The lookup works without CoInitialize, unlike CoCreateInstance.
  ClassFactory reader = FindClassFactory(sax::CLSID_SAXXMLReader);
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(RegisterClassFactory(sax::CLSID_SAXXMLReader, reader));
  // This class is not in the table, so the null factory is what gets it refused.
  EXPECT_FALSE(RegisterClassFactory(MakeGuid("2B1E5F7A-0C39-4D6E-9A8B-7C6D5E4F3A21"), nullptr));
  EXPECT_EQ(FindClassFactory(sax::IID_ISAXXMLReader), nullptr);
  // The refused registration left the first entry as it was.
  EXPECT_EQ(FindClassFactory(sax::CLSID_SAXXMLReader), reader);
}

}  // namespace
}  // namespace nodus::test
