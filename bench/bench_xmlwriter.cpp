// Writing a generated configuration of about 10 MB: to a file, to a device
// (the formatting and write(2) cost alone, nothing synced or renamed), and to
// a compact buffer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/cfgobj.h"
#include "config/xmlwriter.h"
#include "platform/crt/alloc.h"

namespace {

using nodus::CfgObj;
using nodus::CfgXmlWriter;

// Sections of a service configuration: attributes, short texts, a text with
// characters to escape, and a longer plain description.
constexpr int kSections = 36000;

CfgObj* BuildTree() {
  CfgObj* root = CfgObj::Make();
  root->SetName("config");
  root->AddRef();
  WCfgObj* w = root->AsWriter();
  w->SetAttr("version", "3");
  char buffer[160];
  for (int i = 0; i < kSections; ++i) {
    WCfgObj* section = w->AddChild("service");
    std::snprintf(buffer, sizeof buffer, "svc%05d", i);
    section->SetAttr("name", buffer);
    section->SetAttr("enabled", i % 3 ? "true" : "false");
    std::snprintf(buffer, sizeof buffer, "%d", 8000 + i);
    section->SetAttr("port", buffer);
    std::snprintf(buffer, sizeof buffer, "http://host%d.example.net/api?id=%d&mode=fast", i, i);
    section->AddChild("endpoint")->SetText(buffer, 0);
    section->AddChild("timeout")->SetText("30", 0);
    section->AddChild("retries")->SetAttr("count", "5");
    section->AddChild("description")
        ->SetText("Handles requests for one shard of the catalogue and reports to the monitor", 0);
  }
  return root;
}

CfgObj* Tree() {
  static CfgObj* tree = BuildTree();
  return tree;
}

std::size_t CompactSize() {
  CfgXmlWriter writer;
  char* out = nullptr;
  int32_t length = 0;
  if (writer.SaveToBuffer(Tree()->AsReader(), &out, &length) != 0) return 0;
  nodus::crt::Free(out);
  return static_cast<std::size_t>(length);
}

void BM_SaveToBuffer(benchmark::State& state) {
  CfgXmlWriter writer;
  int32_t length = 0;
  for (auto _ : state) {
    char* out = nullptr;
    if (writer.SaveToBuffer(Tree()->AsReader(), &out, &length) != 0) {
      state.SkipWithError("SaveToBuffer failed");
      break;
    }
    benchmark::DoNotOptimize(out);
    nodus::crt::Free(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
  state.counters["bytes"] = length;
}
BENCHMARK(BM_SaveToBuffer)->Unit(benchmark::kMillisecond);

void WriteTo(benchmark::State& state, const char* path, std::size_t size) {
  CfgXmlWriter writer;
  for (auto _ : state) {
    if (writer.WriteFile(Tree()->AsReader(), path) != 0) {
      state.SkipWithError("WriteFile failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// A regular file: a new file written, synced and renamed over the old one.
void BM_WriteFile(benchmark::State& state) {
  char dir[] = "/tmp/nodus-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::string path = std::string(dir) + "/cfg.xml";
  WriteTo(state, path.c_str(), 0);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  long size = 0;
  if (f && std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (f) std::fclose(f);
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["bytes"] = static_cast<double>(size);
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_WriteFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// A device is written in place: formatting and write(2) only.
void BM_WriteFileToDevice(benchmark::State& state) {
  // The file layout adds one CR and the indentation per line to the compact
  // text; the size is taken from a regular file written once.
  char dir[] = "/tmp/nodus-bench-XXXXXX";
  long size = 0;
  if (mkdtemp(dir)) {
    std::string path = std::string(dir) + "/cfg.xml";
    CfgXmlWriter writer;
    if (writer.WriteFile(Tree()->AsReader(), path.c_str()) == 0) {
      if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
        std::fclose(f);
      }
    }
    unlink(path.c_str());
    rmdir(dir);
  }
  WriteTo(state, "/dev/null", static_cast<std::size_t>(size));
}
BENCHMARK(BM_WriteFileToDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("tree: %d sections, compact text %zu bytes\n", kSections, CompactSize());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Tree()->Release();
  return 0;
}
