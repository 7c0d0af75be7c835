// Parsing bytes held in memory through a reader.
#include "support/parsebytes.h"

#include <cstdint>
#include <cstring>

#include "platform/com/variant.h"

namespace nodus::test {

// Copies the bytes into a new array, parses it from a VARIANT, and lets VariantClear destroy the
// array whatever the parse gave.
com::HRESULT ParseBytes(sax::ISAXXMLReader* reader, const std::string& bytes) {
  com::SAFEARRAY* array =
      com::SafeArrayCreateVector(com::VT_UI1, 0, static_cast<uint32_t>(bytes.size()));
  if (!array) return com::E_OUTOFMEMORY;
  void* data = nullptr;
  com::SafeArrayAccessData(array, &data);
  // Empty input still reaches the reader, as a zero-length array with nothing to copy.
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  com::SafeArrayUnaccessData(array);
  com::VARIANT input;
  com::VariantInit(&input);
  input.vt = com::VT_ARRAY | com::VT_UI1;
  input.array = array;
  com::HRESULT hr = reader->parse(input);
  com::VariantClear(&input);
  return hr;
}

}  // namespace nodus::test
