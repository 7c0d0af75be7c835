// The in-process classes this runtime knows.
#include "platform/com/classes.h"

#include <cstddef>

namespace nodus::com {
namespace {

struct ClassEntry {
  CLSID clsid;
  ClassFactory factory;
};

// Room for every class of the module. Zero-initialised before any static
// initialiser runs, so a class may register from one in any order.
constexpr std::size_t kMaxClasses = 8;
ClassEntry g_classes[kMaxClasses];
std::size_t g_classCount = 0;

}  // namespace

bool RegisterClassFactory(const CLSID& clsid, ClassFactory factory) {
  if (!factory || g_classCount == kMaxClasses || FindClassFactory(clsid)) return false;
  g_classes[g_classCount++] = ClassEntry{clsid, factory};
  return true;
}

ClassFactory FindClassFactory(const CLSID& clsid) {
  for (std::size_t i = 0; i < g_classCount; ++i) {
    if (g_classes[i].clsid == clsid) return g_classes[i].factory;
  }
  return nullptr;
}

}  // namespace nodus::com
