// cfgtool's one path syntax with selections: [N], [@attr=value] and
// [@attr], in any order, in every command that takes a path and in --root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace nodus::test {
namespace {

// Checks how cfgtool picks nodes and sections by position, by attribute value and by the mere
// presence of an attribute. Every test starts with the same XML and INI text in a directory of its
// own, and a table of commands is run against these files in order. Placeholders in the rows stand
// for the two files, since their paths are known only at run time. Selections are tried in reads,
// in edits and in --root, and malformed ones must fail as usage errors.
const std::string kTool = NODUS_CFGTOOL_PATH;
// Follows the message on standard error when a path cannot be parsed.
const std::string kUsage = "usage: cfgtool COMMAND [ARGS] [OPTIONS] (cfgtool --help lists them)\n";

// The two services named b sit at positions 2 and 3 and differ in x and in their port, so a result
// shows which one was chosen. The last two names hold a slash and double quotes, which a path
// parser could take for its own signs.
const std::string kXml =
    "<r v=\"1\"><svc name=\"a\" x=\"1\"/><svc name=\"b\" x=\"1\"><port n=\"1\"/></svc>"
    "<svc name=\"b\" x=\"2\"><port n=\"2\"/></svc><svc name=\"c/d\" x=\"3\"/>"
    "<svc name='say \"hi\"' x=\"4\"/></r>";
// Repeats the first three services as sections and adds two names with brackets and a slash, which
// are ordinary characters in a section name.
const std::string kIni =
    "[svc]\nname=a\nx=1\n[svc]\nname=b\nx=1\n[svc]\nname=b\nx=2\n[a[b]]\nk=v\n[svc/x]\nname=s\n";

struct Case {
  const char* what;
  std::vector<std::string> args;  // "{x}" the XML file, "{i}" the INI file
  // 0 for success, 1 when a well-formed path finds nothing, 2 when the path itself is malformed.
  int status;
  std::string out;
  std::string err = "";
};

// GoogleTest builds a new fixture object for each TEST_F, so edits made in one test do not reach
// another.
class CfgtoolPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no command runs without
    // its files.
    ASSERT_TRUE(WriteFile(dir_.File("s.xml"), kXml));
    ASSERT_TRUE(WriteFile(dir_.File("s.ini"), kIni));
  }

  // Used for arguments and for expected output alike, because error messages repeat the file's
  // path.
  std::string Expand(std::string text) const {
    for (auto [key, name] :
         {std::pair<std::string, std::string>{"{x}", "s.xml"}, {"{i}", "s.ini"}}) {
      // The search starts again from the front after each replacement, so it ends only when no
      // placeholder is left; the path put in must not contain one itself.
      for (std::string::size_type at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), dir_.File(name));
    }
    return text;
  }

  // Rows share the two files and run in the order given, so a row sees what the edits before it
  // did. The checks are all EXPECT, and a failed row does not stop the later ones.
  void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> args;
      for (const std::string& a : c.args) args.push_back(Expand(a));
      RunResult r = nodus::test::Run(kTool, args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, Expand(c.out));
      EXPECT_EQ(r.err, Expand(c.err));
    }
  }

  TempDir dir_;
};

// Brackets apply from left to right. svc[@name=b][2] first keeps the two named b and then takes
// the second, whose x is 2; svc[2][@x=2] first takes the second svc, whose x is 1, and so finds
// nothing.
TEST_F(CfgtoolPaths, SelectByAttributeValue) {
  // A step may match several nodes, and the search goes on until the rest of the path fits:
  // svc[@name=b]/port[@n=2] passes over the first b, whose port has n 1, and succeeds at the
  // second. A slash inside brackets does not end the step, quoted or not.
  RunTable({
      {"bare value: the first that has it", {"get", "{x}", "svc[@name=b]", "x"}, 0, "1\n"},
      {"double quotes", {"get", "{x}", "svc[@name=\"b\"][2]", "x"}, 0, "2\n"},
      {"single quotes", {"get", "{x}", "svc[@name='b'][2]", "x"}, 0, "2\n"},
      {"[N] first, then the value: the second svc, if its x is 1",
       {"get", "{x}", "svc[2][@x=1]", "name"},
       0,
       "b\n"},
      {"the second svc has no x of 2",
       {"get", "{x}", "svc[2][@x=2]", "name"},
       1,
       "",
       "cfgtool: {x}: no node at svc[2][@x=2]\n"},
      {"two values", {"get", "{x}", "svc[@name=b][@x=2]", "x"}, 0, "2\n"},
      {"having the attribute at all", {"get", "{x}", "svc[@name]", "name"}, 0, "a\n"},
      {"no such attribute",
       {"get", "{x}", "svc[@y]", "name"},
       1,
       "",
       "cfgtool: {x}: no node at svc[@y]\n"},
      {"and below it", {"get", "{x}", "svc[@x=2]/port", "n"}, 0, "2\n"},
      {"each selected node is tried for the rest of the path",
       {"get", "{x}", "svc[@name=b]/port[@n=2]", "n"},
       0,
       "2\n"},
      {"a slash in a quoted value", {"get", "{x}", "svc[@name=\"c/d\"]", "x"}, 0, "3\n"},
      {"a slash in a bare value", {"get", "{x}", "/r/svc[@name=c/d]", "x"}, 0, "3\n"},
      {"the other quote inside quotes", {"get", "{x}", "svc[@name='say \"hi\"']", "x"}, 0, "4\n"},
      {"the document element selected too", {"get", "{x}", "r[@v=1]/svc[2]", "name"}, 0, "b\n"},
      {"show",
       {"show", "{x}", "svc[@x=2]"},
       0,
       "<svc name=\"b\" x=\"2\">\n  <port n=\"2\"/>\n</svc>\n"},
      {"list", {"list", "{x}", "svc[@name=b][2]"}, 0, ".name=b\n.x=2\nport.n=2\n"},
      {"--root, selected after the load",
       {"list", "{x}", "--root", "/r/svc[@name=b][2]"},
       0,
       ".name=b\n.x=2\nport.n=2\n"},
      {"--root on the document element's attribute",
       {"get", "{x}", "svc", "x", "--root", "r[@v=1]/svc[@name=c/d]"},
       0,
       "3\n"},
      {"--root that selects nothing",
       {"get", "{x}", "", "x", "--root", "r[@v=2]/svc"},
       1,
       "",
       "cfgtool: {x}: nothing at root path r[@v=2]/svc\n"},
      {"INI sections by a key", {"get", "{i}", "svc[@name=b][2]", "x"}, 0, "2\n"},
      {"INI: [N] then a key", {"get", "{i}", "svc[3][@name=b]", "x"}, 0, "2\n"},
      {"INI --root", {"get", "{i}", "", "x", "--root", "svc[@x=2]"}, 0, "2\n"},
      {"INI: brackets that open no selection are part of the name",
       {"get", "{i}", "a[b]", "k"},
       0,
       "v\n"},
      {"INI: a slash stays part of the section name",
       {"get", "{i}", "svc/x[@name=s]", "name"},
       0,
       "s\n"},
  });
}

// The order of rows matters here: the first edit turns the second b's x from 2 into 9, which the
// third row then uses to find it. Once a is removed, svc[1] is the first b.
TEST_F(CfgtoolPaths, EditsSelectToo) {
  RunTable({
      {"set", {"set", "{x}", "svc[@name=b][2]", "x", "9"}, 0, ""},
      {"the first b as it was", {"list", "{x}", "svc[@name=b]"}, 0, ".name=b\n.x=1\nport.n=1\n"},
      {"the second b changed", {"get", "{x}", "svc[@x=9]", "name"}, 0, "b\n"},
      {"rm", {"rm", "{x}", "svc[@name=a]"}, 0, ""},
      {"a is gone", {"get", "{x}", "svc[1]", "name"}, 0, "b\n"},
      {"INI set", {"set", "{i}", "svc[@x=2]", "x", "3"}, 0, ""},
      {"INI set read back", {"get", "{i}", "svc[3]", "x"}, 0, "3\n"},
  });
  // Just one digit differs from kIni, the x of the third section, so the edit left the other
  // sections of the same name alone.
  EXPECT_EQ(ReadFile(dir_.File("s.ini")),
            "[svc]\nname=a\nx=1\n[svc]\nname=b\nx=1\n[svc]\nname=b\nx=3\n[a[b]]\nk=v\n[svc/x]\n"
            "name=s\n");
}

// A malformed selection is told apart from one that matches nothing: it gives status 2 and the
// usage line, not status 1.
TEST_F(CfgtoolPaths, BadSelectionsAreUsageErrors) {
  // `path` repeats the faulty argument as the message quotes it, and `why` is the reason that
  // follows.
  auto bad = [](const char* what, std::vector<std::string> args, const std::string& path,
                const std::string& why) {
    return Case{what, std::move(args), 2, "",
                "cfgtool: bad path \"" + path + "\": " + why + "\n" + kUsage};
  };
  RunTable({
      bad("[0]", {"get", "{x}", "svc[0]", "x"}, "svc[0]", "[0]: positions count from 1"),
      bad("not a number", {"get", "{x}", "svc[1x]"}, "svc[1x]",
          "[1x] is no position: [N] takes a whole number"),
      bad("no name", {"show", "{x}", "svc[@]"}, "svc[@]", "\"[@\" needs an attribute name"),
      bad("no name before =", {"show", "{x}", "svc[@=b]"}, "svc[@=b]",
          "\"[@\" needs an attribute name"),
      bad("unclosed quote", {"list", "{x}", "svc[@name=\"b]"}, "svc[@name=\"b]",
          "a value opened with \" and never closed"),
      bad("text after the quote", {"get", "{x}", "svc[@name=\"b\"x]"}, "svc[@name=\"b\"x]",
          "after a quoted value comes \"]\""),
      bad("an empty bare value", {"get", "{x}", "svc[@name=]"}, "svc[@name=]",
          "an empty value is written [@name=\"\"]"),
      bad("unclosed bracket", {"get", "{x}", "svc[@name=b"}, "svc[@name=b",
          "\"[@\" without its \"]\""),
      bad("unclosed [N", {"get", "{x}", "svc[2"}, "svc[2", "\"[\" without its \"]\""),
      bad("a name after a selection", {"get", "{x}", "svc[2]x"}, "svc[2]x",
          "after a selection comes another \"[\" or the end of the step"),
      bad("in a middle step", {"get", "{x}", "svc[0]/port"}, "svc[0]/port",
          "[0]: positions count from 1"),
      bad("in --root", {"show", "{x}", "--root", "r/svc[@x"}, "r/svc[@x",
          "\"[@\" without its \"]\""),
      bad("in an edit", {"set", "{x}", "svc[@x=]", "x", "1"}, "svc[@x=]",
          "an empty value is written [@x=\"\"]"),
      bad("in an INI file as in XML", {"get", "{i}", "svc[@name"}, "svc[@name",
          "\"[@\" without its \"]\""),
  });
  // One of the rows is a set command, so this shows that a bad path stops an edit before it
  // writes.
  EXPECT_EQ(ReadFile(dir_.File("s.xml")), kXml);
}

}  // namespace
}  // namespace nodus::test
