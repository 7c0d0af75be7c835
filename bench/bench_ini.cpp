// INI loading into configuration trees, side by side with inih's ini_parse
// building the same tree through the same node operations, and with the
// plain fgets loop that builds it through the same arena calls as our load.
#include <benchmark/benchmark.h>
#include <ini.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/cfgobj.h"
#include "config/inireader.h"
#include "plainini.h"
#include "platform/crt/alloc.h"

namespace {

using nodus::CfgIniLoader;
using nodus::CfgIniReader;
using nodus::CfgObj;
using nodus::IniBuildContext;

// About the size of a large real-world INI file, many times the caches.
constexpr std::size_t kTargetBytes = 50u * 1024 * 1024;
constexpr int kKeysPerSection = 12;

// A hash over every section name, key and value in order, to check that a
// tree holds exactly what the file was generated with.
struct Fingerprint {
  std::uint64_t hash = 1469598103934665603ull;
  void Add(const char* text) {
    for (const char* p = text; *p; ++p)
      hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    hash = (hash ^ 0xFFu) * 1099511628211ull;
  }
};

// The generated file: sections of a dozen keys with values of varied length,
// a comment and a blank line per section. Every line stays well below
// inih's 200-byte line limit, and no value has spaces at its ends or a ';',
// so both parsers read the same keys and values.
class IniFile {
 public:
  static const IniFile& Get() {
    static IniFile file;
    return file;
  }
  const std::string& path() const { return path_; }
  std::size_t bytes() const { return bytes_; }
  int sections() const { return sections_; }
  std::uint64_t fingerprint() const { return print_.hash; }
  std::string LastSection() const { return "section_" + std::to_string(sections_ - 1); }

 private:
  IniFile() {
    char pattern[] = "/tmp/nodus-bench-ini-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) std::abort();
    path_ = pattern;
    FILE* out = fdopen(fd, "wb");
    std::string chunk;
    unsigned seed = 12345;
    while (bytes_ < kTargetBytes) {
      chunk.clear();
      chunk += "; settings of part " + std::to_string(sections_) + "\n";
      std::string section = "section_" + std::to_string(sections_);
      print_.Add(section.c_str());
      chunk += "[" + section + "]\n";
      for (int k = 0; k < kKeysPerSection; ++k) {
        seed = seed * 1103515245u + 12345u;
        std::size_t length = 4 + (seed >> 16) % 90;
        std::string key = "key_" + std::to_string(k);
        std::string value;
        for (std::size_t i = 0; i < length; ++i) value += char('a' + (i * 7 + k + sections_) % 26);
        print_.Add(key.c_str());
        print_.Add(value.c_str());
        chunk += key + "=" + value + "\n";
      }
      chunk += "\n";
      std::fwrite(chunk.data(), 1, chunk.size(), out);
      bytes_ += chunk.size();
      ++sections_;
    }
    std::fclose(out);
  }
  ~IniFile() { unlink(path_.c_str()); }

  std::string path_;
  std::size_t bytes_ = 0;
  int sections_ = 0;
  Fingerprint print_;
};

// inih's handler: a new section name starts a new child of the root; each
// pair becomes an attribute of the current child.
struct InihTree {
  CfgObj* root = nullptr;
  CfgObj* cursor = nullptr;
  const char* wanted = nullptr;  // when set, only that section is kept
};

int InihHandler(void* user, const char* section, const char* name, const char* value) {
  auto* tree = static_cast<InihTree*>(user);
  if (tree->wanted) {
    if (std::strcmp(section, tree->wanted) != 0) return 1;
    if (!tree->root) {
      tree->root = CfgObj::Make();
      tree->root->SetName(section);
    }
    return tree->root->SetAttr(name, value) == 0;
  }
  if (!tree->cursor || std::strcmp(tree->cursor->GetName(), section) != 0) {
    tree->cursor = static_cast<CfgObj*>(tree->root->AddChild(section));
  }
  return tree->cursor->SetAttr(name, value) == 0;
}

int InihNoOp(void*, const char*, const char*, const char*) { return 1; }

void NoOpSection(IniBuildContext*, const char*) {}
int32_t NoOpKeyValue(IniBuildContext*, const char*, const char*) { return 0; }

std::uint64_t TreeFingerprint(RCfgObj* root) {
  Fingerprint print;
  for (RCfgObj* child = root->GetFirstChild(); child; child = child->GetNextSibling()) {
    print.Add(child->GetName());
    for (int32_t i = 0; const char* key = child->GetAttrName(i); ++i) {
      print.Add(key);
      print.Add(child->GetAttrValue(key));
    }
  }
  return print.hash;
}

void Finish(benchmark::State& state) {
  const IniFile& file = IniFile::Get();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes()));
  state.counters["MB"] = static_cast<double>(file.bytes()) / 1e6;
}

// Loads of the whole file through `load`, which gives the root (count 0) or
// null; the check of the tree and its release are not timed.
void TimeWholeFileLoads(benchmark::State& state, CfgObj* (*load)(const char* path)) {
  const IniFile& file = IniFile::Get();
  for (auto _ : state) {
    CfgObj* root = load(file.path().c_str());
    if (!root) {
      state.SkipWithError("load failed");
      break;
    }
    state.PauseTiming();
    if (TreeFingerprint(root) != file.fingerprint()) {
      state.SkipWithError("unexpected tree");
    }
    CfgObj::Destroy(root);
    state.ResumeTiming();
  }
  Finish(state);
}

CfgObj* NodusLoad(const char* path) {
  RCfgObj* root = CfgIniLoader().LoadIniFile(path, "");
  return root ? CfgObj::FromReader(root) : nullptr;
}

CfgObj* InihLoad(const char* path) {
  InihTree tree;
  tree.root = CfgObj::Make();
  tree.root->SetName(path);
  if (ini_parse(path, InihHandler, &tree) == 0) return tree.root;
  CfgObj::Destroy(tree.root);
  return nullptr;
}

void BM_NodusWholeFile(benchmark::State& state) { TimeWholeFileLoads(state, NodusLoad); }
void BM_PlainLoopWholeFile(benchmark::State& state) {
  TimeWholeFileLoads(state, nodus::bench::PlainIniLoad);
}
void BM_InihWholeFile(benchmark::State& state) { TimeWholeFileLoads(state, InihLoad); }

// The last section of the file: the whole file is scanned, one node kept.
void BM_NodusLastSection(benchmark::State& state) {
  const IniFile& file = IniFile::Get();
  std::string rootPath = "/" + file.LastSection();
  for (auto _ : state) {
    RCfgObj* root = CfgIniLoader().LoadIniFile(file.path().c_str(), rootPath.c_str());
    if (!root || !root->GetAttrValue("key_0")) {
      state.SkipWithError("section not found");
      break;
    }
    CfgObj::Destroy(CfgObj::FromReader(root));
  }
  Finish(state);
}

void BM_InihLastSection(benchmark::State& state) {
  const IniFile& file = IniFile::Get();
  std::string wanted = file.LastSection();
  for (auto _ : state) {
    InihTree tree;
    tree.wanted = wanted.c_str();
    if (ini_parse(file.path().c_str(), InihHandler, &tree) != 0 || !tree.root ||
        !tree.root->GetAttrValue("key_0")) {
      state.SkipWithError("section not found");
      break;
    }
    CfgObj::Destroy(tree.root);
  }
  Finish(state);
}

// Reading and splitting lines alone, no tree: callbacks that do nothing.
void BM_NodusParseOnly(benchmark::State& state) {
  const IniFile& file = IniFile::Get();
  for (auto _ : state) {
    IniBuildContext context;
    context.wholeFile = true;
    CfgIniReader* reader = CfgIniReader::Make(&context, file.path().c_str());
    reader->SetCallbacks(NoOpKeyValue, NoOpSection);
    benchmark::DoNotOptimize(reader->ParseLines());
    nodus::crt::Delete(reader);
  }
  Finish(state);
}

void BM_InihParseOnly(benchmark::State& state) {
  const IniFile& file = IniFile::Get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ini_parse(file.path().c_str(), InihNoOp, nullptr));
  }
  Finish(state);
}

BENCHMARK(BM_NodusWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLoopWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InihWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodusLastSection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InihLastSection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodusParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InihParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
