// The module inside a host's process, as hosts run it: forks while threads
// load, the memory a thread keeps between loads, the code page of a load
// while another thread switches the locale, foreign nodes handed to a save,
// and opening and closing the module again and again.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/files.h"
#include "support/heap.h"
#include "support/module.h"
#include "support/trees.h"

namespace nodus {
namespace {

using test::Describe;

// A small document with GBK text, so that a load converts and selects the
// locale, and what it reads back as.
const std::string kSmallXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cfg><db host=\"h\" "
    "note=\"\xE4\xB8\xAD\xE6\x96\x87\">"
    "<port>5432</port></db><log/></cfg>";
const std::string kSmallTree =
    "cfg[]{ db[host=\"h\" note=\"\xD6\xD0\xCE\xC4\"]{ port[]{\"5432\"}} log[]}";

RCfgObj* LoadSmall(CfgObjMaker* maker) {
  return maker->LoadFromBuffer(kSmallXml.data(), static_cast<int32_t>(kSmallXml.size()), "");
}

// Loads the small document from a buffer and saves it to one, as fast as
// a thread can. "" or what went wrong.
std::string LoadAndSaveInMemory(CfgObjMaker* maker) {
  RCfgObj* root = LoadSmall(maker);
  if (!root) return "load failed";
  char* buffer = nullptr;
  int32_t length = 0;
  std::string problem =
      maker->SaveToBuffer(root, &buffer, &length) == CFGSVR_SAVED ? "" : "buffer save failed";
  if (problem.empty() && Describe(root) != kSmallTree) problem = "loaded tree differs";
  root->Release();
  maker->FreeBuffer(buffer);
  return problem;
}

// Loads the small document from a buffer and from the file at `path`, saves both to a
// buffer and to `out`, and reads the saves back. "" or what went wrong.
std::string LoadAndSave(CfgObjMaker* maker, const std::string& path, const std::string& out) {
  RCfgObj* fromBuffer = LoadSmall(maker);
  RCfgObj* fromFile = maker->LoadFromFile(path.c_str(), "");
  std::string problem;
  if (!fromBuffer || !fromFile) problem = "load failed";
  if (problem.empty() && (Describe(fromBuffer) != kSmallTree || Describe(fromFile) != kSmallTree))
    problem = "loaded tree differs";
  char* buffer = nullptr;
  int32_t length = 0;
  if (problem.empty() && maker->SaveToBuffer(fromBuffer, &buffer, &length) != CFGSVR_SAVED)
    problem = "buffer save failed";
  if (problem.empty() && maker->SaveToFile(fromFile, out.c_str()) != CFGSVR_SAVED)
    problem = "file save failed";
  if (fromBuffer) fromBuffer->Release();
  if (fromFile) fromFile->Release();
  if (problem.empty()) {
    RCfgObj* again = maker->LoadFromBuffer(buffer, length, "");
    RCfgObj* saved = maker->LoadFromFile(out.c_str(), "");
    if (!again || !saved || Describe(again) != kSmallTree || Describe(saved) != kSmallTree)
      problem = "saves read back differ";
    if (again) again->Release();
    if (saved) saved->Release();
  }
  maker->FreeBuffer(buffer);
  return problem;
}

// --- fork ---------------------------------------------------------------------

constexpr int kForks = 200;
constexpr int kLoadingThreads = 8;
constexpr int kChildSeconds = 10;

TEST(ForkThreads, EveryChildLoadsAndSavesWhileThreadsLoad) {
#if defined(__SANITIZE_ADDRESS__)
  // This compiler's AddressSanitizer takes locks of its own in every
  // allocation (its allocator, its record of allocation stacks) and does not
  // take them around fork: a child forked while another thread allocates can
  // find one held and hang before it reaches our code. A program of a few
  // threads that only allocate hangs the same way. The normal and the
  // thread-sanitized builds run this test.
  GTEST_SKIP() << "AddressSanitizer's own locks are not held across fork";
#endif
  CfgObjMaker* maker = test::Module::Maker();
  ASSERT_NE(maker, nullptr);
  test::TempDir dir;
  std::string in = dir.File("in.xml");
  ASSERT_TRUE(test::WriteFile(in, kSmallXml));
  std::atomic<bool> stop{false};
  std::vector<std::string> problems(kLoadingThreads);
  std::vector<long> rounds(kLoadingThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoadingThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load() && problems[t].empty()) {
        problems[t] = LoadAndSaveInMemory(maker);
        ++rounds[t];
      }
    });
  }
  int hung = 0;
  int failed = 0;
  std::string firstFailure;
  for (int i = 0; i < kForks; ++i) {
    std::string out = dir.File("child" + std::to_string(i) + ".xml");
    test::ChildResult child = test::InForkedChild(
        [&] {
          std::string problem = LoadAndSave(maker, in, out);
          if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
          return problem.empty() ? 0 : 1;
        },
        kChildSeconds);
    if (child.timedOut) ++hung;
    if (child.exitCode != 0) {
      ++failed;
      if (firstFailure.empty())
        firstFailure = "child " + std::to_string(i) + ": exit " + std::to_string(child.exitCode) +
                       ", signal " + std::to_string(child.signal) + ", " + child.err;
    }
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0) << firstFailure;
  for (int t = 0; t < kLoadingThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(problems[t], "");
    EXPECT_GT(rounds[t], 0);
  }
}

// A load of a pipe waits in its open for a writer, a save into one for a
// reader: a fork meanwhile goes ahead, since its child may well be the
// other end.
struct PipeCase {
  const char* name;
  const char* file;
  bool save;
  std::string content;  // written into the pipe for a load
};

// Whether thread `tid` of this process sleeps in a pipe's open, looked at
// for up to five seconds.
bool WaitsInPipeOpen(pid_t tid) {
  std::string task = "/proc/self/task/" + std::to_string(tid);
  for (int i = 0; i < 500; ++i) {
    std::string syscall = test::ReadFile(task + "/syscall");
    std::string wchan = test::ReadFile(task + "/wchan");
    if (wchan == "wait_for_partner" || syscall.rfind(std::to_string(SYS_openat) + " ", 0) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ForkThreads, AForkGoesAheadWhileALoadOrASaveWaitsOnAPipe) {
  CfgObjMaker* maker = test::Module::Maker();
  ASSERT_NE(maker, nullptr);
  const PipeCase cases[] = {
      {"XML load", "in.xml", false, kSmallXml},
      {"INI load", "in.ini", false, "[db]\nhost=h\nport=5432\n"},
      {"save", "out.xml", true, ""},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir, regular;
    std::string path = dir.File(c.file);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    RCfgObj* tree = c.save ? LoadSmall(maker) : nullptr;
    std::atomic<pid_t> workerTid{0};
    int32_t saved = CFGSVR_SAVE_FAILED;
    RCfgObj* loaded = nullptr;
    std::thread worker([&] {
      workerTid = static_cast<pid_t>(::syscall(SYS_gettid));
      if (c.save) {
        saved = maker->SaveToFile(tree, path.c_str());
      } else {
        loaded = maker->LoadFromFile(path.c_str(), "");
      }
    });
    while (workerTid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(WaitsInPipeOpen(workerTid.load()));
    std::atomic<bool> forked{false};
    int childExit = -1;
    std::thread forker([&] {
      childExit = test::InForkedChild([] { return 0; }, 10).exitCode;
      forked = true;
    });
    for (int i = 0; i < 300 && !forked.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool forkWentAhead = forked.load();
    // The other end, which ends the wait either way.
    std::string read;
    if (c.save) {
      read = test::ReadFile(path);
    } else {
      EXPECT_TRUE(test::WriteFile(path, c.content));
    }
    forker.join();
    worker.join();
    EXPECT_TRUE(forkWentAhead);
    EXPECT_EQ(childExit, 0);
    if (c.save) {
      EXPECT_EQ(saved, CFGSVR_SAVED);
      RCfgObj* back = maker->LoadFromBuffer(read.data(), static_cast<int32_t>(read.size()), "");
      ASSERT_NE(back, nullptr) << read;
      EXPECT_EQ(Describe(back), kSmallTree);
      back->Release();
      tree->Release();
    } else {
      // As the same bytes load from a plain file (an INI root is named
      // after its file).
      std::string plain = regular.File(c.file);
      ASSERT_TRUE(test::WriteFile(plain, c.content));
      RCfgObj* expected = maker->LoadFromFile(plain.c_str(), "");
      ASSERT_NE(expected, nullptr);
      ASSERT_NE(loaded, nullptr);
      std::string want = Describe(expected);
      if (want.rfind(plain, 0) == 0) want.replace(0, plain.size(), path);
      EXPECT_EQ(Describe(loaded), want);
      expected->Release();
      loaded->Release();
    }
  }
}

// --- memory kept per thread ---------------------------------------------------

// What a thread may keep for its next load, whatever its last one held.
constexpr std::size_t kKeptPerThreadBound = 1 << 20;
constexpr std::size_t kTokenBytes = 9 << 20;

struct LargeToken {
  const char* name;
  const char* before;
  const char* after;
  char fill;
};
const LargeToken kLargeTokens[] = {
    {"comment", "<r><!--", "--></r>", 'c'},
    {"processing instruction", "<r><?pi ", "?></r>", 'p'},
    {"CDATA section", "<r><![CDATA[", "]]></r>", 'd'},
    {"attribute value", "<r a=\"", "\"/>", 'v'},
    {"text", "<r>", "</r>", 't'},
};

TEST(ThreadMemory, KeptUnderOneMegabyteAfterALargeToken) {
  CfgObjMaker* maker = test::Module::Maker();
  ASSERT_NE(maker, nullptr);
  // What every process keeps once (the conversion table, the first
  // thread's state) is there before the measured thread starts.
  RCfgObj* warm = LoadSmall(maker);
  ASSERT_NE(warm, nullptr);
  warm->Release();
  for (const LargeToken& token : kLargeTokens) {
    SCOPED_TRACE(token.name);
    std::string xml =
        std::string(token.before) + std::string(kTokenBytes, token.fill) + token.after;
    std::size_t before = test::HeapInUse();
    std::atomic<int> stage{0};
    bool loaded = false;
    std::thread thread([&] {
      RCfgObj* root = maker->LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
      loaded = root != nullptr;
      if (root) root->Release();
      stage.store(1);
      // Idle, as a host's thread between loads: what it keeps is measured.
      while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    std::size_t kept = test::HeapInUse();
    stage.store(2);
    thread.join();
    EXPECT_TRUE(loaded);
    EXPECT_LT(kept > before ? kept - before : 0, kKeptPerThreadBound);
  }
}

// --- one code page per load ---------------------------------------------------

// Not among the thread tests run under ThreadSanitizer: its ISO-8859-1
// loads open and close the system converter at once on many threads, and
// the dynamic loader's own locking there is invisible to the sanitizer.
constexpr int kFreshProcesses = 30;
constexpr int kCodePageThreads = 64;
constexpr int kLatin1Items = 2000;

// An ISO-8859-1 document whose every attribute value and text is U+00E9,
// which the C locale's code page writes as "?" and GBK as A8 A6.
std::string Latin1Document() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>";
  for (int i = 0; i < kLatin1Items; ++i) xml += "<e a=\"\xE9\">\xE9</e>";
  return xml + "</r>";
}

// "" when every value and text below `root` is the same one of the two
// forms, else what was found.
std::string OneCodePage(RCfgObj* root) {
  std::string first;
  int items = 0;
  for (RCfgObj* e = root->GetFirstChild(); e; e = e->GetNextSibling()) {
    for (const char* text : {e->GetAttrValue("a"), e->GetText()}) {
      std::string s = text ? text : "<null>";
      if (first.empty()) first = s;
      if (s != first) return "both \"" + first + "\" and \"" + s + "\"";
      ++items;
    }
  }
  if (items != 2 * kLatin1Items) return "items missing";
  if (first != "?" && first != "\xA8\xA6") return "unexpected form \"" + first + "\"";
  return "";
}

TEST(LoadCodePage, EveryTreeIsWhollyInOneCodePage) {
  const std::string latin1 = Latin1Document();
  int mixed = 0;
  std::string firstProblem;
  for (int p = 0; p < kFreshProcesses; ++p) {
    // Each child starts as the host did: the module not loaded, the C
    // locale in force. Half its threads load the ISO-8859-1 document while
    // the other half's first loads switch the locale to GBK.
    test::ChildResult child = test::InChild([&] {
      CfgObjMaker* maker = test::Module::Maker();
      std::atomic<int> waiting{kCodePageThreads};
      std::vector<std::string> problems(kCodePageThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kCodePageThreads; ++t) {
        threads.emplace_back([&, t] {
          waiting.fetch_sub(1);
          while (waiting.load() > 0) std::this_thread::yield();
          const std::string& xml = t % 2 ? kSmallXml : latin1;
          RCfgObj* root = maker->LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
          if (!root) {
            problems[t] = "load failed";
            return;
          }
          problems[t] =
              t % 2 ? (Describe(root) == kSmallTree ? "" : "GBK tree differs") : OneCodePage(root);
          root->Release();
        });
      }
      for (std::thread& thread : threads) thread.join();
      for (const std::string& problem : problems) {
        if (!problem.empty()) {
          std::fprintf(stderr, "%s", problem.c_str());
          return 1;
        }
      }
      return 0;
    });
    if (child.exitCode != 0) {
      ++mixed;
      if (firstProblem.empty()) firstProblem = child.err;
    }
  }
  EXPECT_EQ(mixed, 0) << firstProblem;
}

// --- foreign nodes --------------------------------------------------------------

// A host's own RCfgObj written carelessly: its QueryInterface answers every
// id, however strange, with the node itself.
class SloppyNode final : public RCfgObj {
 public:
  explicit SloppyNode(std::string name, std::string text = "")
      : name_(std::move(name)), text_(std::move(text)) {}
  SloppyNode* Add(SloppyNode* child) {
    (children_.empty() ? first_ : children_.back()->next_) = child;
    children_.push_back(child);
    return this;
  }
  SloppyNode* Attr(std::string name, std::string value) {
    attrs_.emplace_back(std::move(name), std::move(value));
    return this;
  }

  int32_t QueryInterface(const char*, void** out) override {
    *out = this;
    return 1;
  }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  RCfgObj* FindChild(const char*) override { return nullptr; }
  const char* GetAttrName(int32_t index) override {
    return index >= 0 && static_cast<std::size_t>(index) < attrs_.size()
               ? attrs_[index].first.c_str()
               : nullptr;
  }
  const char* GetAttrValue(const char* name) override {
    for (const auto& a : attrs_)
      if (a.first == name) return a.second.c_str();
    return nullptr;
  }
  const char* GetText() override { return text_.empty() ? nullptr : text_.c_str(); }
  const char* GetName() override { return name_.c_str(); }
  RCfgObj* GetFirstChild() override { return first_; }
  RCfgObj* GetNextSibling() override { return next_; }
  WCfgObj* GetWriter() override { return nullptr; }

 private:
  std::string name_;
  std::string text_;
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::vector<SloppyNode*> children_;
  RCfgObj* first_ = nullptr;
  RCfgObj* next_ = nullptr;
};

TEST(ForeignNodes, ASloppyIdentitySavesThroughTheInterface) {
  CfgObjMaker* maker = test::Module::Maker();
  ASSERT_NE(maker, nullptr);
  std::deque<SloppyNode> nodes;
  auto node = [&](const char* name, const char* text = "") {
    return &nodes.emplace_back(name, text);
  };
  SloppyNode* root =
      node("cfg")->Attr("ver", "1")->Add(node("db", "local")->Attr("port", "5"))->Add(node("log"));
  // The same tree of our own nodes: both must save to the same bytes.
  WCfgObj* own = maker->CreateCfgObj("cfg");
  own->SetAttr("ver", "1");
  WCfgObj* db = own->AddChild("db");
  db->SetAttr("port", "5");
  db->SetText("local", 0);
  own->AddChild("log");
  RCfgObj* ownReader = test::ReaderOf(own);

  char* sloppyText = nullptr;
  char* ownText = nullptr;
  int32_t sloppyLength = 0;
  int32_t ownLength = 0;
  ASSERT_EQ(maker->SaveToBuffer(root, &sloppyText, &sloppyLength), CFGSVR_SAVED);
  ASSERT_EQ(maker->SaveToBuffer(ownReader, &ownText, &ownLength), CFGSVR_SAVED);
  EXPECT_EQ(std::string(sloppyText, sloppyLength), std::string(ownText, ownLength));
  maker->FreeBuffer(sloppyText);
  maker->FreeBuffer(ownText);

  test::TempDir dir;
  ASSERT_EQ(maker->SaveToFile(root, dir.File("sloppy.xml").c_str()), CFGSVR_SAVED);
  ASSERT_EQ(maker->SaveToFile(ownReader, dir.File("own.xml").c_str()), CFGSVR_SAVED);
  EXPECT_EQ(test::ReadFile(dir.File("sloppy.xml")), test::ReadFile(dir.File("own.xml")));
  own->Release();
}

// --- unloading ----------------------------------------------------------------

constexpr int kCycles = 1000;
// Cycles of each half before its memory is first measured: what the first
// ones make once (the module's state, a thread's kept state, the
// allocator's arenas) is then in place.
constexpr int kSettlingCycles = 50;
// Growth over the remaining cycles that still counts as flat.
constexpr std::size_t kFlatBytes = 16 * 1024;

struct Opened {
  void* handle = nullptr;
  CfgService* service = nullptr;
  CfgObjMaker* maker = nullptr;
};

// One host's open, use and close of the module. "" or what went wrong.
std::string Cycle(Opened* opened) {
  void* handle = dlopen(NODUS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::string("dlopen: ") + dlerror();
  auto getInfo = reinterpret_cast<GetCfgSvrInfoFn>(dlsym(handle, "GetCfgSvrInfo"));
  CfgSvrInfo info{};
  std::string problem;
  if (!getInfo || getInfo(0, &info) != 1) problem = "no registration record";
  CfgService* service = problem.empty() ? info.getInstance() : nullptr;
  CfgObjMaker* maker = service ? service->GetCfgObjMaker() : nullptr;
  if (problem.empty() && !maker) problem = "no maker";
  if (problem.empty()) {
    RCfgObj* root = LoadSmall(maker);
    char* text = nullptr;
    int32_t length = 0;
    if (!root || maker->SaveToBuffer(root, &text, &length) != CFGSVR_SAVED || length <= 0)
      problem = "load or save failed";
    maker->FreeBuffer(text);
    if (root) root->Release();
  }
  *opened = Opened{handle, service, maker};
  dlclose(handle);
  return problem;
}

TEST(Unloading, ReopensTheSameResidentModuleWithFlatMemory) {
  // In a child of its own, so that its leak check (in sanitizer builds)
  // covers exactly these cycles.
  test::ChildResult child = test::InChild([] {
    Opened first;
    std::size_t settled = 0;
    std::size_t grown = 0;
    for (int i = 0; i < kCycles; ++i) {
      // The first half from worker threads, the rest from the main thread:
      // which thread opened the module first must not matter.
      Opened opened;
      std::string problem;
      if (i < kCycles / 2) {
        std::thread worker([&] { problem = Cycle(&opened); });
        worker.join();
      } else {
        problem = Cycle(&opened);
      }
      if (i == 0) first = opened;
      if (problem.empty() && (opened.handle != first.handle || opened.service != first.service ||
                              opened.maker != first.maker))
        problem = "a reopen gave another module or service";
      if (problem.empty() && !dlopen(NODUS_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD))
        problem = "the module was unloaded";
      else if (problem.empty())
        dlclose(first.handle);  // the RTLD_NOLOAD open's reference
      if (!problem.empty()) {
        std::fprintf(stderr, "cycle %d: %s\n", i, problem.c_str());
        return 1;
      }
      // Each half is measured from its settling cycles to its end: the
      // main thread's first load makes what it keeps for its next ones.
      int inHalf = i % (kCycles / 2);
      if (inHalf == kSettlingCycles) settled = test::HeapInUse();
      if (inHalf == kCycles / 2 - 1) {
        std::size_t now = test::HeapInUse();
        grown += now > settled ? now - settled : 0;
      }
    }
    std::fprintf(stderr, "heap in use grew by %zu bytes over %d cycles\n", grown,
                 kCycles - 2 * kSettlingCycles);
    return grown > kFlatBytes ? 1 : 0;
  });
  EXPECT_EQ(child.exitCode, 0) << child.err;
  std::printf("%s", child.err.c_str());
}

}  // namespace
}  // namespace nodus
