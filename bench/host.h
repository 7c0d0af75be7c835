// The module as a host reaches it: dlopen and the registration record.
#ifndef NODUS_BENCH_HOST_H
#define NODUS_BENCH_HOST_H

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "nodus/cfgsvr.h"

namespace nodus::bench {

inline CfgObjMaker* ModuleMaker() {
  static CfgObjMaker* maker = [] {
    void* handle = dlopen(NODUS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    auto getInfo = handle ? reinterpret_cast<GetCfgSvrInfoFn>(dlsym(handle, "GetCfgSvrInfo")) : nullptr;
    CfgSvrInfo info{};
    if (!getInfo || getInfo(0, &info) != 1) {
      std::fprintf(stderr, "cannot load %s\n", NODUS_MODULE_PATH);
      std::exit(1);
    }
    return info.getInstance()->GetCfgObjMaker();
  }();
  return maker;
}

}  // namespace nodus::bench

#endif  // NODUS_BENCH_HOST_H
