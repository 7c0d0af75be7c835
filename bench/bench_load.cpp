// A whole XML load through the module, against libxml2's own SAX2 parse of
// the same file with handlers that do nothing: the engine under us.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <string>

#include "documents.h"
#include "host.h"
#include "noopsax.h"

namespace {

const std::string& ConfigFile() {
  // Built once, on the first call, so both benchmarks read the same file; each calls this before
  // its timed loop, which keeps generation out of the times.
  static const std::string path =
      nodus::bench::WriteInput("/tmp/nodus-bench-config-10mb.xml", nodus::bench::ConfigXml(10'000'000));
  return path;
}

// Seeks to the end to get the file's size: 20 iterations over 10,000,000 bytes count as
// 200,000,000.
void SetBytes(benchmark::State& state, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * std::ftell(f));
  std::fclose(f);
}

void BM_ModuleLoadFromFile(benchmark::State& state) {
  const std::string& path = ConfigFile();
  CfgObjMaker* maker = nodus::bench::ModuleMaker();
  for (auto _ : state) {
    RCfgObj* root = maker->LoadFromFile(path.c_str(), "");
    if (!root) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(root);
    // SkipWithError does not leave the loop body, hence the null check. The release is timed as
    // part of the load.
    if (root) root->Release();
  }
  SetBytes(state, path);
}
BENCHMARK(BM_ModuleLoadFromFile)->Unit(benchmark::kMillisecond);

void BM_Libxml2SaxNoOp(benchmark::State& state) {
  const std::string& path = ConfigFile();
  xmlSAXHandler handler = nodus::bench::NoOpSaxHandler();
  for (auto _ : state) {
    // libxml2 opens and reads the file itself on every iteration, so file reading is timed here
    // too.
    if (xmlSAXUserParseFile(&handler, nullptr, path.c_str()) != 0) state.SkipWithError("parse failed");
  }
  SetBytes(state, path);
}
BENCHMARK(BM_Libxml2SaxNoOp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
