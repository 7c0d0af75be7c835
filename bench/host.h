// The module as a host reaches it: dlopen and the registration record.
#ifndef NODUS_BENCH_HOST_H
#define NODUS_BENCH_HOST_H

#include <cstdio>
#include <cstdlib>

#include "nodus/cfg.hpp"

namespace nodus::bench {

inline CfgObjMaker* ModuleMaker() {
  static CfgObjMaker* maker = [] {
    CfgObjMaker* opened = OpenMaker(NODUS_MODULE_PATH);
    if (!opened) {
      std::fprintf(stderr, "cannot load %s\n", NODUS_MODULE_PATH);
      std::exit(1);
    }
    return opened;
  }();
  return maker;
}

}  // namespace nodus::bench

#endif  // NODUS_BENCH_HOST_H
