// VARIANT values and one-dimensional SAFEARRAYs of bytes: the shapes in
// which data is handed to the SAX reader.
#ifndef NODUS_PLATFORM_COM_VARIANT_H
#define NODUS_PLATFORM_COM_VARIANT_H

#include <cstdint>

#include "platform/com/com.h"

namespace nodus::com {

using VARTYPE = uint16_t;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_ARRAY = 0x2000;

// A one-dimensional array. Its data stays where it is while any access is
// open; an array with open accesses cannot be destroyed.
struct SAFEARRAY {
  VARTYPE elementType;
  uint32_t elementSize;
  uint32_t count;
  int32_t lowerBound;
  uint32_t locks;
  void* data;
};

// vt says which member is in use: VT_EMPTY none, VT_UNKNOWN unknown (the
// VARIANT owns one reference, which VariantClear releases), VT_ARRAY|VT_UI1
// array (owned, destroyed by VariantClear). A VARIANT is a plain value:
// copying it copies the pointer, not the ownership.
struct VARIANT {
  VARTYPE vt;
  union {
    IUnknown* unknown;
    SAFEARRAY* array;
  };
};

// Sets vt to VT_EMPTY.
void VariantInit(VARIANT* value);
// Releases what the VARIANT owns and leaves it VT_EMPTY. E_INVALIDARG for
// null or a type this runtime does not hold; E_UNEXPECTED when its array has
// open accesses (the VARIANT is then left unchanged).
HRESULT VariantClear(VARIANT* value);

// A zero-filled array of `count` elements of `elementType` starting at index
// `lowerBound`, or null (only VT_UI1 is supported; null also when memory is
// short).
SAFEARRAY* SafeArrayCreateVector(VARTYPE elementType, int32_t lowerBound, uint32_t count);
// Opens an access: *data points at the first element until the matching
// SafeArrayUnaccessData. E_INVALIDARG for null arguments.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
// Closes an access. E_UNEXPECTED when none is open.
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Frees the array. E_UNEXPECTED while an access is open, E_INVALIDARG for
// null.
HRESULT SafeArrayDestroy(SAFEARRAY* array);

}  // namespace nodus::com

#endif  // NODUS_PLATFORM_COM_VARIANT_H
