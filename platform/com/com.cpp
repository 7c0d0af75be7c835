// Per-thread initialisation and object creation of the COM-style runtime.
#include "platform/com/com.h"

#include "platform/com/classes.h"

namespace nodus::com {
namespace guid_detail {

int MalformedGuidText() { return 0; }

}  // namespace guid_detail

namespace {

thread_local int t_initCount = 0;

}  // namespace

// The count is tested before it is raised: the first call sees 0 and returns S_OK, the next sees 1
// and returns S_FALSE.
HRESULT CoInitialize(void*) { return t_initCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  // An unmatched call leaves the count at 0; a negative count would pass the zero test in
  // CoCreateInstance.
  if (t_initCount > 0) --t_initCount;
}

int CoInitializeCount() { return t_initCount; }

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t clsctx, const IID& iid,
                         void** out) {
  // Null is stored before the other checks, so each later failure here leaves *out null.
  if (!out) return E_POINTER;
  *out = nullptr;
  if (t_initCount == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(clsctx & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  ClassFactory factory = FindClassFactory(clsid);
  if (!factory) return REGDB_E_CLASSNOTREG;
  return factory(iid, out);
}

HRESULT OleRun(IUnknown* object) { return object ? S_OK : E_INVALIDARG; }

}  // namespace nodus::com
