// What the fuzz targets share: a check that stops the run on the spot, so
// that libFuzzer keeps the input.
#ifndef NODUS_FUZZ_FUZZ_CHECK_H
#define NODUS_FUZZ_FUZZ_CHECK_H

#include "nodus/cfgsvr.h"

#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

namespace nodus::fuzz {

// The node's read interface; a node always has one.
inline RCfgObj* Reader(WCfgObj* w) {
  void* out = nullptr;
  CHECK(w->QueryInterface(CFGSVR_ID_RCFGOBJ, &out) == 1);
  return static_cast<RCfgObj*>(out);
}

}  // namespace nodus::fuzz

#endif  // NODUS_FUZZ_FUZZ_CHECK_H
