// INI files: the input is written to a file and loaded whole, then each of
// its sections by root path. A section load must give exactly the first
// section of that name in the whole load.
#include <limits.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/cfgobjmaker.h"
#include "support/trees.h"

namespace {

std::string g_dir;
std::string g_path;

// Section loads per input: later sections are read the same way.
constexpr int kMaxSectionLoads = 16;

bool WriteInput(const uint8_t* data, std::size_t size) {
  FILE* file = std::fopen(g_path.c_str(), "wb");
  if (!file) return false;
  bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

// Whether some child of `root` named as `section` is described as it is:
// the first such child only, or any of them.
bool MatchesChild(RCfgObj* root, RCfgObj* section, bool firstOnly) {
  std::string wanted = nodus::test::Describe(section);
  for (RCfgObj* c = root->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (!c->GetName() || std::strcmp(c->GetName(), section->GetName()) != 0) continue;
    if (nodus::test::Describe(c) == wanted) return true;
    if (firstOnly) return false;
  }
  return false;
}

// A header such as "[db ]" is named "db" but only selected by "/db ": when
// the input has one, a section name may select another header or none.
bool HasTrimmedHeader(const uint8_t* data, std::size_t size) {
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == ']' && (data[i - 1] == ' ' || data[i - 1] == '\r')) return true;
  }
  return false;
}

// The input's directory is made beside the fuzzer (build-fuzz/bin), which the
// next build removes, and in /tmp only where it cannot be made there. A run
// that ends as it should (-runs, -max_total_time, the inputs done) removes it
// at exit; one that finds a fault, times out or is interrupted leaves through
// _Exit, past every atexit handler, and its input then stays in the build tree.
void RemoveInputDir() {
  unlink(g_path.c_str());
  rmdir(g_dir.c_str());
}

std::string FuzzerDir() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof exe)) return "/tmp";
  std::string path(exe, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = FuzzerDir() + "/fuzz_ini-input-XXXXXX";
  if (!mkdtemp(dir.data())) {
    dir = "/tmp/nodus-fuzz-ini-XXXXXX";
    if (!mkdtemp(dir.data())) return 1;
  }
  g_dir = dir;
  g_path = g_dir + "/input.ini";
  std::atexit(RemoveInputDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static nodus::CfgObjMaker maker;
  if (!WriteInput(data, size)) std::abort();
  RCfgObj* whole = maker.LoadFromFile(g_path.c_str(), "");
  // A readable file always loads whole unless memory is short.
  if (!whole) __builtin_trap();
  if (nodus::test::Describe(whole).empty()) __builtin_trap();
  // A NUL byte ends a name early, so the name no longer says which section
  // it came from.
  bool plainText = std::memchr(data, '\0', size) == nullptr;
  bool exactNames = !HasTrimmedHeader(data, size);
  int loads = 0;
  for (RCfgObj* s = whole->GetFirstChild(); s && plainText && loads < kMaxSectionLoads;
       s = s->GetNextSibling(), ++loads) {
    std::string rootPath = std::string("/") + s->GetName();
    RCfgObj* section = maker.LoadFromFile(g_path.c_str(), rootPath.c_str());
    if (!section) {
      if (exactNames) __builtin_trap();
      continue;
    }
    if (!MatchesChild(whole, section, exactNames)) __builtin_trap();
    section->Release();
  }
  whole->Release();
  return 0;
}
