// What the fuzz targets share: a check that stops the run on the spot, so
// that libFuzzer keeps the input.
#ifndef NODUS_FUZZ_FUZZ_CHECK_H
#define NODUS_FUZZ_FUZZ_CHECK_H

#include "nodus/cfgsvr.h"

#define CHECK(condition)                \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace nodus::fuzz {

// Reads the fuzzer's input a byte at a time; past its end every byte is 0.
struct ByteReader {
  const uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool Done() const { return at >= size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
};

// The node's read interface; a node always has one.
inline RCfgObj* Reader(WCfgObj* w) {
  void* out = nullptr;
  CHECK(w->QueryInterface(CFGSVR_ID_RCFGOBJ, &out) == 1);
  return static_cast<RCfgObj*>(out);
}

// For LLVMFuzzerInitialize: a load that fails prints its error on stdout,
// which goes nowhere, so that the fuzzer's report on stderr stands alone.
// 0, or 1 when stdout cannot be redirected.
inline int SilenceStdout() { return std::freopen("/dev/null", "w", stdout) ? 0 : 1; }

}  // namespace nodus::fuzz

#endif  // NODUS_FUZZ_FUZZ_CHECK_H
