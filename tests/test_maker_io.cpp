// The maker's loads and saves, through the module as a host calls them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "support/files.h"
#include "support/module.h"
#include "support/trees.h"

namespace nodus::test {
namespace {

const std::string kExamples = std::string(NODUS_SOURCE_DIR) + "/examples";

TEST(MakerLoad, NullAndUnknownKindsGiveNull) {
  CfgObjMaker* maker = Module::Maker();
  EXPECT_EQ(maker->LoadFromFile(nullptr, "/a"), nullptr);
  EXPECT_EQ(maker->LoadFromFile(nullptr, ""), nullptr);
  EXPECT_EQ(maker->LoadFromFile("", ""), nullptr);
  EXPECT_EQ(maker->LoadFromFile("app.XML", ""), nullptr);
}

// A path of another kind is never opened: were it opened, reading this FIFO
// would wait for a writer forever.
TEST(MakerLoad, OtherKindsAreNotOpened) {
  TempDir dir;
  std::string fifo = dir.File("settings.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        alarm(10);
        bool null = Module::Maker()->LoadFromFile(fifo.c_str(), "/a") == nullptr;
        std::_Exit(null ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each kind of load hands out the root with one reference, the caller's;
// one Release frees the whole tree.
TEST(MakerLoad, LoadedRootCarriesTheCallersReference) {
  struct Case {
    const char* file;
    const char* root;
    const char* name;
  };
  const Case cases[] = {
      {"reports.ini", "", nullptr},
      {"reports.ini", "/db", "db"},
      {"app-utf8.xml", "/app/db", "db"},
      {"services.qcg", "", "services"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.root);
    std::string path = kExamples + "/" + c.file;
    RCfgObj* root = Module::Maker()->LoadFromFile(path.c_str(), c.root);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->GetName(), c.name ? c.name : path.c_str());
    EXPECT_NE(root->GetFirstChild() != nullptr || root->GetAttrName(0) != nullptr, false);
    EXPECT_EQ(root->AddRef(), 2);
    EXPECT_EQ(root->Release(), 1);
    EXPECT_EQ(root->Release(), 0);
  }
}

TEST(MakerLoad, BufferLoads) {
  CfgObjMaker* maker = Module::Maker();
  const std::string xml = "<cfg><db name=\"main\"><host>srv1</host></db></cfg>";
  EXPECT_EQ(maker->LoadFromBuffer(xml.data(), 0, ""), nullptr);
  EXPECT_EQ(maker->LoadFromBuffer(nullptr, 10, ""), nullptr);
  EXPECT_EQ(maker->LoadFromBuffer(xml.data(), -1, ""), nullptr);
  EXPECT_EQ(maker->LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "cfg"), nullptr);
  RCfgObj* db = maker->LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "/cfg/db");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Describe(db), "db[name=\"main\"]{ host[]{\"srv1\"}}");
  EXPECT_EQ(db->AddRef(), 2);
  EXPECT_EQ(db->Release(), 1);
  EXPECT_EQ(db->Release(), 0);
}

class MakerSave : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = Module::Maker()->CreateCfgObj("cfg");
    node_->SetAttr("k", "v");
  }
  void TearDown() override { node_->Release(); }
  RCfgObj* cfg() const { return ReaderOf(node_); }

  WCfgObj* node_ = nullptr;
  TempDir dir_;
};

TEST_F(MakerSave, ResultCodesAndNoStrayFiles) {
  CfgObjMaker* maker = Module::Maker();
  std::string ini = dir_.File("a.ini");
  std::string json = dir_.File("a.json");
  // The null test comes before the kind of the path.
  EXPECT_EQ(maker->SaveToFile(nullptr, ini.c_str()), CFGSVR_SAVE_FAILED);
  EXPECT_EQ(maker->SaveToFile(cfg(), nullptr), CFGSVR_SAVE_FAILED);
  EXPECT_EQ(maker->SaveToFile(cfg(), ini.c_str()), CFGSVR_SAVE_INI_PATH);
  EXPECT_EQ(maker->SaveToFile(cfg(), json.c_str()), CFGSVR_SAVE_OTHER_EXTENSION);
  EXPECT_EQ(ListDir(dir_.path()), "");
  EXPECT_EQ(maker->SaveToFile(cfg(), dir_.File("missing/out.xml").c_str()), ENOENT);
  EXPECT_EQ(ListDir(dir_.path()), "");
}

TEST_F(MakerSave, QcgIsWrittenAsXml) {
  std::string qcg = dir_.File("out.qcg");
  ASSERT_EQ(Module::Maker()->SaveToFile(cfg(), qcg.c_str()), CFGSVR_SAVED);
  EXPECT_EQ(ReadFile(qcg), "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<cfg k=\"v\"/>");
  RCfgObj* back = Module::Maker()->LoadFromFile(qcg.c_str(), "");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Describe(back), Describe(cfg()));
  back->Release();
}

TEST_F(MakerSave, BufferArguments) {
  CfgObjMaker* maker = Module::Maker();
  char* out = reinterpret_cast<char*>(&out);
  char* const untouched = out;
  int32_t length = 77;
  EXPECT_EQ(maker->SaveToBuffer(cfg(), nullptr, &length), CFGSVR_SAVE_FAILED);
  EXPECT_EQ(length, 77);
  EXPECT_EQ(maker->SaveToBuffer(cfg(), &out, nullptr), CFGSVR_SAVE_FAILED);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(maker->SaveToBuffer(nullptr, &out, &length), CFGSVR_SAVE_FAILED);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(length, 77);
  ASSERT_EQ(maker->SaveToBuffer(cfg(), &out, &length), CFGSVR_SAVED);
  EXPECT_EQ(std::string(out, static_cast<size_t>(length)),
            "<?xml  version=\"1.0\" encoding=\"GBK\"?><cfg k=\"v\"/>");
  maker->FreeBuffer(out);
}

// Every example, as a host uses it: loaded, queried, edited, saved to a file
// and to a buffer, and loaded back from both to the same tree. (A whole INI
// file's root is named after its path, which is no XML name, so the INI
// example goes by one section.)
TEST(EndToEnd, EveryExampleRoundTrips) {
  CfgObjMaker* maker = Module::Maker();
  TempDir dir;
  const char* const cases[][2] = {
      {"app.xml", ""}, {"app-utf8.xml", "/app/ui"}, {"services.qcg", ""}, {"reports.ini", "/db"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    std::string path = kExamples + "/" + c[0];
    RCfgObj* root = maker->LoadFromFile(path.c_str(), c[1]);
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(root->GetFirstChild() || root->GetAttrName(0));
    WCfgObj* edit = root->GetWriter();
    ASSERT_EQ(edit->SetAttr("edited", "yes \"quoted\" & <tagged>\tand\nlines"), 0);
    edit->AddChild("added")->SetText("line 1\nline 2 & more", 0);
    if (RCfgObj* first = root->GetFirstChild(); first != root->FindChild("added")) {
      ASSERT_EQ(edit->RemoveChild(first), 0);
    }
    edit->Release();
    std::string expected = Describe(root);

    std::string saved = dir.File("saved.xml");
    ASSERT_EQ(maker->SaveToFile(root, saved.c_str()), CFGSVR_SAVED);
    RCfgObj* fromFile = maker->LoadFromFile(saved.c_str(), "");
    ASSERT_NE(fromFile, nullptr);
    // The file layout turns a text's LF into CR LF, which XML reads back as LF.
    EXPECT_EQ(Describe(fromFile), expected);
    fromFile->Release();

    char* text = nullptr;
    int32_t length = 0;
    ASSERT_EQ(maker->SaveToBuffer(root, &text, &length), CFGSVR_SAVED);
    RCfgObj* fromBuffer = maker->LoadFromBuffer(text, length, "");
    maker->FreeBuffer(text);
    ASSERT_NE(fromBuffer, nullptr);
    EXPECT_EQ(Describe(fromBuffer), expected);
    fromBuffer->Release();
    root->Release();
  }
}

TEST(EndToEnd, GbkAndUtf8ExamplesGiveTheSameTree) {
  CfgObjMaker* maker = Module::Maker();
  RCfgObj* gbk = maker->LoadFromFile((kExamples + "/app.xml").c_str(), "");
  RCfgObj* utf8 = maker->LoadFromFile((kExamples + "/app-utf8.xml").c_str(), "");
  ASSERT_NE(gbk, nullptr);
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(Describe(gbk), Describe(utf8));
  // "订单中心" in GBK.
  EXPECT_STREQ(gbk->GetAttrValue("name"), "\xB6\xA9\xB5\xA5\xD6\xD0\xD0\xC4");
  gbk->Release();
  utf8->Release();
}

}  // namespace
}  // namespace nodus::test
