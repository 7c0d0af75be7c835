// Per-thread initialisation of the COM-style runtime.
#include "platform/com/com.h"

namespace nodus::com {
namespace {

thread_local int t_initCount = 0;

}  // namespace

HRESULT CoInitialize(void*) { return t_initCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (t_initCount > 0) --t_initCount;
}

int CoInitializeCount() { return t_initCount; }

}  // namespace nodus::com
