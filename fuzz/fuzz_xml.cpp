// XML from a buffer: the input's first line is the root path, the rest the
// document. Whatever the bytes, a load gives null or a whole tree that can
// be walked and released.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/cfgobj.h"
#include "config/cfgobjmaker.h"
#include "fuzz_check.h"
#include "support/trees.h"

namespace {

// Root paths longer than this add nothing that a shorter one does not.
constexpr std::size_t kMaxRootPath = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return nodus::fuzz::SilenceStdout(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static nodus::CfgObjMaker maker;
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* newline = std::memchr(bytes, '\n', size < kMaxRootPath ? size : kMaxRootPath);
  std::size_t pathLength = newline ? static_cast<const char*>(newline) - bytes : 0;
  std::string rootPath(bytes, pathLength);
  if (newline) ++pathLength;
  RCfgObj* root = maker.LoadFromBuffer(bytes + pathLength, static_cast<int32_t>(size - pathLength),
                                       rootPath.c_str());
  if (root) {
    // Every string of the tree is read back.
    std::string described = nodus::test::Describe(root);
    CHECK(!described.empty());
    CHECK(root->Release() == 0);
  }
  return 0;
}
