// The reader's two paths on every input: its own scanner and the XML
// library's alone must give the same events, errors, statuses, tree and
// markers. The input's first line is the root path, the rest the document;
// its size picks the pieces it is read in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "support/differential.h"

namespace {

// Root paths longer than this add nothing that a shorter one does not.
constexpr std::size_t kMaxRootPath = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* newline = std::memchr(bytes, '\n', size < kMaxRootPath ? size : kMaxRootPath);
  std::size_t pathLength = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) : 0;
  std::string rootPath(bytes, pathLength);
  if (newline) ++pathLength;
  std::string doc(bytes + pathLength, size - pathLength);
  // Two inputs in three are read in small pieces and scanned in parts as
  // small, so that the parts end everywhere.
  std::size_t pieceBytes = size % 3 == 0 ? 0 : 1 + size % 13;
  std::string difference = nodus::test::PathDifference(doc, rootPath, pieceBytes);
  if (!difference.empty()) {
    std::fprintf(stderr, "the paths differ:\n%s\n", difference.c_str());
    __builtin_trap();
  }
  return 0;
}
