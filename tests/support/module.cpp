// Loads the built module for the tests that exercise it as a host would.
#include "support/module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace nodus::test {
namespace {

// Opens the module once and resolves its four exports through this lookup, which aborts on a
// missing one, so callers of Get never see a null entry. Service and Maker build on Get: the info
// record yields the service, and the service yields the maker.
void* Symbol(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (!symbol) {
    std::fprintf(stderr, "module lacks %s\n", name);
    std::abort();
  }
  return symbol;
}

}  // namespace

const Module& Module::Get() {
  // Initialization of a local static runs once, even when several threads arrive together, and the
  // handle stays open afterwards.
  static const Module module = [] {
    void* handle = dlopen(NODUS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::fprintf(stderr, "cannot load %s: %s\n", NODUS_MODULE_PATH, dlerror());
      std::abort();
    }
    return Module{handle, reinterpret_cast<GetCfgSvrInfoFn>(Symbol(handle, "GetCfgSvrInfo")),
                  reinterpret_cast<CfgSvrInitFn>(Symbol(handle, "CfgSvrInit")),
                  reinterpret_cast<GetCfgSvrInstanceFn>(Symbol(handle, "GetCfgSvrInstance")),
                  reinterpret_cast<GetCfgSvrDependServiceFn>(Symbol(handle, "GetCfgSvrDependService"))};
  }();
  return module;
}

CfgService* Module::Service() {
  CfgSvrInfo info{};
  Get().getInfo(0, &info);
  return info.getInstance();
}

CfgObjMaker* Module::Maker() { return Service()->GetCfgObjMaker(); }

}  // namespace nodus::test
