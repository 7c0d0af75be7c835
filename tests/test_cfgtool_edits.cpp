// cfgtool's edits lose nothing but what they change, run one at a time on a
// file, and take time in proportion to it; inputs are bounded; JSON is
// strict UTF-8; a whole INI file converts and shows as XML. The built tool
// is run as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "nodus/cfg.hpp"
#include "support/files.h"
#include "support/process.h"

namespace nodus::test {
namespace {

const std::string kTool = NODUS_CFGTOOL_PATH;
const std::string kExamples = std::string(NODUS_SOURCE_DIR) + "/examples/";
const std::string kSanitize = NODUS_SANITIZE;

RunResult Tool(const std::vector<std::string>& args) { return Run(kTool, args); }

// A shell command line, for what needs a limit or a loop around cfgtool.
RunResult Shell(const std::string& script) { return Run("/bin/sh", {"-c", script}); }

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::string::size_type at = 0; (at = text.find(from, at)) != std::string::npos;) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string Encoded(const std::string& utf8, const char* encoding) {
  return ConvertText(utf8, "UTF-8", encoding).value_or("(not convertible)");
}

// "ß" and "😀": neither is in GBK, the code page XML trees are kept in.
const std::string kEszett = "\xC3\x9F";
const std::string kGrin = "\xF0\x9F\x98\x80";
// "订单" is.
const std::string kOrder = "\xE8\xAE\xA2\xE5\x8D\x95";

TEST(CfgtoolLossless, RefusesWhatTheSaveWouldLoseAndNamesAllOfIt) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> args;   // after "FILE"
    std::vector<std::string> named;  // each in the one-line refusal
  };
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const Case cases[] = {
      {"characters GBK lacks, with their line",
       utf8 + "<db port=\"1\"\n title=\"Stra" + kEszett + "e " + kGrin + "\"/>\n",
       {"set", "db", "port", "2"},
       {"characters GBK lacks: U+00DF (" + kEszett + ") on line 3 and U+1F600 (" + kGrin +
        ") on line 3"}},
      {"in UTF-16 with a byte-order mark",
       "\xFF\xFE" + Encoded("<r>\n<s t=\"" + kEszett + "\"/></r>", "UTF-16LE"),
       {"set", "s", "t", "x"},
       {"U+00DF (" + kEszett + ") on line 2"}},
      // The tree keeps "ß" in the locale's code page, and the save declares
      // GBK: the save would read back as another character.
      {"in Latin-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>\n\n<s t=\"\xDF\"/></r>",
       {"add", "", "u"},
       {"what a save would read back otherwise, first at r/s (its attributes)"}},
      {"a character reference",
       "<r><s t=\"&#xDF;\"/>\n<u>&#223;</u></r>",
       {"rm", "s"},
       {"U+00DF (" + kEszett + ") on line 1 and U+00DF (" + kEszett + ") on line 2"}},
      {"the count past the first few",
       utf8 + "<r t=\"" + kEszett + kEszett + kEszett + kEszett + kEszett + kEszett + kEszett +
           "\"/>",
       {"set", "", "k", "v"},
       {"on line 2 and 2 more"}},
      {"mixed content",
       "<a>x<b k=\"v\"/>y</a>",
       {"set", "b", "k", "w"},
       {"text beside child elements (mixed content) on line 1",
        "what a save would read back otherwise, first at a (its text)"}},
      {"white space as an element's only text",
       "<a>\n  <b> </b>\n  <c>\n  </c>\n</a>",
       {"set", "b", "k", "v"},
       {"white space as the only text of an element on lines 2 and 3"}},
      {"everything at once",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE r>\n<!-- c --><?pi x?>\n"
       "<r xmlns:p=\"u\">x<p:s n=\"" +
           kEszett + "\"/></r>",
       {"set", "s", "n", "1"},
       {"a DOCTYPE, comments, processing instructions, namespace prefixes, text beside child "
        "elements (mixed content) on line 3, characters GBK lacks: U+00DF (" +
        kEszett + ") on line 3 and what a save would read back otherwise"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.File("f.xml");
    ASSERT_TRUE(WriteFile(file, c.content));
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, file);
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(Has(r.err, "cfgtool: " + file + ": not changed: it holds ")) << r.err;
    EXPECT_TRUE(Has(r.err, "(--force saves all the same)")) << r.err;
    for (const std::string& named : c.named) EXPECT_TRUE(Has(r.err, named)) << r.err;
    EXPECT_EQ(ReadFile(file), c.content) << "a refused edit leaves the file as it was";
    EXPECT_EQ(ListDir(dir.path()), "f.xml");

    // With --force the edit is saved, and stderr still says what was lost.
    args.push_back("--force");
    RunResult forced = Tool(args);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(Has(forced.err, "cfgtool: " + file + ": saved with --force, without "))
        << forced.err;
    for (const std::string& named : c.named) {
      if (!Has(named, "read back")) {
        EXPECT_TRUE(Has(forced.err, named)) << forced.err;
      }
    }
  }
}

// What the module keeps is not reported: indentation between elements,
// characters inside comments (the comments are), GBK text, text beside
// nothing but itself.
TEST(CfgtoolLossless, KeepsQuietAboutWhatALoadKeeps) {
  struct Case {
    const char* what;
    std::string content;
    std::string err;  // "" when the edit is taken
  };
  const Case cases[] = {
      {"indentation", "<r>\n\t<s n=\"1\">\n    <t>text</t>\n  </s>\r\n</r>\n", ""},
      {"UTF-8 that GBK has",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r t=\"" + kOrder + "\"><s>" + kOrder +
           "</s></r>",
       ""},
      {"GBK", "<?xml version=\"1.0\" encoding=\"GBK\"?><r t=\"" + Encoded(kOrder, "GBK") + "\"/>",
       ""},
      {"text with spaces around it", "<r><s> x </s></r>", ""},
      {"a lacking character inside a comment", "<r><!-- " + kEszett + " --><s/></r>",
       "it holds comments, which saving would drop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.File("f.xml");
    ASSERT_TRUE(WriteFile(file, c.content));
    RunResult r = Tool({"set", file, "", "k", "v"});
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    }
  }
}

// The proof behind "nothing else is lost": every setting of the file reads
// back after the edit as before it, but the one changed; and a second edit
// changes no more bytes than the first (no white space grows).
TEST(CfgtoolLossless, AnEditChangesOnlyItsSetting) {
  TempDir dir;
  const std::string file = dir.File("app.xml");
  ASSERT_TRUE(WriteFile(file, ReadFile(kExamples + "app-utf8.xml")));
  RunResult before = Tool({"list", file});
  ASSERT_EQ(before.status, 0);
  RunResult first = Tool({"set", file, "db", "port", "6432"});
  if (first.status != 0) {
    // The shipped example holds what a save drops: take it as --force does
    // and go on from the saved file, which holds nothing of the kind.
    ASSERT_EQ(Tool({"set", file, "db", "port", "6432", "--force"}).status, 0);
    before = Tool({"list", file});
  }
  ASSERT_EQ(Tool({"set", file, "db", "port", "7000"}).status, 0);
  std::string once = ReadFile(file);
  RunResult after = Tool({"list", file});
  EXPECT_EQ(Replace(after.out, "db.port=7000", "db.port=6432"),
            Replace(before.out, "db.port=5432", "db.port=6432"));
  ASSERT_EQ(Tool({"set", file, "db", "port", "7000"}).status, 0);
  EXPECT_EQ(ReadFile(file), once) << "the same edit again changes nothing";
}

// Two loops of 100 edits on one file, each setting an attribute of its own:
// every edit that exited 0 is in the file at the end.
TEST(CfgtoolLock, ConcurrentEditsLoseNoUpdate) {
  TempDir dir;
  const std::string file = dir.File("c.xml");
  ASSERT_TRUE(WriteFile(file, "<r><s/></r>\n"));
  std::string loop =
      "for i in $(seq 1 100); do '" + kTool + "' set '" + file + "' s %%$i v && echo %%$i; done";
  RunResult r =
      Shell("(" + Replace(loop, "%%", "a") + ") & (" + Replace(loop, "%%", "b") + ") & wait");
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult list = Tool({"list", file});
  ASSERT_EQ(list.status, 0) << list.err;
  std::istringstream done(r.out);
  int succeeded = 0, lost = 0;
  for (std::string name; std::getline(done, name);) {
    ++succeeded;
    if (!Has(list.out, "s." + name + "=v\n")) ++lost;
  }
  EXPECT_EQ(lost, 0) << "updates lost of " << succeeded;
  EXPECT_EQ(succeeded, 200) << r.err;
  EXPECT_EQ(ListDir(dir.path()), "c.xml") << "the lock file goes with the edit";
}

// An edit waits for the lock, then gives up with a reason, the file as it
// was; the lock file is beside the file the name links to.
TEST(CfgtoolLock, WaitsABoundedTime) {
  TempDir dir;
  const std::string file = dir.File("w.xml");
  ASSERT_TRUE(WriteFile(file, "<r/>\n"));
  ASSERT_EQ(symlink(file.c_str(), dir.File("link.xml").c_str()), 0);
  int fd = open(dir.File(".w.xml.cfgtool-lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  RunResult r = Tool({"set", dir.File("link.xml"), "", "k", "v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "not changed: locked by another edit")) << r.err;
  EXPECT_EQ(ReadFile(file), "<r/>\n");
  close(fd);
  RunResult free = Tool({"set", dir.File("link.xml"), "", "k", "v"});
  EXPECT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(ListDir(dir.path()), "link.xml w.xml");
}

// Seconds for one `set` on a file of `elements` elements: the best of three.
double SetSeconds(const TempDir& dir, int elements) {
  std::string xml = "<r>\n<db port=\"1\"/>\n";
  for (int i = 0; i < elements; ++i) {
    xml += "  <s n=\"" + std::to_string(i) + "\" v=\"value " + std::to_string(i) + "\"/>\n";
  }
  xml += "</r>\n";
  const std::string file = dir.File("big" + std::to_string(elements) + ".xml");
  EXPECT_TRUE(WriteFile(file, xml));
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    RunResult r = Tool({"set", file, "db", "port", std::to_string(round)});
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    best = std::min(best, took.count());
  }
  return best;
}

TEST(CfgtoolEditSize, TimeGrowsLinearlyWithTheFile) {
  TempDir dir;
  double small = SetSeconds(dir, 10000);
  double large = SetSeconds(dir, 100000);
  // Ten times the file: well under the hundredfold a quadratic edit takes.
  EXPECT_LT(large / small, 30.0) << small << " s, then " << large << " s";
}

TEST(CfgtoolInput, BoundedAndNeverAnUncaughtException) {
  TempDir dir;
  // Sparse files past the bound: refused before a byte is read.
  for (const char* name : {"big.xml", "big.conf"}) {
    SCOPED_TRACE(name);
    const std::string file = dir.File(name);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{3} << 30), 0);
    close(fd);
    RunResult r = Tool({"get", file, "a", "b", "--format", "xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cfgtool: " + file + ": larger than the 2147483647 bytes cfgtool reads\n");
    unlink(file.c_str());
  }
  if (!kSanitize.empty()) GTEST_SKIP() << "an address-space limit does not suit a sanitizer";
  // A stream without end under an address-space limit: the allocation
  // fails and says so.
  RunResult zero = Shell("ulimit -v 1000000; exec '" + kTool + "' get /dev/zero a b --format xml");
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "cfgtool: /dev/zero: out of memory while reading it\n");
}

TEST(CfgtoolJson, StrictUtf8) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string json;  // the value as show --json prints it
  };
  const std::string kBad = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
      {"an overlong slash", "\xC0\xAF", kBad + kBad},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
      {"F5", "\xF5\x80\x80\x80", kBad + kBad + kBad + kBad},
      {"valid", "\xE2\x82\xAC" + kOrder, "\xE2\x82\xAC" + kOrder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.File("j.ini");
    // The file must pass as UTF-8 to be kept as it is: end it valid.
    ASSERT_TRUE(WriteFile(file, "[s]\nk=" + c.bytes + "\n"));
    RunResult r = Tool({"show", "--json", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "{\"k\":\"" + c.json + "\"}")) << r.out;
  }
}

TEST(CfgtoolConvert, WholeIniFilesAndAnyOutputName) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("reports.ini"), ReadFile(kExamples + "reports.ini")));
  ASSERT_TRUE(WriteFile(dir.File("9 lives.ini"), "[db]\nport=1\n"));
  struct Case {
    std::string in;
    std::string out;
    int status;
    std::string root;  // the written root, or a piece of stderr
  };
  const Case cases[] = {
      {"reports.ini", "x.xml", 0, "reports"},
      {"./reports.ini", "out.XML", 0, "reports"},
      {dir.File("reports.ini"), "out.QCG", 0, "reports"},
      {dir.path() + "/../" + dir.path().substr(dir.path().rfind('/') + 1) + "/reports.ini",
       "out.conf", 0, "reports"},
      {"9 lives.ini", "lives.xml", 0, "_9_lives"},
      {"reports.ini", "out.ini", 1, "INI files are read, never written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " -> " + c.out);
    RunResult r = Shell("cd '" + dir.path() + "' && exec '" + kTool + "' convert '" + c.in + "' '" +
                        c.out + "'");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(Has(r.err, c.root)) << r.err;
      EXPECT_FALSE(FileExists(dir.File(c.out)));
      continue;
    }
    std::string written = ReadFile(dir.File(c.out));
    EXPECT_TRUE(Has(written, "\r\n<" + c.root + ">\r\n")) << written;
    RunResult check = Tool({"check", dir.File(c.out), "--format", "xml"});
    EXPECT_EQ(check.status, 0) << check.out;
  }
  // show of a whole INI file is XML that loads back to the same tree.
  RunResult shown = Tool({"show", kExamples + "reports.ini"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.substr(0, 10), "<reports>\n");
  RunResult again = RunWithInput(kTool, {"show", "-", "--format", "xml"}, shown.out);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, shown.out);
}

}  // namespace
}  // namespace nodus::test
