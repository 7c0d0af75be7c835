// cfgtool and the sample component, run as a user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace nodus::test {
namespace {

// The build passes both paths in as macros, so the tests run the built tool whatever directory
// they start from. kExamples ends in a slash, so a file name is appended as it stands: kExamples +
// "app.xml".
const std::string kTool = NODUS_CFGTOOL_PATH;
const std::string kExamples = std::string(NODUS_SOURCE_DIR) + "/examples/";

// "订单中心" and "欢迎使用订单中心" as the terminal shows them.
const std::string kAppName = "\xE8\xAE\xA2\xE5\x8D\x95\xE4\xB8\xAD\xE5\xBF\x83";
// Built from kAppName, so it has to stay below it: strings at namespace scope in one file are
// initialised from top to bottom, and moved above it this would append a string not yet
// constructed.
const std::string kWelcome = "\xE6\xAC\xA2\xE8\xBF\x8E\xE4\xBD\xBF\xE7\x94\xA8" + kAppName;

// Runs the tool with each element of args passed as one argument, so spaces, tabs and empty
// strings need no quoting. Entries of env have the form NAME=value. Tests that need a redirection
// or a pipe go through /bin/sh instead, and those that feed stdin use RunWithInput.
RunResult Tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return nodus::test::Run(kTool, args, env);
}

// Plain substring search. An empty part is found in any text, so a caller that wants to prove
// something was printed must pass a part that is not empty.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Cfgtool, Info) {
  RunResult r = Tool({"info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "com.corvane.nodus.config")) << r.out;
  EXPECT_TRUE(Has(r.out, "20070704")) << r.out;
  // The option stands before the command here. A module that cannot be loaded is a failure at run
  // time, status 1, and not a usage error, which has status 2.
  RunResult missing = Tool({"--module", "/nonexistent/libcfgsvr.so", "info"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Has(missing.err, "cannot load")) << missing.err;
}

TEST(Cfgtool, HelpAndUsageErrors) {
  // A new command has to be added to this list by hand to have its help checked.
  for (const char* command :
       {"info", "show", "get", "list", "convert", "check", "set", "unset", "add", "rm"}) {
    SCOPED_TRACE(command);
    RunResult r = Tool({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r.out, std::string("usage: cfgtool ") + command)) << r.out;
  }
  // Each of these must be turned down on the command line alone. The files named, such as a.xml,
  // need not exist: a missing file would give status 1, so the expected 2 also shows that the
  // arguments are judged before a file is opened.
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
      {"bogus", "--help"},
      {"list"},
      {"unset", "a.xml", "p"},
      {"add", "a.xml", "p"},
      {"rm", "a.xml"},
      {"convert", "a.ini", "b.xml", "--ini-encoding", "latin1"},
  };
  // The arguments are joined only to label a failure. The first row is empty and so gets an empty
  // label; it stands for cfgtool called with no command at all.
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
  // Two files under two locales make four runs, all held to the same expected bytes. A result that
  // depended on the document's encoding or on the locale would differ in at least one of them.
  for (const char* file : {"app.xml", "app-utf8.xml"}) {
    for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
      SCOPED_TRACE(std::string(file) + " " + locale);
      RunResult r = Tool({"show", kExamples + file}, {locale});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(Has(r.out, "<app name=\"" + kAppName + "\" version=\"3.2\">")) << r.out;
      // The four leading spaces are part of the check: welcome lies in ui, which lies in app, and
      // show indents by two spaces a level.
      EXPECT_TRUE(Has(r.out, "    <welcome>" + kWelcome + "</welcome>")) << r.out;
      // The parser turns the entity into a bare ampersand, so finding it here shows that show
      // escapes the character again on output.
      EXPECT_TRUE(Has(r.out, "&amp;")) << r.out;
    }
  }
  // With a path, the output begins at the node asked for, with no declaration or enclosing element
  // before it. Asking substr for more characters than there are is harmless from position 0, so an
  // empty output fails the comparison and throws nothing.
  RunResult part = Tool({"show", kExamples + "app.xml", "/app/db"});
  EXPECT_EQ(part.status, 0);
  EXPECT_EQ(part.out.substr(0, 4), "<db ");
  // An INI section is shown as an element, its keys as attributes, so the same four characters are
  // expected as from the XML file.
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
  // Without an attribute name get prints the node's text, as for db/timeout; with one it prints
  // that attribute. Under --root the path starts from the root given, so timeout with --root
  // /app/db reaches the same node as db/timeout without it. The failing rows put a piece of the
  // expected message in the field that otherwise holds stdout.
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
      {{kExamples + "notes.txt", "db"}, 1, "No such file"},
      {{app, "db", "--root", "/app//db"}, 1, "invalid root path"},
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
      // The first newline must also be the last byte: for "x\n" find gives 1, and size less one is
      // 1. For an empty err both sides equal npos and this would hold, so it is the check above,
      // with its non-empty text, that demands a message.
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
  // rfind with position 0 can match only at the start, so comparing with 0 tests for a prefix. A
  // saved file declares GBK even though its source was UTF-8, and ends the declaration with CR LF.
  EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<app ", 0), 0u) << written;
  // The converted file reads back to the same tree.
  RunResult a = Tool({"show", kExamples + "app.xml"});
  // The left side shows app.xml and the right side the file converted from app-utf8.xml. Equal
  // output therefore also needs the two examples to hold the same tree, so an edit to one has to
  // be made in the other.
  RunResult b = Tool({"show", out});
  EXPECT_EQ(a.out, b.out);

  // The name of the target asks for INI. The refusal must come before the file is created, which
  // the last of these checks confirms.
  RunResult ini = Tool({"convert", kExamples + "reports.ini", dir.File("r.ini")});
  EXPECT_EQ(ini.status, 1);
  EXPECT_TRUE(Has(ini.err, "INI files are read, never written")) << ini.err;
  EXPECT_FALSE(FileExists(dir.File("r.ini")));

  // The buffer form differs from the saved file in its bytes: two spaces after "<?xml" and no line
  // break between the declaration and the first element.
  RunResult buffer = Tool({"convert", kExamples + "services.qcg", "--buffer"});
  EXPECT_EQ(buffer.status, 0);
  EXPECT_EQ(buffer.out.rfind("<?xml  version=\"1.0\" encoding=\"GBK\"?><services>", 0), 0u)
      << buffer.out;
}

// UTF-8 INI text reaches the XML as the same characters in the GBK it
// declares; --ini-encoding raw keeps the bytes.
TEST(Cfgtool, ConvertKeepsTheMeaningOfIniText) {
  TempDir dir;
  const std::string section = "\xE6\x95\xB0\xE6\x8D\xAE";  // 数据
  const std::string ini = dir.File("u.ini");
  ASSERT_TRUE(WriteFile(ini, "; c\n[" + section + "]\n" + kAppName + "=" + kWelcome + "\n"));
  // Named as given, the whole file's root is "u.ini", an XML name.
  RunResult r = nodus::test::Run(
      "/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" convert u.ini u.xml", kTool, dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // list prints paths relative to the root, so the root's own name does not disturb the
  // comparison. The next check fixes the exact text, since two outputs that were both empty or
  // wrong in the same way would still be equal.
  EXPECT_EQ(Tool({"list", dir.File("u.xml")}).out, Tool({"list", ini}).out);
  EXPECT_EQ(Tool({"list", ini}).out, section + "." + kAppName + "=" + kWelcome + "\n");
  // GBK bytes on disk, as declared.
  EXPECT_NE(ReadFile(dir.File("u.xml")).find("\xCA\xFD\xBE\xDD"), std::string::npos);

  // Kept raw, the UTF-8 bytes are no GBK the XML could declare: refused,
  // with what stopped it.
  RunResult raw = Tool({"convert", ini, "--buffer", "--ini-encoding", "raw", "--root", section});
  EXPECT_EQ(raw.status, 1);
  EXPECT_EQ(raw.out, "");
  EXPECT_EQ(raw.err, "cfgtool: not converted: element \"" + section + "\": attribute name \"" +
                         kAppName + "\" is not an XML name\n");

  const std::string emoji = dir.File("e.ini");
  ASSERT_TRUE(WriteFile(emoji, "; c\n[s]\n\nk=\xF0\x9F\x99\x82\n"));
  RunResult refused = Tool({"convert", emoji, dir.File("e.xml")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "cfgtool: " + emoji +
                             ":4: U+1F642 (\xF0\x9F\x99\x82) has no form in GBK, which the XML "
                             "declares; not converted (--ini-encoding raw keeps the bytes as they "
                             "are)\n");
  EXPECT_FALSE(FileExists(dir.File("e.xml")));
}

// Messages of the tool's own stay in the terminal's encoding after a load
// has switched the process to GBK: a Chinese UTF-8 terminal, with the
// locales made for the test where the system has their sources.
TEST(Cfgtool, OwnMessagesInTheTerminalsEncoding) {
  TempDir locales;
  std::string make = "localedef -i zh_CN -f UTF-8 " + locales.File("zh_CN.UTF-8") +
                     " >/dev/null 2>&1 && localedef -i zh_CN -f GBK " + locales.File("zh_CN.GBK") +
                     " >/dev/null 2>&1";
  // Both locales must be made, as && stops at the first failure. Where either cannot be, the test
  // is skipped and not failed, because that says something about the system and nothing about the
  // tool.
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef cannot make zh_CN locales here";
  // glibc's setlocale keeps a piece of the LOCPATH list it never frees;
  // the leak checker of sanitized builds is told so.
  const std::string suppressions = locales.File("lsan.supp");
  ASSERT_TRUE(WriteFile(suppressions, "leak:__argz_add_sep\n"));
  const std::vector<std::string> env = {
      "LOCPATH=" + locales.path(), "LC_ALL=zh_CN.UTF-8", "LANGUAGE=zh_CN",
      "LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions};
  // convert is used because it loads the document first and fails only on saving. The message is
  // thus produced after the load, which is when the process's locale could leak into it.
  RunResult missing = Tool({"convert", kExamples + "app.xml", "/nonexistent/x.xml"}, env);
  EXPECT_EQ(missing.status, 1);
  // "No such file or directory" in Chinese, as UTF-8.
  EXPECT_EQ(missing.err,
            "cfgtool: /nonexistent/x.xml not written: "
            "\xE6\xB2\xA1\xE6\x9C\x89\xE9\x82\xA3\xE4\xB8\xAA\xE6\x96\x87"
            "\xE4\xBB\xB6\xE6\x88\x96\xE7\x9B\xAE\xE5\xBD\x95\n");
  // The same environment on a successful run: the value printed, and not only the tool's messages,
  // must still be UTF-8.
  RunResult shown = Tool({"get", kExamples + "app.xml", "ui/welcome"}, env);
  EXPECT_EQ(shown.out, kWelcome + "\n");
}

// A tree that would not read back is not written: convert names what
// stopped it and exits 1, and nothing is left behind.
TEST(Cfgtool, ConvertNamesWhatStopsASave) {
  TempDir dir;
  std::string ini = dir.File("odd.ini");
  // The literal is split after \x01 because a hex escape takes all the hex digits that follow, and
  // b is one. Unsplit, it would be read as \x01b, a single byte, and the value would lose its last
  // character.
  ASSERT_TRUE(WriteFile(ini, "[Desktop Entry]\nName[de]=x\n[keys]\nlog level=3\n[ctl]\nk=a\x01"
                             "b\n[gbk]\nv=\xFF\n[db]\nport=5432\n"));
  struct Case {
    std::string in;
    std::string root;
    std::string message;
  };
  // Offsets count bytes of the value from 0: in a, 0x01, b the control byte is at 1, and 0xFF
  // alone is at 0. Under /Desktop Entry the key Name[de] is no XML name either, but the message
  // expected is the one for the element, so an element's name is checked before its attributes.
  const Case cases[] = {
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
    // The output was to go into this same directory, so finding odd.ini alone shows that neither
    // the target nor a temporary file remains. It also keeps the rows independent, as each starts
    // without an output file.
    EXPECT_EQ(ListDir(dir.path()), "odd.ini");
  }
  // A whole INI file's root is named after the file, whatever the path.
  RunResult whole = Tool({"convert", kExamples + "reports.ini", out});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(Has(ReadFile(out), "\r\n<reports>\r\n")) << ReadFile(out);
  // Writes over the file the conversion above left, so replacing an existing target is covered
  // too. check then reads the new file back.
  RunResult db = Tool({"convert", kExamples + "reports.ini", out, "--root", "/db"});
  EXPECT_EQ(db.status, 0) << db.err;
  RunResult check = Tool({"check", out});
  EXPECT_EQ(check.status, 0) << check.out;
  // With --buffer there is no target to name, so the message says "not converted" where the file
  // form says "not written". stdout must stay empty, so that a script does not take part of a
  // document for the whole.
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

  // One bad file makes the whole run fail, but the good one still gets its verdict. Verdicts go to
  // stdout and the parser's errors to stderr.
  RunResult bad = Tool({"check", kExamples + "app.xml", broken});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, kExamples + "app.xml: ok\n" + broken + ": FAILED: not well-formed XML\n");
  EXPECT_EQ(bad.err, broken + ":4:5: Opening and ending tag mismatch: b line 3 and a\n");
}

// Output that does not get out is a failure, whatever was asked: a script
// must not take a lost value for a given one.
TEST(Cfgtool, FailsWhenItsOutputIsLost) {
  const std::string app = kExamples + "app.xml";
  const std::vector<std::string> commands[] = {
      {"get", app, "db", "port"}, {"show", app, "--json"},      {"list", app},
      {"check", app, app},        {"convert", app, "--buffer"}, {"info"},
  };
  // /dev/full accepts the open and fails the write, which buffered output may notice only when it
  // is flushed. ">&-" starts the tool with stdout closed. Six commands under both make twelve
  // runs.
  for (const char* redirect : {"> /dev/full", ">&-"}) {
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0] + " " + redirect);
      // After -c and the script, sh takes the next argument as $0 and the rest as $@. The tool is
      // therefore $0, and the command's arguments, added below, reach it unchanged. exec puts the
      // tool in the shell's place, so the status is the tool's own.
      std::vector<std::string> args = {"-c", std::string("exec \"$0\" \"$@\" ") + redirect, kTool};
      args.insert(args.end(), command.begin(), command.end());
      // The call is qualified because inside a test body a plain Run would find the member
      // function of ::testing::Test first.
      RunResult r = nodus::test::Run("/bin/sh", args);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Has(r.err, "cfgtool: cannot write the output")) << r.err;
    }
  }
  // A failure stays the failure it was.
  RunResult missing = nodus::test::Run(
      "/bin/sh", {"-c", "exec \"$0\" \"$@\" > /dev/full", kTool, "get", app, "db", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Has(missing.err, "no attribute nope")) << missing.err;
}

// A pipe named like a file the module reads itself is read once, whole: a
// second open would wait for a writer that has gone.
TEST(Cfgtool, ReadsAPipeOnce) {
  struct Case {
    const char* pipe;
    std::string source;
    std::vector<std::string> args;  // after the command, "{p}" for the pipe
    std::string out;
  };
  // The pipes carry the names of ordinary files, so the choice of format by extension applies to
  // them as well. In the last row the space in "general.threads= 4" belongs to the value: list
  // prints INI values with their leading blanks.
  const Case cases[] = {
      {"app.xml", kExamples + "app.xml", {"get", "{p}", "db", "port"}, "5432\n"},
      {"app.xml", kExamples + "app.xml", {"check", "{p}"}, "{p}: ok\n"},
      {"reports.ini", kExamples + "reports.ini", {"get", "{p}", "db", "port"}, "5432\n"},
      {"reports.ini",
       kExamples + "reports.ini",
       {"list", "{p}"},
       "general.name=reports\ngeneral.threads= 4\n..."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string pipe = dir.File(c.pipe);
    SCOPED_TRACE(c.args[0] + " " + c.pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // The shell writes the source into the pipe; a tool that waited on a
    // second open would be stopped after a while.
    std::vector<std::string> args = {"-c",
                                     "cat \"$1\" > \"$2\" & shift 2; exec timeout 20 \"$0\" \"$@\"",
                                     kTool, c.source, pipe};
    // The script uses up the source and the pipe as $1 and $2 and drops them with shift 2, so what
    // is added here becomes the tool's whole command line.
    for (const std::string& a : c.args) args.push_back(a == "{p}" ? pipe : a);
    RunResult r = nodus::test::Run("/bin/sh", args);
    // A tool left waiting is ended by timeout, which then exits with 124, so a hang shows up here
    // as a wrong status and does not stall the test run.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = c.out;
    if (out.rfind("{p}", 0) == 0) out.replace(0, 3, pipe);
    if (out.size() > 3 && out.compare(out.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(r.out.substr(0, out.size() - 3), out.substr(0, out.size() - 3));
    } else {
      EXPECT_EQ(r.out, out);
    }
  }
}

// The tool's behaviour as a table: command line, stdin, expected stdout,
// stderr and exit status. "{d}" in any field stands for the fixture
// directory and "{ex}" for the examples; an expectation ending in "..." is
// matched as a prefix.
struct ToolCase {
  const char* what;
  std::vector<std::string> args;
  std::string input;  // stdin; "" for none
  std::string out;
  std::string err;
  int status;
  bool merged = false;  // stderr into stdout, to see their order
};

// Runs rows of ToolCase against one directory of small input files, made once for the suite and
// shared by its tests. The rows only read from it or fail before writing, and a new row has to
// keep to that, or later rows would depend on the order of the tests. Edits that succeed belong in
// CfgtoolEdit, where each row has its own directory.
class CfgtoolTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // Two entries hold NUL bytes and so give their length. Built from the pointer alone, elf.ini
    // would stop after 7 bytes and blob.xml would be empty. The lengths must follow the contents:
    // 4 bytes of 0x7F and ELF, 3 control bytes, 3 NULs, a newline and the 4 bytes of "k=v\n" make
    // 15. ELF is split from \x7f because E is a hex digit.
    const std::pair<const char*, std::string> files[] = {
        {"dtd.xml",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE app [\n<!ELEMENT app ANY>\n<!ENTITY who \"me\">\n]>\n"
         "<?pi x?>\n<app><db port=\"5432\" by=\"&who;\"/></app>\n"},
        {"bad1.xml", "<a>\n  <b>\n</a>\n"},
        {"bad2.xml", "<a x=\"1\" x=\"2\"/>\n"},
        {"bad3.xml", "<a>\n<!-- one\ntwo -- three -->\n</a>\n"},
        {"good.xml", "<a/>\n"},
        {"elf.ini", std::string("\x7f"
                                "ELF\x02\x01\x01\0\0\0\nk=v\n",
                                15)},
        {"blob.xml", std::string("\0\x01<a/>", 6)},
        {"empty.xml", ""},
        {"APP.XML", ReadFile(kExamples + "app.xml")},
        {"fonts.conf",
         "<?xml version=\"1.0\"?>\n<fontconfig><dir>/usr/share/fonts</dir></fontconfig>\n"},
        {"unit.service", "# a unit\n[Unit]\nDescription=Demo\n[Service]\nExecStart=/bin/true\n"},
        {"notes.txt", "just some words\n"},
        {"git.config", "[core]\n\tbare = false\n[branch \"feature/x\"]\n\tremote = origin\n"},
        {"comments.conf", "# all commented out\n\n; KEY=value\n"},
        {"twins.xml", "<r><s n=\"1\"/><s n=\"2\"><t>x</t></s></r>"},
        {"esc.xml", "<r a=\"x&#9;y&#13;z&#10;w\\\"><t>one&#13;&#10;two&#9;three\\</t></r>"},
        {"utf8.ini", "[\xE6\x95\xB0\xE6\x8D\xAE]\n\xE5\x90\x8D=\xE5\x80\xBC\n"},
    };
    for (const auto& [name, bytes] : files) ASSERT_TRUE(WriteFile(dir_->File(name), bytes));
    // A directory with an XML file's name, so that the tool finds out what it is only by trying to
    // read it.
    ASSERT_EQ(mkdir(dir_->File("dir.xml").c_str(), 0700), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Fills in the paths known only at run time. The slash at the end of kExamples is dropped, so
  // rows write "{ex}/app.xml" in the same way as "{d}/dtd.xml". The text is taken by value, so the
  // rows of a table stay as written.
  static std::string Expand(std::string text) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{d}", dir_->path()},
                              {"{ex}", kExamples.substr(0, kExamples.size() - 1)}}) {
      // The search starts again from the beginning after each replacement, which handles repeated
      // keys. It ends only because neither path contains its own key.
      for (std::string::size_type at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  }

  // Compares a stream with its expectation. For "abc..." the first three characters must be abc;
  // an expectation of "..." alone accepts any output. Output shorter than the prefix fails, since
  // its substring is shorter too.
  static void ExpectText(const std::string& actual, const std::string& wanted, const char* what) {
    const std::string ellipsis = "...";
    if (wanted.size() >= 3 && wanted.compare(wanted.size() - 3, 3, ellipsis) == 0) {
      EXPECT_EQ(actual.substr(0, wanted.size() - 3), wanted.substr(0, wanted.size() - 3)) << what;
    } else {
      EXPECT_EQ(actual, wanted) << what;
    }
  }

  // Takes each row through expansion, the run and three comparisons. The checks are EXPECTs, so
  // one wrong row does not hide those after it, and the trace names the row by its what field.
  static void RunTable(const std::vector<ToolCase>& cases) {
    for (const ToolCase& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> args;
      for (const std::string& a : c.args) args.push_back(Expand(a));
      RunResult r;
      if (c.merged) {
        // Sends both streams into stdout, so that r.out holds them in the order they were written.
        // Such a row must leave err empty and cannot feed stdin, as its input field is not used on
        // this path.
        args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", kTool});
        r = nodus::test::Run("/bin/sh", args);
      } else {
        r = RunWithInput(kTool, args, Expand(c.input));
      }
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      ExpectText(r.out, Expand(c.out), "stdout");
      ExpectText(r.err, Expand(c.err), "stderr");
    }
  }

  // Static because googletest makes a new fixture object for each test, while the directory has to
  // last for the whole suite.
  static TempDir* dir_;
};

TempDir* CfgtoolTable::dir_ = nullptr;

// stdout holds only what was asked for; the module's printing goes to stderr.
TEST_F(CfgtoolTable, CleanStdoutAndErrorsInFileOrder) {
  // The columns can be counted in the fixtures. In bad2.xml the second x="2" fills columns 10 to
  // 14, so the error is at 1:15. In bad3.xml "two " takes four columns, so the double hyphen
  // starts at 3:5, and the line break inside the quoted comment comes out as a space: "one two".
  RunTable({
      {"port=$(cfgtool get FILE db port) with an internal DTD",
       {"get", "{d}/dtd.xml", "db", "port"},
       "",
       "5432\n",
       "",
       0},
      {"markers only with --verbose, on stderr",
       {"get", "{d}/dtd.xml", "db", "by", "--verbose"},
       "",
       "me\n",
       "elementdecl\n!internalEntityDecl\n!instruction\n",
       0},
      {"errors as FILE:LINE:COLUMN, each verdict after its errors",
       {"check", "{d}/bad1.xml", "{d}/good.xml", "{d}/bad2.xml"},
       "",
       "{d}/bad1.xml:3:5: Opening and ending tag mismatch: b line 2 and a\n"
       "{d}/bad1.xml: FAILED: not well-formed XML\n"
       "{d}/good.xml: ok\n"
       "{d}/bad2.xml:1:15: Attribute x redefined\n"
       "{d}/bad2.xml: FAILED: not well-formed XML\n",
       "",
       1,
       true},
      {"a message that quotes the document over lines stays one line",
       {"check", "{d}/bad3.xml"},
       "",
       "{d}/bad3.xml: FAILED: not well-formed XML\n",
       "{d}/bad3.xml:3:5: Double hyphen within comment: <!-- one two\n",
       1},
      {"check --quiet answers by exit status alone",
       {"check", "--quiet", "{d}/good.xml", "{d}/bad1.xml"},
       "",
       "",
       "",
       1},
      {"check --quiet, all good", {"check", "{d}/good.xml", "--quiet"}, "", "", "", 0},
      {"a save's message after a GBK load",
       {"convert", "{ex}/app.xml", "{d}/none/x.xml"},
       "",
       "",
       "cfgtool: {d}/none/x.xml not written: No such file or directory\n",
       1},
  });
}

TEST_F(CfgtoolTable, TrueReasons) {
  // Each row fixes the reason given, not just the failure. comments.conf appears twice: judged by
  // content it is refused, since comments alone do not settle the format, while with --format ini
  // it is a valid file with nothing to list, status 0.
  RunTable({
      {"a directory",
       {"get", "{d}/dir.xml", "a"},
       "",
       "",
       "cfgtool: {d}/dir.xml: Is a directory\n",
       1},
      {"binary data named .ini",
       {"check", "{d}/elf.ini"},
       "",
       "{d}/elf.ini: FAILED: not INI (binary data)\n",
       "",
       1},
      {"binary data named .xml",
       {"check", "{d}/blob.xml"},
       "",
       "{d}/blob.xml: FAILED: not XML (binary data)\n",
       "{d}/blob.xml:1:1: Document is empty\n",
       1},
      {"binary data by content",
       {"show", "/proc/self/exe"},
       "",
       "",
       "cfgtool: /proc/self/exe: not XML or INI (binary data)\n",
       1},
      {"an empty file",
       {"get", "{d}/empty.xml", "a"},
       "",
       "",
       "cfgtool: {d}/empty.xml: empty file\n",
       1},
      {"no such file",
       {"get", "{d}/missing.xml", "a"},
       "",
       "",
       "cfgtool: {d}/missing.xml: No such file or directory\n",
       1},
      {"neither by content",
       {"get", "{d}/notes.txt", "a"},
       "",
       "",
       "cfgtool: {d}/notes.txt: neither XML nor INI by its content: no \"<\" first, and the "
       "first line that counts is no [section] or key=value (--format says which)\n",
       1},
      {"only comments",
       {"get", "{d}/comments.conf", "a"},
       "",
       "",
       "cfgtool: {d}/comments.conf: only comments and blank lines (--format ini reads it as INI)\n",
       1},
      {"only comments, read as INI",
       {"list", "--format", "ini", "{d}/comments.conf"},
       "",
       "",
       "",
       0},
  });
}

TEST_F(CfgtoolTable, AnyNameAndStdin) {
  // The document is read into memory to be fed through stdin, where no file name hints at the
  // format, so the content has to decide. In the last row "<a>" fills three columns, hence the
  // error at 1:4.
  const std::string app = ReadFile(kExamples + "app.xml");
  RunTable({
      {"an upper-case extension", {"get", "{d}/APP.XML", "db", "port"}, "", "5432\n", "", 0},
      {"XML by content", {"get", "{d}/fonts.conf", "dir"}, "", "/usr/share/fonts\n", "", 0},
      {"INI by content",
       {"get", "{d}/unit.service", "Service", "ExecStart"},
       "",
       "/bin/true\n",
       "",
       0},
      {"an INI root is named after the file",
       {"show", "{d}/unit.service", "Unit"},
       "",
       "<Unit Description=\"Demo\"/>\n",
       "",
       0},
      {"--format ini whatever the name",
       {"get", "--format", "ini", "{d}/notes.txt", "x"},
       "",
       "",
       "cfgtool: {d}/notes.txt: no node at x\n",
       1},
      {"--format xml whatever the name",
       {"check", "{d}/unit.service", "--format", "xml"},
       "",
       "{d}/unit.service: FAILED: not well-formed XML\n",
       "{d}/unit.service:1:1: Document is empty\n",
       1},
      {"XML on stdin", {"get", "-", "db", "port"}, app, "5432\n", "", 0},
      {"INI on stdin", {"get", "-", "db", "port"}, "[db]\nport=7\n", "7\n", "", 0},
      {"/dev/stdin", {"get", "/dev/stdin", "ui/welcome"}, app, kWelcome + "\n", "", 0},
      {"errors from stdin",
       {"check", "-"},
       "<a>\n",
       "<stdin>: FAILED: not well-formed XML\n",
       "<stdin>:1:4: Premature end of data: 1 element not closed\n",
       1},
  });
}

TEST_F(CfgtoolTable, OnePathSyntax) {
  // [N] counts from 1 among siblings of the same name, and a name without it means the first. The
  // root's own name may lead the path or be left out: r/s[2]/t and s[2]/t reach the same node. In
  // git.config the tab before remote is part of the key and the space before origin part of the
  // value, so both must be given and expected exactly.
  RunTable({
      {"relative", {"get", "{ex}/app.xml", "db/pool", "max"}, "", "32\n", "", 0},
      {"a leading slash", {"get", "{ex}/app.xml", "/db/pool", "max"}, "", "32\n", "", 0},
      {"from the document element, as show and --root",
       {"get", "{ex}/app.xml", "/app/db", "port"},
       "",
       "5432\n",
       "",
       0},
      {"the second of two siblings", {"get", "{d}/twins.xml", "s[2]", "n"}, "", "2\n", "", 0},
      {"below it", {"get", "{d}/twins.xml", "r/s[2]/t"}, "", "x\n", "", 0},
      {"no third",
       {"get", "{d}/twins.xml", "s[3]", "n"},
       "",
       "",
       "cfgtool: {d}/twins.xml: no node at s[3]\n",
       1},
      {"[N] in --root",
       {"show", "{d}/twins.xml", "--root", "r/s[2]"},
       "",
       "<s n=\"2\">\n  <t>x</t>\n</s>\n",
       "",
       0},
      {"--root without its slash",
       {"get", "{ex}/app.xml", "timeout", "unit", "--root", "app/db"},
       "",
       "s\n",
       "",
       0},
      {"show's PATH",
       {"show", "{ex}/app.xml", "db/pool"},
       "",
       "<pool min=\"4\" max=\"32\"/>\n",
       "",
       0},
      {"an INI section by [N]",
       {"get", "{ex}/reports.ini", "--root", "db[1]", "", "port"},
       "",
       "5432\n",
       "",
       0},
      {"an INI section is one step, slashes and all",
       {"get", "{d}/git.config", "branch \"feature/x\"", "\tremote"},
       "",
       " origin\n",
       "",
       0},
      {"and so in --root",
       {"list", "{d}/git.config", "--root", "/branch \"feature/x\""},
       "",
       ".\\tremote= origin\n",
       "",
       0},
  });
}

TEST_F(CfgtoolTable, ListShowAndJson) {
  // Most rows render the same two files in different forms, so they are best changed together.
  // twins.xml gives s[1] and s[2] in list, but t has no namesake and gets no number. For esc.xml,
  // list and JSON use backslash escapes; show writes TAB, CR and LF in an attribute as character
  // references, but in text only CR.
  RunTable({
      {"list: [N] where siblings share a name",
       {"list", "{d}/twins.xml"},
       "",
       "s[1].n=1\ns[2].n=2\ns[2]/t.#text=x\n",
       "",
       0},
      {"list below a PATH", {"list", "{d}/twins.xml", "s[2]"}, "", ".n=2\nt.#text=x\n", "", 0},
      {"list escapes",
       {"list", "{d}/esc.xml"},
       "",
       ".a=x\\ty\\rz\\nw\\\\\nt.#text=one\\r\\ntwo\\tthree\\\\\n",
       "",
       0},
      {"list of INI",
       {"list", "{d}/utf8.ini"},
       "",
       "\xE6\x95\xB0\xE6\x8D\xAE.\xE5\x90\x8D=\xE5\x80\xBC\n",
       "",
       0},
      {"show escapes TAB and CR as the compact form does",
       {"show", "{d}/esc.xml"},
       "",
       "<r a=\"x&#9;y&#13;z&#10;w\\\">\n  <t>one&#13;\ntwo\tthree\\</t>\n</r>\n",
       "",
       0},
      {"show --json",
       {"show", "{d}/twins.xml", "--json"},
       "",
       "{\"name\":\"r\",\"attributes\":{},\"text\":null,\"children\":["
       "{\"name\":\"s\",\"attributes\":{\"n\":\"1\"},\"text\":null,\"children\":[]},"
       "{\"name\":\"s\",\"attributes\":{\"n\":\"2\"},\"text\":null,\"children\":["
       "{\"name\":\"t\",\"attributes\":{},\"text\":\"x\",\"children\":[]}]}]}\n",
       "",
       0},
      {"JSON strings escaped, GBK as UTF-8",
       {"show", "--json", "{d}/esc.xml", "t"},
       "",
       "{\"name\":\"t\",\"attributes\":{},\"text\":\"one\\r\\ntwo\\tthree\\\\\",\"children\":[]}\n",
       "",
       0},
      {"JSON of INI from stdin, control characters escaped",
       {"show", "--json", "-"},
       "[s]\nk=a\x01"
       "b\n",
       "{\"name\":\"stdin\",\"attributes\":{},\"text\":null,\"children\":[{\"name\":\"s\","
       "\"attributes\":{\"k\":\"a\\u0001b\"},\"text\":null,\"children\":[]}]}\n",
       "",
       0},
      {"JSON of a GBK document",
       {"show", "--json", "{ex}/app.xml", "ui/welcome"},
       "",
       "{\"name\":\"welcome\",\"attributes\":{},\"text\":\"" + kWelcome + "\",\"children\":[]}\n",
       "",
       0},
  });
}

TEST_F(CfgtoolTable, VersionAndUsageErrors) {
  // The general usage line, shared by the rows that exit with 2, each after one line with its own
  // reason. The version row ends in "..." because the build stamp differs between builds.
  const std::string usage = "usage: cfgtool COMMAND [ARGS] [OPTIONS] (cfgtool --help lists them)\n";
  RunTable({
      {"--version",
       {"--version"},
       "",
       "cfgtool (nodus-config) 1.0.0\nmodule: com.corvane.nodus.config version 20070704, built ...",
       "",
       0},
      {"an unknown command with --help",
       {"bogus", "--help"},
       "",
       "",
       "cfgtool: unknown command bogus\n" + usage,
       2},
      {"an option the command does not take",
       {"get", "{ex}/app.xml", "db", "--json"},
       "",
       "",
       "cfgtool: get takes no --json\n" + usage,
       2},
      {"an unknown format",
       {"show", "--format", "json", "{ex}/app.xml"},
       "",
       "",
       "cfgtool: --format takes xml or ini\n" + usage,
       2},
      {"set without its value",
       {"set", "{d}/twins.xml", "s"},
       "",
       "",
       "cfgtool: set takes FILE PATH ATTR VALUE, or FILE PATH --text VALUE\n" + usage,
       2},
      {"an edit of stdin",
       {"rm", "-", "s"},
       "",
       "",
       "cfgtool: rm edits a file, not stdin\n" + usage,
       2},
      {"--version with a command",
       {"show", "--version"},
       "",
       "",
       "cfgtool: --version stands alone\n" + usage,
       2},
      {"options anywhere",
       {"show", "{d}/twins.xml", "--json", "--root", "r/s[1]"},
       "",
       "{\"name\":\"s\",\"attributes\":{\"n\":\"1\"},\"text\":null,\"children\":[]}\n",
       "",
       0},
  });
}

// set, unset, add and rm on a fresh copy of a file each, the result read back.
TEST(CfgtoolEdit, ChangesAndRefusals) {
  struct Case {
    const char* what;
    const char* name;
    std::string content;
    std::vector<std::string> args;  // "{f}" is the file
    int status;
    std::string err;
    std::string after;  // `show` of the file afterwards
  };
  const std::string twins = "<r><s n=\"1\"/><s n=\"2\"/></r>\n";
  const std::string shown = "<r>\n  <s n=\"1\"/>\n  <s n=\"2\"/>\n</r>\n";
  // Where an edit is refused, after is what show prints for the untouched file. show leaves out
  // comments, the DOCTYPE and prefixes, so c.xml appears as the plain twins and p:s as s. What
  // those files still hold is proved by the byte comparison in the loop, not by this field.
  const Case cases[] = {
      {"set an attribute",
       "a.xml",
       twins,
       {"set", "{f}", "s[2]", "n", "5"},
       0,
       "",
       "<r>\n  <s n=\"1\"/>\n  <s n=\"5\"/>\n</r>\n"},
      {"set a new attribute, in UTF-8",
       "a.xml",
       twins,
       {"set", "{f}", "s", "k", kAppName},
       0,
       "",
       "<r>\n  <s n=\"1\" k=\"" + kAppName + "\"/>\n  <s n=\"2\"/>\n</r>\n"},
      {"a value that looks like an option",
       "a.xml",
       twins,
       {"set", "{f}", "s", "n", "-5"},
       0,
       "",
       "<r>\n  <s n=\"-5\"/>\n  <s n=\"2\"/>\n</r>\n"},
      {"set a text",
       "a.xml",
       twins,
       {"set", "{f}", "/r/s[1]", "--text", "hi"},
       0,
       "",
       "<r>\n  <s n=\"1\">hi</s>\n  <s n=\"2\"/>\n</r>\n"},
      {"unset",
       "a.xml",
       twins,
       {"unset", "{f}", "s[2]", "n"},
       0,
       "",
       "<r>\n  <s n=\"1\"/>\n  <s/>\n</r>\n"},
      {"unset what is not there",
       "a.xml",
       twins,
       {"unset", "{f}", "s", "k"},
       1,
       "cfgtool: {f}: s has no attribute k\n",
       shown},
      {"add",
       "a.xml",
       twins,
       {"add", "{f}", "", "u"},
       0,
       "",
       "<r>\n  <s n=\"1\"/>\n  <s n=\"2\"/>\n  <u/>\n</r>\n"},
      {"rm", "a.xml", twins, {"rm", "{f}", "s[1]"}, 0, "", "<r>\n  <s n=\"2\"/>\n</r>\n"},
      {"rm the document element",
       "a.xml",
       twins,
       {"rm", "{f}", ""},
       1,
       "cfgtool: {f}: not changed: the document element cannot be removed\n",
       shown},
      {"no such node",
       "a.xml",
       twins,
       {"set", "{f}", "x", "n", "1"},
       1,
       "cfgtool: {f}: no node at x\n",
       shown},
      {"any name, through a link",
       "a.conf",
       twins,
       {"set", "{f}", "s[1]", "n", "0"},
       0,
       "",
       "<r>\n  <s n=\"0\"/>\n  <s n=\"2\"/>\n</r>\n"},
      {"comments and a DOCTYPE refused",
       "c.xml",
       "<!DOCTYPE r>\n<!-- c -->\n" + twins,
       {"set", "{f}", "s", "n", "0"},
       1,
       "cfgtool: {f}: not changed: it holds a DOCTYPE and comments, which saving would drop "
       "(--force saves all the same)\n",
       shown},
      {"prefixes and instructions refused",
       "p.xml",
       "<?xml version=\"1.0\"?><?pi?><r xmlns:p=\"u\"><p:s n=\"1\"/></r>",
       {"add", "{f}", "", "u"},
       1,
       "cfgtool: {f}: not changed: it holds processing instructions and namespace prefixes, "
       "which saving would drop (--force saves all the same)\n",
       "<r>\n  <s n=\"1\"/>\n</r>\n"},
      {"--force saves all the same",
       "c.xml",
       "<!-- c -->\n" + twins,
       {"set", "--force", "{f}", "s", "n", "0"},
       0,
       "cfgtool: {f}: saved with --force, without comments\n",
       "<r>\n  <s n=\"0\"/>\n  <s n=\"2\"/>\n</r>\n"},
      {"INI edited by its lines",
       "a.ini",
       "[s]\nn=1\n",
       {"set", "{f}", "s", "n", "2"},
       0,
       "",
       "<s n=\"2\"/>\n"},
      {"a character GBK lacks",
       "a.xml",
       twins,
       {"set", "{f}", "s", "n", "\xF0\x9F\x99\x82"},
       1,
       "cfgtool: {f}: not changed: U+1F642 (\xF0\x9F\x99\x82) has no form in GBK\n",
       shown},
  };
  // Every row gets a directory and a file of its own, so no edit is seen by another row and the
  // directory listing at the end can be exact.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.File(c.name);
    ASSERT_TRUE(WriteFile(file, c.content));
    auto expand = [&](std::string text) {
      for (std::string::size_type at; (at = text.find("{f}")) != std::string::npos;)
        text.replace(at, 3, file);
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, expand(c.err));
    // Edits are silent on stdout whether they succeed or not; refusals and the note of --force go
    // to stderr.
    EXPECT_EQ(r.out, "");
    std::vector<std::string> show = {"show", file};
    // Shown whole, an INI file would have a root element named after the file around the section.
    // Asking for s gives just the element that the row expects.
    if (std::string(c.name) == "a.ini") show.push_back("s");
    EXPECT_EQ(Tool(show).out, c.after);
    if (c.status != 0) {
      EXPECT_EQ(ReadFile(file), c.content) << "a refused edit leaves the file as it was";
    } else {
      struct stat info;
      // lstat does not follow a symbolic link, so this checks that the entry itself is a regular
      // file after the save.
      ASSERT_EQ(lstat(file.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(ListDir(dir.path()), c.name) << "nothing left beside it";
    }
  }
}

TEST(SampleComponent, LoadsEditsAndSaves) {
  TempDir dir;
  RunResult r =
      nodus::test::Run(NODUS_SAMPLE_COMPONENT_PATH, {NODUS_MODULE_PATH, kExamples, dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "db host db1.internal port 5432")) << r.out;
  EXPECT_TRUE(Has(r.out, "timeout 30s")) << r.out;
  EXPECT_TRUE(Has(r.out, "<replica host=\"db3.internal\"/>")) << r.out;
  // The port was printed as 5432 when the example was read, so 6432 in the saved file shows that
  // the component's edit reached the disk.
  EXPECT_TRUE(Has(ReadFile(dir.File("db.xml")), "port=\"6432\"")) << ReadFile(dir.File("db.xml"));
}

}  // namespace
}  // namespace nodus::test
