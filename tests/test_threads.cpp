// Eight threads load, edit and save trees of their own at once, through the
// built module as hosts use it. Each checks every result; the run is also
// made under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/module.h"
#include "support/trees.h"

namespace nodus {
namespace {

using test::Describe;

constexpr int kThreads = 8;
constexpr int kRounds = 1000;

// One thread's documents: its own values, GBK text included, so that every
// load converts text and selects the locale.
struct Documents {
  std::string xml;
  std::string ini;
  std::string xmlTree;  // Describe() of the XML after one round's edits
  std::string iniTree;  // Describe() of the INI section
};

Documents For(int t) {
  std::string id = std::to_string(t);
  Documents d;
  d.xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cfg><db id=\"" + id +
          "\" note=\"\xE4\xB8\xAD\xE6\x96\x87\"><host>h" + id + "</host></db><drop/></cfg>";
  d.ini = "[other]\nk=v\n[db]\nhost=h" + id + "\nport=" + id + "00\n";
  d.xmlTree = "cfg[]{ db[id=\"" + id + "\" note=\"\xD6\xD0\xCE\xC4\" round=\"R\"]{ host[]{\"h" +
              id + "\"} added[]}}";
  d.iniTree = "db[host=\"h" + id + "\" port=\"" + id + "00\"]";
  return d;
}

std::string WithRound(std::string tree, int round) {
  return tree.replace(tree.find("round=\"R\"") + 7, 1, std::to_string(round));
}

// One round: load, edit, save to a file and a buffer, load both back and
// compare. Returns "" or what went wrong.
std::string Round(CfgObjMaker* maker, const Documents& d, const std::string& dir, int round) {
  std::string xmlPath = dir + "/in.xml";
  std::string outPath = dir + "/out.xml";
  std::string iniPath = dir + "/in.ini";
  RCfgObj* root = round % 2
                      ? maker->LoadFromFile(xmlPath.c_str(), "")
                      : maker->LoadFromBuffer(d.xml.data(), static_cast<int32_t>(d.xml.size()), "");
  if (!root) return "XML load failed";
  WCfgObj* w = root->GetWriter();
  RCfgObj* drop = root->FindChild("drop");
  bool edited = drop && w->RemoveChild(drop) == 0;
  RCfgObj* db = root->FindChild("db");
  WCfgObj* dbw = db ? db->GetWriter() : nullptr;
  edited = edited && dbw && dbw->SetAttr("round", std::to_string(round).c_str()) == 0 &&
           dbw->AddChild("added") != nullptr;
  if (dbw) dbw->Release();
  w->Release();
  std::string expected = WithRound(d.xmlTree, round);
  std::string problem;
  if (!edited) problem = "edit failed";
  if (problem.empty() && Describe(root) != expected) problem = "edited tree: " + Describe(root);
  if (problem.empty() && maker->SaveToFile(root, outPath.c_str()) != CFGSVR_SAVED)
    problem = "file save failed";
  char* buffer = nullptr;
  int32_t length = 0;
  if (problem.empty() && maker->SaveToBuffer(root, &buffer, &length) != CFGSVR_SAVED)
    problem = "buffer save failed";
  root->Release();
  if (problem.empty()) {
    RCfgObj* fromFile = maker->LoadFromFile(outPath.c_str(), "");
    RCfgObj* fromBuffer = maker->LoadFromBuffer(buffer, length, "");
    if (!fromFile || Describe(fromFile) != expected) problem = "file read back differs";
    if (!fromBuffer || Describe(fromBuffer) != expected) problem = "buffer read back differs";
    if (fromFile) fromFile->Release();
    if (fromBuffer) fromBuffer->Release();
  }
  maker->FreeBuffer(buffer);
  if (problem.empty()) {
    RCfgObj* section = maker->LoadFromFile(iniPath.c_str(), "/db");
    if (!section || Describe(section) != d.iniTree) problem = "INI section differs";
    if (section) section->Release();
  }
  return problem;
}

TEST(Threads, LoadEditAndSaveOwnTreesAtOnce) {
  // The host's first calls, before any other thread.
  CfgObjMaker* maker = test::Module::Maker();
  ASSERT_NE(maker, nullptr);
  std::vector<test::TempDir> dirs(kThreads);
  std::vector<Documents> docs;
  for (int t = 0; t < kThreads; ++t) {
    docs.push_back(For(t));
    ASSERT_TRUE(test::WriteFile(dirs[t].File("in.xml"), docs[t].xml));
    ASSERT_TRUE(test::WriteFile(dirs[t].File("in.ini"), docs[t].ini));
  }
  std::atomic<int> waiting{kThreads};
  std::vector<int> good(kThreads, 0);
  std::vector<std::string> firstProblem(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All start together, so that the first loads, and the locale they
      // select, overlap.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        std::string problem = Round(maker, docs[t], dirs[t].path(), round);
        if (problem.empty()) {
          ++good[t];
        } else if (firstProblem[t].empty()) {
          firstProblem[t] = "round " + std::to_string(round) + ": " + problem;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(good[t], kRounds) << firstProblem[t];
    EXPECT_EQ(test::ListDir(dirs[t].path()), "in.ini in.xml out.xml");
  }
}

}  // namespace
}  // namespace nodus
