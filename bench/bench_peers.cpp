// Loads and saves through the module side by side with other XML and INI
// libraries, on the same bytes, each through its ordinary file API. After
// Google Benchmark's table come the large configuration loads in both states
// of the heap, each library's loop in a process of its own, then the ratios
// against each peer, throughput and the scaling of each of our operations
// with ten times the input.
//
//   bench_peers [--heap-rounds=N] [benchmark flags]
//                                   the comparison; N rounds of the large
//                                   loads in processes of their own (3; 0
//                                   leaves them out)
//   bench_peers --load-once FILE    one load through the module and exit,
//   bench_peers --pugixml-once FILE one pugixml load, for /usr/bin/time -v
//   bench_peers --scanner-share     only the share of this machine's XML
//                                   files the reader's own scanner reads
//   bench_peers --heap-loop LIBRARY warm|default FILE N
//                                   one library's timed loop of N loads,
//                                   the seconds of each on a line
#include <benchmark/benchmark.h>
#include <expat.h>
#include <ini.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>
#include <tinyxml2.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "config/cfgobj.h"
#include "documents.h"
#include "host.h"
#include "noopsax.h"
#include "plainini.h"
#include "scannershare.h"

namespace {

namespace nb = nodus::bench;

// ---- inputs, generated once per run and written to /tmp ----

struct Input {
  std::string path;
  std::size_t bytes;
};

const Input& MakeInput(const std::string& name, const std::function<std::string()>& generate) {
  static std::map<std::string, Input> inputs;
  auto found = inputs.find(name);
  if (found != inputs.end()) return found->second;
  std::string bytes = generate();
  Input input{nb::WriteInput("/tmp/nodus-bench-" + name, bytes), bytes.size()};
  return inputs.emplace(name, input).first->second;
}

std::string SizeName(std::size_t bytes) {
  if (bytes >= 1'000'000) return std::to_string(bytes / 1'000'000) + "MB";
  if (bytes >= 1'000) return std::to_string(bytes / 1'000) + "KB";
  return std::to_string(bytes) + "B";
}

const Input& ConfigInput(std::size_t bytes) {
  return MakeInput("config-" + SizeName(bytes) + ".xml", [=] { return nb::ConfigXml(bytes); });
}
const Input& ChineseInput(bool gbk) {
  return MakeInput(gbk ? "chinese-gbk-10MB.xml" : "chinese-utf8-10MB.xml", [=] {
    std::string utf8 = nb::ChineseXml(10'000'000);
    return gbk ? nb::ToGbkXml(utf8) : utf8;
  });
}
const Input& SiblingsInput(std::size_t count) {
  return MakeInput("siblings-" + std::to_string(count) + ".xml",
                   [=] { return nb::SiblingsXml(count); });
}
const Input& IniInput(std::size_t bytes) {
  return MakeInput("ini-" + SizeName(bytes) + ".ini", [=] { return nb::IniText(bytes); });
}

// Real time per iteration of every run, and the input's size, by benchmark
// name.
std::map<std::string, std::vector<double>> g_seconds;
std::map<std::string, std::size_t> g_bytes;

// ---- loads, one function per library ----

using LoadFn = bool (*)(const char* path);

bool NodusLoad(const char* path) {
  RCfgObj* root = nb::ModuleMaker()->LoadFromFile(path, "");
  if (!root) return false;
  root->Release();
  return true;
}

void XMLCALL ExpatStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL ExpatEnd(void*, const XML_Char*) {}
void XMLCALL ExpatText(void*, const XML_Char*, int) {}

// expat has no file API: the file goes through its own buffers in blocks.
bool ExpatNoOp(const char* path) {
  constexpr int kBlock = 64 * 1024;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetElementHandler(parser, ExpatStart, ExpatEnd);
  XML_SetCharacterDataHandler(parser, ExpatText);
  bool ok = true;
  for (bool last = false; ok && !last;) {
    void* buffer = XML_GetBuffer(parser, kBlock);
    std::size_t got = std::fread(buffer, 1, kBlock, file);
    last = got < static_cast<std::size_t>(kBlock);
    ok = XML_ParseBuffer(parser, static_cast<int>(got), last) == XML_STATUS_OK;
  }
  XML_ParserFree(parser);
  std::fclose(file);
  return ok;
}

bool Libxml2SaxNoOp(const char* path) {
  static xmlSAXHandler handler = nb::NoOpSaxHandler();
  return xmlSAXUserParseFile(&handler, nullptr, path) == 0;
}

bool Libxml2DomAlone(const char* path) {
  xmlDocPtr doc = xmlReadFile(path, nullptr, 0);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}

// xmlFreeDoc hands a million small chunks back to the allocator, which
// consolidates them on the next large allocation, whoever makes it: among
// other libraries' loads, the trim does that work at once, so that the DOM
// pays for its own release.
bool Libxml2Dom(const char* path) {
  if (!Libxml2DomAlone(path)) return false;
  malloc_trim(0);
  return true;
}

bool PugixmlLoad(const char* path) {
  pugi::xml_document doc;
  return static_cast<bool>(doc.load_file(path));
}

bool Tinyxml2Load(const char* path) {
  tinyxml2::XMLDocument doc;
  return doc.LoadFile(path) == tinyxml2::XML_SUCCESS;
}

bool BoostXmlLoad(const char* path) {
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(path, tree);
    return !tree.empty();
  } catch (...) {
    return false;
  }
}

// inih building the tree that the module builds: one child of the root per
// section, one attribute per key, through the node's own operations.
struct InihTree {
  nodus::CfgObj* root = nullptr;
  nodus::CfgObj* cursor = nullptr;
};

int InihHandler(void* user, const char* section, const char* name, const char* value) {
  auto* tree = static_cast<InihTree*>(user);
  if (!tree->cursor || std::strcmp(tree->cursor->GetName(), section) != 0) {
    tree->cursor = static_cast<nodus::CfgObj*>(tree->root->AddChild(section));
  }
  return tree->cursor->SetAttr(name, value) == 0;
}

bool InihLoad(const char* path) {
  InihTree tree;
  tree.root = nodus::CfgObj::Make();
  tree.root->SetName(path);
  bool ok = ini_parse(path, InihHandler, &tree) == 0;
  nodus::CfgObj::Destroy(tree.root);
  return ok;
}

// The plain fgets loop building our tree through the same arena calls as
// our load: how near the reader comes to the cost of the nodes alone.
bool PlainLoopLoad(const char* path) {
  nodus::CfgObj* root = nb::PlainIniLoad(path);
  if (!root) return false;
  nodus::CfgObj::Destroy(root);
  return true;
}

bool BoostIniLoad(const char* path) {
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(path, tree);
    return !tree.empty();
  } catch (...) {
    return false;
  }
}

// The floor under any load of a file: open it, read it to its end, close
// it, and build nothing. A load's time against it is what the load adds.
bool OpenReadClose(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total > 0;
}

constexpr double kWarmUpSeconds = 0.3;

void RegisterLoad(const std::string& name, const Input& (*input)(), LoadFn load,
                  int64_t iterations = 0) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
    const Input& in = input();
    // With a fixed count there is no sizing run before the timed one: loads
    // for a moment first keep a library's once-per-process set-up (tables,
    // its parser's initialisation) and a cold start out of the latency.
    if (iterations) {
      auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWarmUpSeconds);
      while (std::chrono::steady_clock::now() < until) load(in.path.c_str());
    }
    for (auto _ : state) {
      if (!load(in.path.c_str())) {
        state.SkipWithError("load failed");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
    g_bytes[name] = in.bytes;
  });
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
  if (iterations) b->Iterations(iterations);
}

// ---- saves of a loaded tree, one per library ----

constexpr char kSavePath[] = "/tmp/nodus-bench-save.xml";

struct SaveTrees {
  RCfgObj* nodus = nullptr;
  pugi::xml_document pugi;
  tinyxml2::XMLDocument tiny;
  boost::property_tree::ptree boost;
};

SaveTrees& TreesOf(const Input& input) {
  static std::map<std::string, SaveTrees> trees;
  auto found = trees.find(input.path);
  if (found != trees.end()) return found->second;
  SaveTrees& t = trees[input.path];
  t.nodus = nb::ModuleMaker()->LoadFromFile(input.path.c_str(), "");
  t.pugi.load_file(input.path.c_str());
  t.tiny.LoadFile(input.path.c_str());
  boost::property_tree::read_xml(input.path, t.boost);
  return t;
}

struct StringWriter : pugi::xml_writer {
  std::string bytes;
  void write(const void* data, std::size_t size) override {
    bytes.append(static_cast<const char*>(data), size);
  }
};

using SaveFn = std::size_t (*)(SaveTrees& trees);  // bytes written, 0 on failure

std::size_t NodusSaveToFile(SaveTrees& t) {
  return nb::ModuleMaker()->SaveToFile(t.nodus, kSavePath) == 0 ? 1 : 0;
}
std::size_t NodusSaveToBuffer(SaveTrees& t) {
  char* out = nullptr;
  int32_t length = 0;
  if (nb::ModuleMaker()->SaveToBuffer(t.nodus, &out, &length) != 0) return 0;
  nb::ModuleMaker()->FreeBuffer(out);
  return static_cast<std::size_t>(length);
}
std::size_t PugixmlSaveFile(SaveTrees& t) { return t.pugi.save_file(kSavePath) ? 1 : 0; }
std::size_t PugixmlSaveMemory(SaveTrees& t) {
  StringWriter writer;
  t.pugi.save(writer);
  return writer.bytes.size();
}
std::size_t Tinyxml2SaveFile(SaveTrees& t) {
  return t.tiny.SaveFile(kSavePath) == tinyxml2::XML_SUCCESS ? 1 : 0;
}
std::size_t BoostWriteXml(SaveTrees& t) {
  try {
    boost::property_tree::write_xml(kSavePath, t.boost);
    return 1;
  } catch (...) {
    return 0;
  }
}

void RegisterSave(const std::string& name, const Input& (*input)(), SaveFn save) {
  benchmark::RegisterBenchmark(
      name.c_str(),
      [=](benchmark::State& state) {
        const Input& in = input();
        SaveTrees& trees = TreesOf(in);
        if (!trees.nodus) {
          state.SkipWithError("no tree to save");
          return;
        }
        for (auto _ : state) {
          if (save(trees) == 0) {
            state.SkipWithError("save failed");
            break;
          }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
        g_bytes[name] = in.bytes;
      })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

// ---- lookups on a loaded tree ----

void BM_Lookup(benchmark::State& state) {
  const Input& in = ConfigInput(100'000);
  RCfgObj* root = nb::ModuleMaker()->LoadFromFile(in.path.c_str(), "");
  if (!root) {
    state.SkipWithError("load failed");
    return;
  }
  std::size_t found = 0;
  for (auto _ : state) {
    for (RCfgObj* service = root->GetFirstChild(); service; service = service->GetNextSibling()) {
      RCfgObj* retry = service->FindChild("endpoint/retry");
      if (retry && retry->GetAttrValue("backoff")) ++found;
      if (service->GetAttrValue("version")) ++found;
    }
  }
  benchmark::DoNotOptimize(found);
  root->Release();
}

void BM_LookupPugixml(benchmark::State& state) {
  const Input& in = ConfigInput(100'000);
  pugi::xml_document doc;
  doc.load_file(in.path.c_str());
  std::size_t found = 0;
  for (auto _ : state) {
    for (pugi::xml_node service : doc.document_element().children()) {
      pugi::xml_node retry = service.child("endpoint").child("retry");
      if (retry && retry.attribute("backoff")) ++found;
      if (service.attribute("version")) ++found;
    }
  }
  benchmark::DoNotOptimize(found);
}

// ---- large loads in both states of the heap, each in a process of its own ----

// A library's loop alone in a fresh process inherits no heap from another
// library and leaves its own frees to no one else. Two states of the heap:
//   warm     the process's heap keeps every page it is given back (its trim
//            and mapping thresholds raised), as in a host whose heap is
//            held up by long-lived blocks; nothing is given back between
//            loads
//   default  the allocator's own settings, and a trim after each load's
//            release, outside the timed region: a host that loads a large
//            file, releases it, and loads again later
// In a process of its own, the DOM's consolidation of its freed chunks falls
// on its own next load, so the plain DOM load is timed there; in the default
// state its trim, which does that consolidation, is part of its time.
struct HeapLibrary {
  const char* name;
  LoadFn load;
  bool trimIsItsRelease;
};

const HeapLibrary kHeapLibraries[] = {
    {"nodus", NodusLoad, false},         {"libxml2_sax_noop", Libxml2SaxNoOp, false},
    {"expat_noop", ExpatNoOp, false},    {"pugixml", PugixmlLoad, false},
    {"tinyxml2", Tinyxml2Load, false},   {"libxml2_dom", Libxml2DomAlone, true},
    {"boost_ptree", BoostXmlLoad, false}};

const char* const kHeapStates[] = {"warm", "default"};

// The child's side: `iterations` timed loads after one untimed one, the
// seconds of each printed on a line. Non-zero when a load fails.
int HeapLoop(const char* library, const char* state, const char* path, int iterations) {
  const HeapLibrary* found = nullptr;
  for (const HeapLibrary& l : kHeapLibraries) {
    if (std::strcmp(l.name, library) == 0) found = &l;
  }
  bool warm = std::strcmp(state, "warm") == 0;
  if (!found || (!warm && std::strcmp(state, "default") != 0)) return 2;
  if (warm) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
  }
  if (!found->load(path)) return 1;  // the library's once-per-process set-up
  if (!warm) malloc_trim(0);
  for (int i = 0; i < iterations; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!found->load(path)) return 1;
    if (!warm && found->trimIsItsRelease) malloc_trim(0);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!warm && !found->trimIsItsRelease) malloc_trim(0);
    std::printf("%.9f\n", took.count());
  }
  return 0;
}

std::string g_self;  // this program's path, for the children

// The parent's side: one child's loop, its seconds added to the runs of
// `name`. False when the child failed.
bool RunHeapLoop(const std::string& name, const HeapLibrary& library, const char* state,
                 const Input& input, int iterations) {
  std::string command = g_self + " --heap-loop " + library.name + " " + state + " " + input.path +
                        " " + std::to_string(iterations);
  std::FILE* child = popen(command.c_str(), "r");
  if (!child) return false;
  double seconds = 0;
  int got = 0;
  while (std::fscanf(child, "%lf", &seconds) == 1) {
    g_seconds[name].push_back(seconds);
    ++got;
  }
  g_bytes[name] = input.bytes;
  return pclose(child) == 0 && got == iterations;
}

// Rounds of every library in both states on the 10 MB configuration, and
// ours and the engine's on the 100 MB one in the default state, for the
// scaling; each round in a different order, so that a burst of load on a
// shared machine falls on no one case alone.
void RunHeapRounds(int rounds) {
  struct Case {
    std::string name;
    const HeapLibrary* library;
    const char* state;
    const Input* input;
    int iterations;
  };
  std::vector<Case> cases;
  const Input& ten = ConfigInput(10'000'000);
  const Input& hundred = ConfigInput(100'000'000);
  for (const char* state : kHeapStates) {
    for (const HeapLibrary& l : kHeapLibraries) {
      cases.push_back(
          {std::string("heap_") + state + "/config_10MB/" + l.name, &l, state, &ten, 5});
    }
  }
  for (const HeapLibrary& l : kHeapLibraries) {
    if (std::strcmp(l.name, "nodus") == 0 || std::strcmp(l.name, "libxml2_sax_noop") == 0) {
      cases.push_back(
          {std::string("heap_default/config_100MB/") + l.name, &l, "default", &hundred, 2});
    }
  }
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "heap states: round %d of %d\n", round + 1, rounds);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[(i + static_cast<std::size_t>(round) * 5) % cases.size()];
      if (!RunHeapLoop(c.name, *c.library, c.state, *c.input, c.iterations)) {
        std::fprintf(stderr, "%s: the child's loop failed\n", c.name.c_str());
      }
    }
  }
}

// ---- the summary after the table ----

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        g_seconds[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                        static_cast<double>(run.iterations));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double Median(const std::string& name) {
  auto found = g_seconds.find(name);
  if (found == g_seconds.end() || found->second.empty()) return 0;
  std::vector<double> v = found->second;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Human(double seconds) {
  char text[32];
  if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  }
  return text;
}

struct Group {
  std::string title;
  std::string prefix;  // benchmark names are prefix + "/" + library
  std::vector<std::string> peers;
  std::string ours;
};

// One line per peer: its time, MB/s, and how many times its time ours is
// (above 1: we are faster).
void PrintGroup(const Group& g) {
  std::string oursName = g.prefix + "/" + g.ours;
  double ours = Median(oursName);
  if (ours <= 0) return;
  double megabytes = static_cast<double>(g_bytes[oursName]) / 1e6;
  std::printf("\n%s (%.3f MB)\n", g.title.c_str(), megabytes);
  std::printf("  %-22s %12s %10s %18s\n", "library", "time", "MB/s", "peer time / ours");
  auto line = [&](const std::string& library, double seconds) {
    std::printf("  %-22s %12s %10.1f %18.2f\n", library.c_str(), Human(seconds).c_str(),
                megabytes / seconds, seconds / ours);
  };
  line(g.ours, ours);
  for (const std::string& peer : g.peers) {
    double seconds = Median(g.prefix + "/" + peer);
    if (seconds > 0) line(peer, seconds);
  }
}

void PrintScaling(const std::string& title, const std::string& small, const std::string& large) {
  double a = Median(small);
  double b = Median(large);
  if (a > 0 && b > 0) {
    std::printf("  %-44s %10s -> %10s  x%.2f\n", title.c_str(), Human(a).c_str(), Human(b).c_str(),
                b / a);
  }
}

void PrintSummary() {
  const std::vector<std::string> xmlPeers = {"libxml2_sax_noop", "expat_noop",  "pugixml",
                                             "tinyxml2",         "libxml2_dom", "boost_ptree"};
  std::printf("\n==== Ratios: peer time / our time (above 1: we are faster) ====\n");
  std::vector<std::string> smallPeers = xmlPeers;
  // Below 0.5 a load costs more than twice reading the file alone.
  smallPeers.push_back("open_read_close");
  for (std::size_t bytes : {1'000u, 100'000u}) {
    PrintGroup({"XML configuration " + SizeName(bytes), "xml/config_" + SizeName(bytes),
                bytes == 1'000u ? smallPeers : xmlPeers, "nodus"});
  }
  for (const char* state : kHeapStates) {
    PrintGroup({std::string("XML configuration 10MB, ") + state +
                    " heap, each library in a process of its own",
                std::string("heap_") + state + "/config_10MB", xmlPeers, "nodus"});
  }
  PrintGroup({"XML 30 % Chinese, UTF-8", "xml/chinese_utf8", xmlPeers, "nodus"});
  PrintGroup({"XML 30 % Chinese, GBK",
              "xml/chinese_gbk",
              {"libxml2_sax_noop", "expat_noop", "libxml2_dom", "boost_ptree"},
              "nodus"});
  PrintGroup({"XML 200,000 siblings", "xml/siblings_200000", xmlPeers, "nodus"});
  for (std::size_t bytes : {1'000u, 1'000'000u, 50'000'000u}) {
    PrintGroup({"INI " + SizeName(bytes),
                "ini/" + SizeName(bytes),
                {"plain_fgets_loop", "inih_tree", "boost_ptree"},
                "nodus"});
  }
  PrintGroup({"Save of the 10 MB tree to a file",
              "save/10MB",
              {"pugixml_save_file", "tinyxml2_SaveFile", "boost_write_xml"},
              "nodus_SaveToFile"});
  PrintGroup({"Save of the 10 MB tree to memory",
              "save/10MB",
              {"pugixml_save_memory"},
              "nodus_SaveToBuffer"});

  std::printf("\n==== Scaling: time for 10 x the input / time for the input ====\n");
  PrintScaling("XML configuration 10MB -> 100MB, default heap", "heap_default/config_10MB/nodus",
               "heap_default/config_100MB/nodus");
  PrintScaling("  (libxml2 no-op SAX2 on the same files)",
               "heap_default/config_10MB/libxml2_sax_noop",
               "heap_default/config_100MB/libxml2_sax_noop");
  PrintScaling("XML siblings 200,000 -> 2,000,000", "xml/siblings_200000/nodus",
               "xml/siblings_2000000/nodus");
  PrintScaling("INI 5MB -> 50MB", "ini/5MB/nodus", "ini/50MB/nodus");
  PrintScaling("SaveToFile 1MB -> 10MB tree", "save/1MB/nodus_SaveToFile",
               "save/10MB/nodus_SaveToFile");
  PrintScaling("SaveToBuffer 1MB -> 10MB tree", "save/1MB/nodus_SaveToBuffer",
               "save/10MB/nodus_SaveToBuffer");
  std::printf(
      "\nLookup over the 100 KB tree: FindChild + 2 x GetAttrValue per service: %s, "
      "pugixml the same walk: %s\n",
      Human(Median("lookup/nodus")).c_str(), Human(Median("lookup/pugixml")).c_str());
}

void RegisterAll() {
  struct XmlLibrary {
    const char* name;
    LoadFn load;
  };
  const XmlLibrary xml[] = {{"nodus", NodusLoad},         {"libxml2_sax_noop", Libxml2SaxNoOp},
                            {"expat_noop", ExpatNoOp},    {"pugixml", PugixmlLoad},
                            {"tinyxml2", Tinyxml2Load},   {"libxml2_dom", Libxml2Dom},
                            {"boost_ptree", BoostXmlLoad}};
  // The 1 KB file loaded 10,000 times: the latency of one load, beside
  // the floor of reading the file alone.
  for (const XmlLibrary& l : xml) {
    RegisterLoad(
        std::string("xml/config_1KB/") + l.name,
        []() -> const Input& { return ConfigInput(1'000); }, l.load, 10'000);
  }
  RegisterLoad(
      "xml/config_1KB/open_read_close", []() -> const Input& { return ConfigInput(1'000); },
      OpenReadClose, 10'000);
  for (const XmlLibrary& l : xml) {
    RegisterLoad(
        std::string("xml/config_100KB/") + l.name,
        []() -> const Input& { return ConfigInput(100'000); }, l.load);
  }
  for (const XmlLibrary& l : xml) {
    RegisterLoad(
        std::string("xml/chinese_utf8/") + l.name,
        []() -> const Input& { return ChineseInput(false); }, l.load);
  }
  for (const XmlLibrary& l : xml) {
    // pugixml and tinyxml2 read UTF-8 (and UTF-16/32) only: GBK bytes are
    // no document for them.
    if (l.load == PugixmlLoad || l.load == Tinyxml2Load) continue;
    RegisterLoad(
        std::string("xml/chinese_gbk/") + l.name,
        []() -> const Input& { return ChineseInput(true); }, l.load);
  }
  for (const XmlLibrary& l : xml) {
    RegisterLoad(
        std::string("xml/siblings_200000/") + l.name,
        []() -> const Input& { return SiblingsInput(200'000); }, l.load);
  }
  // Ten times the siblings, for the scaling of our load.
  RegisterLoad(
      "xml/siblings_2000000/nodus", []() -> const Input& { return SiblingsInput(2'000'000); },
      NodusLoad);

  struct IniLibrary {
    const char* name;
    LoadFn load;
  };
  const IniLibrary ini[] = {
      {"nodus", NodusLoad},
      {"plain_fgets_loop", PlainLoopLoad},
      {"inih_tree", InihLoad},
      {"boost_ptree", BoostIniLoad}};
  for (const IniLibrary& l : ini) {
    RegisterLoad(
        std::string("ini/1KB/") + l.name, []() -> const Input& { return IniInput(1'000); }, l.load);
    RegisterLoad(
        std::string("ini/1MB/") + l.name, []() -> const Input& { return IniInput(1'000'000); },
        l.load);
    RegisterLoad(
        std::string("ini/50MB/") + l.name, []() -> const Input& { return IniInput(50'000'000); },
        l.load);
  }
  RegisterLoad(
      "ini/5MB/nodus", []() -> const Input& { return IniInput(5'000'000); }, NodusLoad);

  struct Saver {
    const char* name;
    SaveFn save;
  };
  const Saver savers[] = {
      {"nodus_SaveToFile", NodusSaveToFile},   {"nodus_SaveToBuffer", NodusSaveToBuffer},
      {"pugixml_save_file", PugixmlSaveFile},  {"pugixml_save_memory", PugixmlSaveMemory},
      {"tinyxml2_SaveFile", Tinyxml2SaveFile}, {"boost_write_xml", BoostWriteXml}};
  for (const Saver& s : savers) {
    RegisterSave(
        std::string("save/10MB/") + s.name,
        []() -> const Input& { return ConfigInput(10'000'000); }, s.save);
  }
  RegisterSave(
      "save/1MB/nodus_SaveToFile", []() -> const Input& { return ConfigInput(1'000'000); },
      NodusSaveToFile);
  RegisterSave(
      "save/1MB/nodus_SaveToBuffer", []() -> const Input& { return ConfigInput(1'000'000); },
      NodusSaveToBuffer);

  benchmark::RegisterBenchmark("lookup/nodus", BM_Lookup)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("lookup/pugixml", BM_LookupPugixml)->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load-once") == 0) return NodusLoad(argv[2]) ? 0 : 1;
  if (argc == 2 && std::strcmp(argv[1], "--scanner-share") == 0) {
    nb::PrintScannerShare();
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--pugixml-once") == 0) {
    return PugixmlLoad(argv[2]) ? 0 : 1;
  }
  if (argc == 6 && std::strcmp(argv[1], "--heap-loop") == 0) {
    return HeapLoop(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  }
  int heapRounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--heap-rounds=", 14) == 0) {
      heapRounds = std::atoi(argv[i] + 14);
      for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];  // argv[argc] is null
      --argc;
      break;
    }
  }
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self = length > 0 ? std::string(self, static_cast<std::size_t>(length)) : argv[0];
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colours only on a terminal, so that the output reads well in a file.
  SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  RunHeapRounds(heapRounds);
  PrintSummary();
  nb::PrintScannerShare();
  benchmark::Shutdown();
  return 0;
}
