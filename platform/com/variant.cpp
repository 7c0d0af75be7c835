// VARIANT and SAFEARRAY life.
#include "platform/com/variant.h"

#include <cstring>

#include "platform/crt/alloc.h"

namespace nodus::com {
namespace {

// The largest element count whose bytes, after the header, still fit a
// size_t and an int32 upper bound.
constexpr uint32_t kMaxArrayElements = 0x7FFFFFFFu - sizeof(SAFEARRAY);

}  // namespace

void VariantInit(VARIANT* value) {
  if (!value) return;
  value->vt = VT_EMPTY;
  // The union's array pointer shares this storage, so no stale pointer of either kind remains.
  value->unknown = nullptr;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  switch (value->vt) {
    case VT_EMPTY:
      break;
    case VT_UNKNOWN:
      if (value->unknown) value->unknown->Release();
      break;
    case VT_ARRAY | VT_UI1:
      if (value->array) {
        // An array with open accesses refuses destruction. Returning before VariantInit keeps vt
        // and the pointer, so the caller can close the access and clear again.
        HRESULT hr = SafeArrayDestroy(value->array);
        if (FAILED(hr)) return hr;
      }
      break;
    default:
      return E_INVALIDARG;
  }
  // Now VT_EMPTY, so a second clear releases nothing twice.
  VariantInit(value);
  return S_OK;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE elementType, int32_t lowerBound, uint32_t count) {
  if (elementType != VT_UI1 || count > kMaxArrayElements) return nullptr;
  // One block: the header, then the elements.
  void* block = crt::Allocate(sizeof(SAFEARRAY) + count);
  if (!block) return nullptr;
  SAFEARRAY* array = static_cast<SAFEARRAY*>(block);
  array->elementType = elementType;
  array->elementSize = 1;
  array->count = count;
  array->lowerBound = lowerBound;
  array->locks = 0;
  array->data = static_cast<unsigned char*>(block) + sizeof(SAFEARRAY);
  // Allocate returns malloc memory, which is not zeroed.
  if (count) std::memset(array->data, 0, count);
  return array;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  // Accesses nest by count: two opens need two SafeArrayUnaccessData calls before SafeArrayDestroy
  // succeeds.
  ++array->locks;
  *data = array->data;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  // The count is unsigned: decrementing 0 would wrap to 0xFFFFFFFF and make SafeArrayDestroy
  // refuse the array.
  if (array->locks == 0) return E_UNEXPECTED;
  --array->locks;
  return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  if (array->locks != 0) return E_UNEXPECTED;
  // Header and elements share one block, so this frees both and ends any pointer obtained from
  // SafeArrayAccessData.
  crt::Free(array);
  return S_OK;
}

}  // namespace nodus::com
