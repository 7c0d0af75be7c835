// cfgtool and the sample component, run as a user runs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace nodus::test {
namespace {

const std::string kTool = NODUS_CFGTOOL_PATH;
const std::string kExamples = std::string(NODUS_SOURCE_DIR) + "/examples/";

// "订单中心" and "欢迎使用订单中心" as the terminal shows them.
const std::string kAppName = "\xE8\xAE\xA2\xE5\x8D\x95\xE4\xB8\xAD\xE5\xBF\x83";
const std::string kWelcome = "\xE6\xAC\xA2\xE8\xBF\x8E\xE4\xBD\xBF\xE7\x94\xA8" + kAppName;

RunResult Tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return nodus::test::Run(kTool, args, env);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Cfgtool, Info) {
  RunResult r = Tool({"info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "com.corvane.nodus.config")) << r.out;
  EXPECT_TRUE(Has(r.out, "20070704")) << r.out;
  RunResult missing = Tool({"--module", "/nonexistent/libcfgsvr.so", "info"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Has(missing.err, "cannot load")) << missing.err;
}

TEST(Cfgtool, HelpAndUsageErrors) {
  for (const char* command : {"info", "show", "get", "convert", "check"}) {
    SCOPED_TRACE(command);
    RunResult r = Tool({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r.out, std::string("usage: cfgtool ") + command)) << r.out;
  }
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"frobnicate"},
      {"show"},
      {"show", "a.xml", "/x", "extra"},
      {"get", "a.xml"},
      {"convert", "a.xml"},
      {"check"},
      {"show", "a.xml", "--root"},
      {"--bogus", "info"},
      {"info", "extra"},
  };
  for (const auto& args : wrong) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, "usage:")) << r.err;
  }
}

// Chinese text reaches the terminal as UTF-8 whether the document was GBK or
// UTF-8, in a UTF-8 locale and in the plain C locale.
TEST(Cfgtool, ShowPrintsChineseAsUtf8) {
  for (const char* file : {"app.xml", "app-utf8.xml"}) {
    for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
      SCOPED_TRACE(std::string(file) + " " + locale);
      RunResult r = Tool({"show", kExamples + file}, {locale});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(Has(r.out, "<app name=\"" + kAppName + "\" version=\"3.2\">")) << r.out;
      EXPECT_TRUE(Has(r.out, "    <welcome>" + kWelcome + "</welcome>")) << r.out;
      EXPECT_TRUE(Has(r.out, "&amp;")) << r.out;
    }
  }
  RunResult part = Tool({"show", kExamples + "app.xml", "/app/db"});
  EXPECT_EQ(part.status, 0);
  EXPECT_EQ(part.out.substr(0, 4), "<db ");
  RunResult ini = Tool({"show", kExamples + "reports.ini", "--root", "/db"});
  EXPECT_EQ(ini.status, 0);
  EXPECT_EQ(ini.out.substr(0, 4), "<db ");
}

TEST(Cfgtool, GetForScripts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // stdout on success, a piece of stderr on failure
  };
  const std::string app = kExamples + "app.xml";
  const std::string ini = kExamples + "reports.ini";
  const Case cases[] = {
      {{app, "db", "port"}, 0, "5432\n"},
      {{app, "db/timeout"}, 0, "30\n"},
      {{app, "ui/welcome"}, 0, kWelcome + "\n"},
      {{app, "db/pool", "max"}, 0, "32\n"},
      {{app, "timeout", "unit", "--root", "/app/db"}, 0, "s\n"},
      {{ini, "db", "port"}, 0, "5432\n"},
      {{app, "db", "nope"}, 1, "no attribute nope"},
      {{app, "nothing/here"}, 1, "no node at nothing/here"},
      {{kExamples + "missing.xml", "db"}, 1, "No such file"},
      {{kExamples + "notes.txt", "db"}, 1, "not an XML or INI file name"},
      {{app, "db", "--root", "app"}, 1, "invalid root path"},
      {{app, "db", "--root", "/app/none"}, 1, "nothing at root path /app/none"},
      {{ini, "db", "--root", "/none"}, 1, "no section [none]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"get"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_TRUE(Has(r.err, c.out)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
  }
}

TEST(Cfgtool, ConvertToFileAndBuffer) {
  TempDir dir;
  std::string out = dir.File("app.qcg");
  RunResult r = Tool({"convert", kExamples + "app-utf8.xml", out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string written = ReadFile(out);
  EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<app ", 0), 0u) << written;
  // The converted file reads back to the same tree.
  RunResult a = Tool({"show", kExamples + "app.xml"});
  RunResult b = Tool({"show", out});
  EXPECT_EQ(a.out, b.out);

  RunResult ini = Tool({"convert", kExamples + "reports.ini", dir.File("r.ini")});
  EXPECT_EQ(ini.status, 1);
  EXPECT_TRUE(Has(ini.err, "INI files are read, never written")) << ini.err;
  EXPECT_FALSE(FileExists(dir.File("r.ini")));

  RunResult buffer = Tool({"convert", kExamples + "services.qcg", "--buffer"});
  EXPECT_EQ(buffer.status, 0);
  EXPECT_EQ(buffer.out.rfind("<?xml  version=\"1.0\" encoding=\"GBK\"?><services>", 0), 0u)
      << buffer.out;
}

// A tree that would not read back is not written: convert names what
// stopped it and exits 1, and nothing is left behind.
TEST(Cfgtool, ConvertNamesWhatStopsASave) {
  TempDir dir;
  std::string ini = dir.File("odd.ini");
  ASSERT_TRUE(WriteFile(ini, "[Desktop Entry]\nName[de]=x\n[keys]\nlog level=3\n[ctl]\nk=a\x01"
                             "b\n[gbk]\nv=\xFF\n[db]\nport=5432\n"));
  struct Case {
    std::string in;
    std::string root;
    std::string message;
  };
  const Case cases[] = {
      {kExamples + "reports.ini", "",
       "element name \"" + kExamples + "reports.ini\" is not an XML name"},
      {ini, "/Desktop Entry", "element name \"Desktop Entry\" is not an XML name"},
      {ini, "/keys", "element \"keys\": attribute name \"log level\" is not an XML name"},
      {ini, "/ctl", "element \"ctl\": the value of \"k\" holds the byte 0x01 at offset 1, which "
                    "XML cannot carry"},
      {ini, "/gbk", "element \"gbk\": the value of \"v\" holds the byte 0xFF at offset 0, which is "
                    "not a GBK character"},
  };
  std::string out = dir.File("out.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    std::vector<std::string> args = {"convert", c.in, out};
    if (!c.root.empty()) args.insert(args.end(), {"--root", c.root});
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cfgtool: " + out + " not written: " + c.message + "\n");
    EXPECT_EQ(ListDir(dir.path()), "odd.ini");
  }
  RunResult db = Tool({"convert", kExamples + "reports.ini", out, "--root", "/db"});
  EXPECT_EQ(db.status, 0) << db.err;
  RunResult check = Tool({"check", out});
  EXPECT_EQ(check.status, 0) << check.out;
  RunResult buffer = Tool({"convert", ini, "--buffer", "--root", "/ctl"});
  EXPECT_EQ(buffer.status, 1);
  EXPECT_EQ(buffer.out, "");
  EXPECT_TRUE(Has(buffer.err, "not converted: element \"ctl\"")) << buffer.err;
}

TEST(Cfgtool, CheckReportsEachFile) {
  TempDir dir;
  std::string broken = dir.File("broken.xml");
  ASSERT_TRUE(WriteFile(broken, "<?xml version=\"1.0\"?>\n<a>\n  <b>\n</a>\n"));
  RunResult good =
      Tool({"check", kExamples + "app.xml", kExamples + "services.qcg", kExamples + "reports.ini"});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_TRUE(Has(good.out, "app.xml: ok")) << good.out;
  EXPECT_TRUE(Has(good.out, "reports.ini: ok")) << good.out;

  RunResult bad = Tool({"check", kExamples + "app.xml", broken});
  EXPECT_EQ(bad.status, 1);
  // The module's parse error, shown in the terminal's encoding.
  EXPECT_TRUE(Has(bad.out, "xml\xE6\x96\x87\xE4\xBB\xB6\xE8\xA7\xA3\xE6\x9E\x90")) << bad.out;
  EXPECT_TRUE(Has(bad.out, "broken.xml: FAILED: not well-formed XML")) << bad.out;
  EXPECT_TRUE(Has(bad.out, "app.xml: ok")) << bad.out;
}

TEST(SampleComponent, LoadsEditsAndSaves) {
  TempDir dir;
  RunResult r =
      nodus::test::Run(NODUS_SAMPLE_COMPONENT_PATH, {NODUS_MODULE_PATH, kExamples, dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "db host db1.internal port 5432")) << r.out;
  EXPECT_TRUE(Has(r.out, "timeout 30s")) << r.out;
  EXPECT_TRUE(Has(r.out, "<replica host=\"db3.internal\"/>")) << r.out;
  EXPECT_TRUE(Has(ReadFile(dir.File("db.xml")), "port=\"6432\"")) << ReadFile(dir.File("db.xml"));
}

}  // namespace
}  // namespace nodus::test
