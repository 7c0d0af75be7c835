// Every allocation of every operation fails in turn: the module's own and,
// in this test process only, libxml2's, whose memory functions are routed
// through the module's allocator here so that one count covers both. At
// each step the operation gives its failure value, leaks nothing (the
// sanitizer build checks each child at exit) and does not crash; once no
// allocation fails it succeeds whole.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlmemory.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/cfgobj.h"
#include "config/cfgobjmaker.h"
#include "platform/com/com.h"
#include "platform/crt/alloc.h"
#include "support/allocations.h"
#include "support/child.h"
#include "support/files.h"
#include "support/trees.h"

namespace nodus {
namespace {

using test::Describe;

// libxml2's allocations, counted apart so that the test can show they are
// part of the sweep.
std::atomic<long> g_libxmlAllocations{0};

void* XmlMalloc(size_t size) {
  g_libxmlAllocations.fetch_add(1, std::memory_order_relaxed);
  return crt::Allocate(size);
}
void* XmlRealloc(void* block, size_t size) {
  g_libxmlAllocations.fetch_add(1, std::memory_order_relaxed);
  return crt::Reallocate(block, size);
}
void XmlFree(void* block) { crt::Free(block); }
char* XmlStrdup(const char* text) {
  g_libxmlAllocations.fetch_add(1, std::memory_order_relaxed);
  return crt::CopyString(text);
}

// Installed before main, before libxml2 has made anything of its own.
const bool g_hooked = [] { return xmlMemSetup(XmlFree, XmlMalloc, XmlRealloc, XmlStrdup) == 0; }();

// What one run of an operation in a child came to.
enum Outcome : int {
  kFailedCleanly = 0,  // the failure value, and everything else as it was
  kWhole = 10,         // a complete, correct result
  kWrong = 11,         // anything else
  kWorkedAround = 12,  // complete success although an allocation failed
};

struct Case {
  const char* name;
  // Runs the operation in the child through step.Armed, with the step's
  // allocation armed to fail, and judges its result.
  std::function<Outcome(test::AllocationStep& step)> run;
  // True when some failed allocation may be worked around, the result then
  // being complete success: the buffer save goes on without its writer
  // object.
  bool mayWorkAround = false;
};

const char kXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE cfg [<!ENTITY who \"srv\">]>\n"
    "<cfg xmlns:p=\"urn:p\">\n"
    "  <?note keep?>\n"
    "  <!-- a comment -->\n"
    "  <db p:name=\"main\" port=\"5432\" note=\"\xE4\xB8\xAD&#x6587;\">\n"
    "    <host>&who;1 &amp; <![CDATA[<two>]]></host>\n"
    "  </db>\n"
    "  <db name=\"spare\"/>\n"
    "</cfg>\n";
const char kXmlTree[] =
    "db[name=\"main\" port=\"5432\" note=\"\xD6\xD0\xCE\xC4\"]{ host[]{\"srv1 & <two>\"}}";
const char kIni[] =
    "top=1\n[db]\nhost=srv1\nport=5432\n; comment\n[ui]\nwelcome=hello\n[db]\nhost=other\n";
const char kIniWhole[] =
    "PATH[top=\"1\"]{ db[host=\"srv1\" port=\"5432\"] ui[welcome=\"hello\"] db[host=\"other\"]}";

// A document that reaches the parser in many pushes and, from a file, in
// several reads, in the file layout's CR LF lines: a text and a start tag
// each longer than one push (the parser's input buffer grows to hold the
// tag whole), and lines that put a CR last in a push.
struct LargeXml {
  std::string text, tree;
  LargeXml() {
    const std::string value(100000, 'v');
    std::string body;
    for (int i = 0; i < 30000; ++i) body += "t\r\n";
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "\r\n\t<e" + std::to_string(i % 7) + "/>";
    text = "<?xml version=\"1.0\"?>\r\n<!DOCTYPE cfg [<!ENTITY big \"" + std::string(20000, 'e') +
           "\">]>\r\n<cfg>\r\n\t<db name=\"main\">" + body + "&big;</db>\r\n\t<big v=\"" + value +
           "&big;\"/>" + many + "\r\n</cfg>\r\n";
    // The whole tree is what a load without failures gives.
    CfgObjMaker maker;
    RCfgObj* root = maker.LoadFromBuffer(text.data(), static_cast<int32_t>(text.size()), "");
    tree = Describe(root);
    if (root) root->Release();
  }
};
const LargeXml& Large() {
  static const LargeXml large;
  return large;
}

// The tree the saves write: attributes, GBK text, escapes and nesting.
WCfgObj* MakeTree(CfgObjMaker& maker) {
  WCfgObj* root = maker.CreateCfgObj("cfg");
  WCfgObj* db = root->AddChild("db");
  db->SetAttr("name", "main & <spare>");
  db->SetAttr("port", "5432");
  db->AddChild("host")->SetText("\xD6\xD0\xCE\xC4 srv1", 0);
  WCfgObj* node = root;
  for (int i = 0; i < 40; ++i) node = node->AddChild("level");
  node->SetText(std::string(3000, 'x').c_str(), 0);
  return root;
}

RCfgObj* Reader(WCfgObj* w) {
  void* out = nullptr;
  w->QueryInterface(CFGSVR_ID_RCFGOBJ, &out);
  return static_cast<RCfgObj*>(out);
}

// A load's outcome: null is the failure value; a tree must be whole.
// The runtime's per-thread count must be back where it was (`before`).
Outcome JudgeLoad(RCfgObj* root, const std::string& expected, int before) {
  if (com::CoInitializeCount() != before) {
    std::fprintf(stderr, "runtime count %d, was %d\n", com::CoInitializeCount(), before);
    return kWrong;
  }
  if (!root) return kFailedCleanly;
  std::string tree = Describe(root);
  Outcome outcome = tree == expected ? kWhole : kWrong;
  if (outcome == kWrong) std::fprintf(stderr, "loaded %s\n", tree.c_str());
  root->Release();
  return outcome;
}

// The large document loaded from a buffer by `maker` with `step` armed, and
// judged against its tree.
Outcome LoadLargeFromBuffer(CfgObjMaker& maker, test::AllocationStep& step) {
  int before = com::CoInitializeCount();
  const std::string& text = Large().text;
  return JudgeLoad(step.Armed([&] {
                     return maker.LoadFromBuffer(text.data(), static_cast<int32_t>(text.size()),
                                                 "");
                   }),
                   Large().tree, before);
}

std::vector<Case> Cases(const test::TempDir& dir) {
  std::string xmlPath = dir.File("in.xml");
  std::string largePath = dir.File("large.xml");
  std::string iniPath = dir.File("in.ini");
  std::string savePath = dir.File("out.xml");
  std::string iniWhole = kIniWhole;
  iniWhole.replace(0, 4, iniPath);
  return {
      {"CreateCfgObj",
       [](test::AllocationStep& step) {
         CfgObjMaker maker;
         WCfgObj* w = step.Armed([&] { return maker.CreateCfgObj("node"); });
         if (!w) return kFailedCleanly;
         // A failed name copy hands the node out nameless.
         const char* name = Reader(w)->GetName();
         Outcome outcome = !name                            ? kFailedCleanly
                           : std::strcmp(name, "node") == 0 ? kWhole
                                                            : kWrong;
         return w->Release() == 0 ? outcome : kWrong;
       }},
      {"SetAttr new and replaced",
       [](test::AllocationStep& step) {
         CfgObjMaker maker;
         WCfgObj* w = maker.CreateCfgObj("node");
         w->SetAttr("old", "1");
         int32_t results[2];
         step.Armed([&] {
           results[0] = w->SetAttr("new", "2");
           results[1] = w->SetAttr("old", "3");
         });
         std::string tree = Describe(Reader(w));
         w->Release();
         if (results[0] == 0 && results[1] == 0)
           return tree == "node[old=\"3\" new=\"2\"]" ? kWhole : kWrong;
         // Each call that failed left the attributes as they were.
         std::string expected = std::string("node[old=\"") + (results[1] == 0 ? "3" : "1") + "\"" +
                                (results[0] == 0 ? " new=\"2\"" : "") + "]";
         bool valid =
             (results[0] == 0 || results[0] == -1) && (results[1] == 0 || results[1] == -1);
         return valid && tree == expected ? kFailedCleanly : kWrong;
       }},
      {"AddChild",
       [](test::AllocationStep& step) {
         CfgObjMaker maker;
         WCfgObj* w = maker.CreateCfgObj("node");
         WCfgObj* child = step.Armed([&] { return w->AddChild("child"); });
         RCfgObj* first = Reader(w)->GetFirstChild();
         Outcome outcome = kWrong;
         if (!child) {
           outcome = first ? kWrong : kFailedCleanly;
         } else if (first == Reader(child)) {
           // A failed name copy leaves the child nameless.
           const char* name = first->GetName();
           outcome = !name ? kFailedCleanly : std::strcmp(name, "child") == 0 ? kWhole : kWrong;
         }
         return w->Release() == 0 ? outcome : kWrong;
       }},
      {"LoadFromFile XML",
       [xmlPath](test::AllocationStep& step) {
         CfgObjMaker maker;
         int before = com::CoInitializeCount();
         return JudgeLoad(
             step.Armed([&] { return maker.LoadFromFile(xmlPath.c_str(), "/cfg/db"); }), kXmlTree,
             before);
       }},
      {"LoadFromBuffer XML",
       [](test::AllocationStep& step) {
         CfgObjMaker maker;
         int before = com::CoInitializeCount();
         return JudgeLoad(
             step.Armed([&] { return maker.LoadFromBuffer(kXml, sizeof kXml - 1, "/cfg/db"); }),
             kXmlTree, before);
       }},
      {"LoadFromFile large XML",
       [largePath](test::AllocationStep& step) {
         CfgObjMaker maker;
         int before = com::CoInitializeCount();
         return JudgeLoad(step.Armed([&] { return maker.LoadFromFile(largePath.c_str(), ""); }),
                          Large().tree, before);
       }},
      {"LoadFromBuffer large XML after another load",
       [](test::AllocationStep& step) {
         // The thread's parser context, kept from the first load, is reset
         // for the second.
         CfgObjMaker maker;
         RCfgObj* first = maker.LoadFromBuffer(kXml, sizeof kXml - 1, "");
         if (!first) return kWrong;
         first->Release();
         return LoadLargeFromBuffer(maker, step);
       }},
      {"LoadFromBuffer large XML",
       [](test::AllocationStep& step) {
         CfgObjMaker maker;
         return LoadLargeFromBuffer(maker, step);
       }},
      {"LoadFromFile INI whole",
       [iniPath, iniWhole](test::AllocationStep& step) {
         CfgObjMaker maker;
         int before = com::CoInitializeCount();
         return JudgeLoad(step.Armed([&] { return maker.LoadFromFile(iniPath.c_str(), ""); }),
                          iniWhole, before);
       }},
      {"LoadFromFile INI section",
       [iniPath](test::AllocationStep& step) {
         CfgObjMaker maker;
         int before = com::CoInitializeCount();
         return JudgeLoad(step.Armed([&] { return maker.LoadFromFile(iniPath.c_str(), "/ui"); }),
                          "ui[welcome=\"hello\"]", before);
       }},
      {"SaveToFile",
       [savePath, dir = dir.path()](test::AllocationStep& step) {
         CfgObjMaker maker;
         WCfgObj* tree = MakeTree(maker);
         int32_t result =
             step.Armed([&] { return maker.SaveToFile(Reader(tree), savePath.c_str()); });
         std::string expected = Describe(Reader(tree));
         tree->Release();
         if (test::ListDir(dir) != "in.ini in.xml large.xml out.xml") return kWrong;
         std::string saved = test::ReadFile(savePath);
         if (result == CFGSVR_SAVE_FAILED || result == CFGSVR_SAVE_NO_MEMORY)
           return saved == "old" ? kFailedCleanly : kWrong;
         if (result != CFGSVR_SAVED) return kWrong;
         RCfgObj* back = maker.LoadFromFile(savePath.c_str(), "");
         Outcome outcome = back && Describe(back) == expected ? kWhole : kWrong;
         if (back) back->Release();
         return outcome;
       }},
      {"SaveToBuffer",
       [](test::AllocationStep& step) {
         CfgObjMaker maker;
         WCfgObj* tree = MakeTree(maker);
         char* out = nullptr;
         int32_t length = -7;
         int32_t result =
             step.Armed([&] { return maker.SaveToBuffer(Reader(tree), &out, &length); });
         std::string expected = Describe(Reader(tree));
         tree->Release();
         if (result == CFGSVR_SAVE_FAILED) return out == nullptr ? kFailedCleanly : kWrong;
         if (result != CFGSVR_SAVED || !out || std::strlen(out) != static_cast<size_t>(length))
           return kWrong;
         RCfgObj* back = maker.LoadFromBuffer(out, length, "");
         maker.FreeBuffer(out);
         Outcome outcome = back && Describe(back) == expected ? kWhole : kWrong;
         if (back) back->Release();
         return outcome;
       },
       /*mayWorkAround=*/true},
  };
}

TEST(AllocationSweep, LibxmlAllocationsAreCounted) {
  ASSERT_TRUE(g_hooked);
  CfgObjMaker maker;
  long before = g_libxmlAllocations.load();
  crt::FailNthAllocation(-1);  // counts without ever failing
  RCfgObj* root = maker.LoadFromBuffer(kXml, sizeof kXml - 1, "/cfg/db");
  long all = crt::AllocationsSinceArmed();
  crt::FailNthAllocation(0);
  long libxml = g_libxmlAllocations.load() - before;
  ASSERT_NE(root, nullptr);
  root->Release();
  EXPECT_GT(libxml, 0);
  EXPECT_GT(all, libxml);
}

TEST(AllocationSweep, EveryAllocationOfEveryOperationFailsInTurn) {
  ASSERT_TRUE(g_hooked);
  test::TempDir dir;
  ASSERT_TRUE(test::WriteFile(dir.File("in.xml"), kXml));
  ASSERT_TRUE(test::WriteFile(dir.File("in.ini"), kIni));
  ASSERT_TRUE(test::WriteFile(dir.File("large.xml"), Large().text));
  ASSERT_NE(Large().tree, "null");
  // libxml2's one-time set-up happens here, not inside a swept operation.
  xmlInitParser();
  for (const Case& c : Cases(dir)) {
    SCOPED_TRACE(c.name);
    long points = 0;
    long workedAround = 0;
    long byDesign = 0;
    test::FailEachAllocation([&](test::AllocationStep& step) {
      ASSERT_TRUE(test::WriteFile(dir.File("out.xml"), "old"));
      test::ChildResult child = test::InChild([&] {
        // Parse errors and markers go to stdout; only the exit code matters.
        if (!std::freopen("/dev/null", "w", stdout)) return static_cast<int>(kWrong);
        Outcome outcome = c.run(step);
        if (!step.failed()) return static_cast<int>(outcome == kWhole ? kWhole : kWrong);
        if (outcome == kWhole) return static_cast<int>(c.mayWorkAround ? kWorkedAround : kWrong);
        return static_cast<int>(outcome);
      });
      // A handler factory without memory ends the process by design (its
      // own death test covers that); nothing else may.
      if (child.signal == SIGABRT && child.err.find("config/msxmlsax:") != std::string::npos &&
          child.err.find("Assertion `") != std::string::npos) {
        ++byDesign;
        return;
      }
      ASSERT_EQ(child.signal, 0) << "crashed:\n" << child.err;
      if (child.exitCode == kWhole) return step.EndSweep();
      if (child.exitCode == kWorkedAround) {
        ++workedAround;
      } else {
        ASSERT_EQ(child.exitCode, kFailedCleanly) << child.err;
      }
      ++points;
    });
    std::printf("%s: %ld allocation failures swept (%ld worked around, %ld in handler factories)\n",
                c.name, points + byDesign, workedAround, byDesign);
    EXPECT_GT(points, 0);
  }
}

}  // namespace
}  // namespace nodus
