// The INI reader: whole-file and single-section loads, line rules, long
// lines, failed allocations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/cfgobj.h"
#include "config/inireader.h"
#include "platform/crt/alloc.h"
#include "support/allocations.h"
#include "support/files.h"
#include "support/trees.h"

namespace nodus::test {
namespace {

// The tree as Describe gives it, but with the root's name written "$" when
// it is `rootName`, so that whole-file results do not depend on where the
// scratch file lies.
std::string Dump(RCfgObj* node, const char* rootName) {
  // Relies on the description beginning with the root's name: "/tmp/d/app.ini[]{ s[]}" becomes
  // "$[]{ s[]}". A one-section load has the section's name on its root, so the comparison fails
  // and the text stays as it is.
  std::string out = Describe(node);
  const char* name = node ? node->GetName() : nullptr;
  if (name && std::strcmp(name, rootName) == 0) out.replace(0, std::strlen(name), "$");
  return out;
}

// Loads as the maker does, takes the caller's reference and gives it back
// once the tree has been described.
std::string LoadAndDump(const std::string& path, const char* rootPath) {
  RCfgObj* root = CfgIniLoader().LoadIniFile(path.c_str(), rootPath);
  if (!root) return "null";
  // A loaded tree arrives with no reference counted, so the first AddRef gives 1 and the matching
  // Release gives 0. Tests that take no reference end the tree with CfgObj::Destroy instead.
  EXPECT_EQ(root->AddRef(), 1);
  // The description has to be copied out before the Release below, after which the tree may no
  // longer be touched.
  std::string dump = Dump(root, path.c_str());
  EXPECT_EQ(root->Release(), 0);
  return dump;
}

// Compares two dumps, showing only the neighbourhood of the first
// difference, so that a line of 100,000 characters does not flood the log.
::testing::AssertionResult SameDump(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // Ends at the first differing byte, or at the shorter length when one text is a prefix of the
  // other.
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // The offset is unsigned, so it is clamped at 0 rather than going below it. It never exceeds
  // `at`, which is within both texts, so neither substr can throw. A difference at byte 100 shows
  // bytes 60 to 139.
  std::size_t from = at > 40 ? at - 40 : 0;
  return ::testing::AssertionFailure()
         << "first difference at byte " << at << " (sizes " << actual.size() << " and "
         << expected.size() << ")\n  actual:   ..." << actual.substr(from, 80)
         << "\n  expected: ..." << expected.substr(from, 80);
}

std::string ReadAppIni() { return ReadFile(std::string(NODUS_TEST_DATA) + "/ini/app.ini"); }

// Puts a CR before every LF without looking at what precedes it, so the input must have plain LF
// ends; text with CR LF would come out with two CRs.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(IniTrimLineEnd, RemovesOnlyTrailingLineEndsAndSpaces) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Trimming works back from the end over CR, LF and space in any order and stops at the first
  // other character. A tab counts as such, so "tab\t \r\n" keeps its tab.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"abc \r\n", "abc"},
      {"abc\n\r \n\r", "abc"},
      {" \r\n ", ""},
      {"  lead", "  lead"},
      {"tab\t", "tab\t"},
      {"tab\t \r\n", "tab\t"},
      {"in side  x", "in side  x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is cut in place, so it needs a writable copy; a string literal must not be
    // modified.
    std::string buffer = c.text;
    char* text = buffer.data();
    // The same pointer comes back, which shows that leading blanks are neither skipped nor moved.
    EXPECT_EQ(CfgIniReader::TrimLineEnd(text), text);
    EXPECT_STREQ(text, c.expected);
  }
}

TEST(IniAppFile, RootPathsWithEitherLineEnd) {
  struct Case {
    const char* rootPath;
    const char* expected;
  };
  // The whole file keeps both [db] sections as separate siblings in file order, while "/db" gives
  // the first one only and does not merge in x=1. A root path without its leading slash finds
  // nothing, even though [log] exists.
  const Case cases[] = {
      {"", "$[]{ db[host=\" alpha\" port=\"5432\"] log[level=\"debug\"] db[x=\"1\"]}"},
      {"/log", "log[level=\"debug\"]"},
      {"/db", "db[host=\" alpha\" port=\"5432\"]"},
      {"/none", "null"},
      {"log", "null"},
  };
  const std::string lf = ReadAppIni();
  // These two checks guard the data file itself: had it been stored with CR LF ends, the LF round
  // would not test LF and WithCrLf would double the CRs.
  ASSERT_EQ(lf.find('\r'), std::string::npos);
  ASSERT_NE(lf.find("[log]\n"), std::string::npos);
  TempDir dir;
  for (const std::string& content : {lf, WithCrLf(lf)}) {
    std::string path = dir.File("app.ini");
    ASSERT_TRUE(WriteFile(path, content));
    for (const Case& c : cases) {
      // The converted copy is longer by one byte for each line, so its size is enough to tell
      // which variant is running.
      SCOPED_TRACE(std::string(content.size() == lf.size() ? "LF " : "CR LF ") + c.rootPath);
      EXPECT_TRUE(SameDump(LoadAndDump(path, c.rootPath), c.expected));
    }
  }
}

TEST(IniAppFile, WholeFileRootIsNamedByThePathAsGiven) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("app.ini"), ReadAppIni()));
  // The extra "//./" leads to the same file but is a different string, so the name check below
  // fails if the loader ever normalises the path.
  std::string path = dir.path() + "//./app.ini";
  RCfgObj* root = CfgIniLoader().LoadIniFile(path.c_str(), "");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetName(), path);
  // An index past the last attribute gives null, so null at index 0 means that the root has no
  // attributes.
  EXPECT_EQ(root->GetAttrName(0), nullptr);
  // Sections have no nesting below them.
  for (RCfgObj* child = root->GetFirstChild(); child; child = child->GetNextSibling()) {
    EXPECT_EQ(child->GetFirstChild(), nullptr);
  }
  CfgObj::Destroy(CfgObj::FromReader(root));
}

// An empty rootPath asks for the whole file, "/name" for one section. `content` is a std::string
// so that it can hold NUL bytes, which a plain C string would end at.
struct LineCase {
  std::string name;
  std::string content;
  const char* rootPath;
  std::string expected;
};

std::vector<LineCase> LineCases() {
  // With "k=" in front, these values make lines of exactly 600 and 100,000 characters, line end
  // not counted.
  const std::string v598(598, 'v');
  const std::string v99998(99998, 'w');
  // A line is a header only if, once trimmed at the end, it starts with "[" and ends with "]";
  // "list=[1,2]" fails the first test and "[sec]  ; note" the second. A wanted section is compared
  // with the untrimmed text between the brackets, so "/db " finds "[db ]" and "/db" does not, yet
  // the node is named "db". Pairs split at the first "=", and both sides lose trailing spaces but
  // keep leading ones. A NUL ends the line's text before these rules apply: "[s\0]" is read as
  // "[s", so no section opens and k=1 lands on the root.
  return {
      {"spaced header is not the section", "[ db ]\nk=1\n", "/db", "null"},
      {"spaced header keeps its leading space", "[ db ]\nk=1\n", "", "$[]{  db[k=\"1\"]}"},
      {"root path with a trailing space", "[db ]\nk=1\n", "/db ", "db[k=\"1\"]"},
      {"trailing space not in the root path", "[db ]\nk=1\n", "/db", "null"},
      {"bracketed value", "[s]\nlist=[1,2]\nafter=1\n", "", "$[]{ s[list=\"[1,2]\" after=\"1\"]}"},
      {"bracketed value does not end the section", "[s]\nlist=[1,2]\nafter=1\n[t]\nz=9\n", "/s",
       "s[list=\"[1,2]\" after=\"1\"]"},
      {"comment ending in a bracket", "[s]\n;old]\nk=1\n", "", "$[]{ s[k=\"1\"]}"},
      {"hash comment", "[s]\n#x=1\n", "", "$[]{ s[]}"},
      {"note after a header is no header", "[a]\nk=1\n[sec]  ; note\nm=2\n", "",
       "$[]{ a[k=\"1\" m=\"2\"]}"},
      {"note after a header names no section", "[a]\nk=1\n[sec]  ; note\nm=2\n", "/sec", "null"},
      {"first equals sign splits", "[s]\nname=a=b\n", "", "$[]{ s[name=\"a=b\"]}"},
      {"empty value", "[s]\nkey=\n", "", "$[]{ s[key=\"\"]}"},
      {"text without equals sign", "[s]\njust text\n", "", "$[]{ s[]}"},
      {"empty and blank keys", "[s]\n=5\n   =6\n", "", "$[]{ s[]}"},
      {"only trailing ends are trimmed", "[s]\n  port = 1 \r\nt=v\t\n", "",
       "$[]{ s[  port=\" 1\" t=\"v\t\"]}"},
      {"later of two equal keys wins", "[s]\nk=1\nj=2\nk=3\n", "/s", "s[k=\"3\" j=\"2\"]"},
      {"byte-order mark skipped", "\xEF\xBB\xBF[a]\nk=1\n", "", "$[]{ a[k=\"1\"]}"},
      {"byte-order mark skipped, one section", "\xEF\xBB\xBF[a]\nk=1\n", "/a", "a[k=\"1\"]"},
      {"byte-order mark later is kept", "[a]\n\xEF\xBB\xBFk=1\n", "",
       "$[]{ a[\xEF\xBB\xBFk=\"1\"]}"},
      {"line of 600 characters", "[s]\nk=" + v598 + "\nj=1\n", "",
       "$[]{ s[k=\"" + v598 + "\" j=\"1\"]}"},
      {"line of 100,000 characters", "[s]\nk=" + v99998 + "\r\nj=1\n", "/s",
       "s[k=\"" + v99998 + "\" j=\"1\"]"},
      {"empty file, whole", "", "", "$[]"},
      {"empty file, one section", "", "/a", "null"},
      {"empty section name", "[]\nk=1\n", "/", "[k=\"1\"]"},
      {"empty section name, whole", "[]\nk=1\n", "", "$[]{ [k=\"1\"]}"},
      {"keys before the first header", "a=1\nb=2\n[s]\nc=3\n", "",
       "$[a=\"1\" b=\"2\"]{ s[c=\"3\"]}"},
      {"keys before the wanted header", "a=1\n[s]\nc=3\n", "/s", "s[c=\"3\"]"},
      {"further slashes name the section", "[a/b]\nk=1\n", "/a/b", "a/b[k=\"1\"]"},
      {"further slashes are not a path", "[a]\nk=1\n", "/a/b", "null"},
      {"repeated section, one section", "[s]\nk=1\n[s]\nk=2\n", "/s", "s[k=\"1\"]"},
      {"empty section keeps its place", "[a]\n[b]\nk=1\n", "", "$[]{ a[] b[k=\"1\"]}"},
      {"last line without line end", "[s]\nk=1", "", "$[]{ s[k=\"1\"]}"},
      {"header with trailing blanks", "[s]  \r\n", "", "$[]{ s[]}"},
      {"lone brackets", "[\n]\n[s]\n", "", "$[]{ s[]}"},
      {"carriage return alone ends no line", "[s]\rk=1\r\n", "", "$[[s]\rk=\"1\"]"},
      {"NUL ends the line's text", std::string("[s]\nk=v\0tail\nj=1\n", 17), "",
       "$[]{ s[k=\"v\" j=\"1\"]}"},
      {"NUL inside a header", std::string("[s\0]\nk=1\n", 9), "", "$[k=\"1\"]"},
      {"NUL at the start of a line", std::string("[s]\n\0k=1\nj=2\n", 13), "/s", "s[j=\"2\"]"},
  };
}

TEST(IniLines, Cases) {
  TempDir dir;
  std::string path = dir.File("t.ini");
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(path, c.content));
    EXPECT_TRUE(SameDump(LoadAndDump(path, c.rootPath), c.expected));
  }
}

TEST(IniLoad, RefusedArgumentsAndMissingFiles) {
  TempDir dir;
  std::string path = dir.File("app.ini");
  ASSERT_TRUE(WriteFile(path, ReadAppIni()));
  CfgIniLoader loader;
  // The file exists here, so null can only come from the refused argument.
  EXPECT_EQ(loader.LoadIniFile(path.c_str(), nullptr), nullptr);
  EXPECT_EQ(loader.LoadIniFile(nullptr, ""), nullptr);
  EXPECT_EQ(loader.LoadIniFile(nullptr, "/db"), nullptr);
  EXPECT_EQ(loader.LoadIniFile(path.c_str(), "db"), nullptr);
  std::string missing = dir.File("missing.ini");
  EXPECT_EQ(loader.LoadIniFile(missing.c_str(), ""), nullptr);
  EXPECT_EQ(loader.LoadIniFile(missing.c_str(), "/db"), nullptr);
  // A directory opens for reading on Linux, but it is no file to load.
  std::string directory = dir.File("conf.ini");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  EXPECT_EQ(loader.LoadIniFile(directory.c_str(), ""), nullptr);
  EXPECT_EQ(loader.LoadIniFile(directory.c_str(), "/db"), nullptr);
}

TEST(IniLoad, LongPathsAreOpened) {
  TempDir dir;
  std::string path = dir.File("a-rather-long-name-for-a-settings-file.ini");
  // The file name alone has 42 characters, so this holds wherever the scratch directory lies.
  ASSERT_GT(path.size(), 19u);
  ASSERT_TRUE(WriteFile(path, "[s]\nk=1\n"));
  EXPECT_EQ(LoadAndDump(path, "/s"), "s[k=\"1\"]");
  EXPECT_EQ(LoadAndDump(path, ""), "$[]{ s[k=\"1\"]}");
}

// A file of many blocks whose lines, of every length up to several hundred
// bytes and with mixed line ends, cross block boundaries at all positions.
TEST(IniLoad, LargeFileReadWhole) {
  const int sections = 3000;
  const int keys = 6;
  // Computes a value from its indices, so the checks below can rebuild it instead of storing it.
  // Lengths run from 0 to 699: section 1, key 2 gives (7 + 262) % 700 = 269 times 'd', and section
  // 0, key 0 gives an empty value.
  auto value = [](int s, int k) {
    return std::string((s * 7 + k * 131) % 700, char('a' + (s + k) % 26));
  };
  std::string content;
  for (int s = 0; s < sections; ++s) {
    const char* end = s % 3 == 0 ? "\r\n" : "\n";
    content += "[sec" + std::to_string(s) + "]" + end;
    for (int k = 0; k < keys; ++k) {
      content += "k" + std::to_string(k) + "=" + value(s, k) + end;
    }
  }
  // The 18,000 values average about 350 bytes, roughly 6 MB in all. The check keeps the file large
  // if the counts or the formula are changed.
  ASSERT_GT(content.size(), 4u * 1024 * 1024);
  TempDir dir;
  std::string path = dir.File("big.ini");
  ASSERT_TRUE(WriteFile(path, content));
  RCfgObj* root = CfgIniLoader().LoadIniFile(path.c_str(), "");
  ASSERT_NE(root, nullptr);
  int s = 0;
  for (RCfgObj* child = root->GetFirstChild(); child; child = child->GetNextSibling(), ++s) {
    ASSERT_LT(s, sections);
    ASSERT_EQ(child->GetName(), "sec" + std::to_string(s));
    for (int k = 0; k < keys; ++k) {
      std::string key = "k" + std::to_string(k);
      ASSERT_STREQ(child->GetAttrName(k), key.c_str());
      ASSERT_EQ(child->GetAttrValue(key.c_str()), value(s, k)) << "sec" << s << " " << key;
    }
    // Asking one index past the last key shows that no extra attribute was made, for instance from
    // a line split in two.
    ASSERT_EQ(child->GetAttrName(keys), nullptr);
  }
  // The loop ends quietly when siblings run out, so only this count reveals missing sections at
  // the end.
  EXPECT_EQ(s, sections);
  CfgObj::Destroy(CfgObj::FromReader(root));

  // The wanted section is the last of the file, so 2,999 others must be passed over first. Its k5
  // is (20993 + 655) % 700 = 648 times 'o'.
  RCfgObj* last = CfgIniLoader().LoadIniFile(path.c_str(), "/sec2999");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->GetAttrValue("k5"), value(2999, 5));
  CfgObj::Destroy(CfgObj::FromReader(last));
}

// What the reader reports, before any node is made.
struct Recorder {
  // The callbacks are plain function pointers and ignore their context, so the events go to one
  // list shared by all tests. It must be cleared before each parse.
  static std::vector<std::string>& Events() {
    static std::vector<std::string> events;
    return events;
  }
  static void OnSection(IniBuildContext*, const char* name) {
    Events().push_back("[" + std::string(name) + "]");
  }
  static int32_t OnKeyValue(IniBuildContext*, const char* key, const char* value) {
    Events().push_back(std::string(key) + "|" + value);
    return 0;
  }
};

TEST(IniReader, ReportsTrimmedHeadersKeysAndValues) {
  struct Case {
    const char* section;
    bool wholeFile;
    std::vector<std::string> expected;
  };
  // The reader matches "log  " against the untrimmed header but reports it as "[log]". It also
  // reports the pair with an empty key, "|5"; such pairs are absent from loaded trees, so they are
  // dropped after this stage.
  const Case cases[] = {
      {"", true, {"lead|1", "[db]", "host| alpha", "|5", "[log]", "a|b=c", "[db]", "x|1"}},
      {"log  ", false, {"[log]", "a|b=c"}},
      {"db", false, {"[db]", "host| alpha", "|5"}},
      {"none", false, {}},
  };
  TempDir dir;
  std::string path = dir.File("r.ini");
  ASSERT_TRUE(WriteFile(
      path, "lead=1\r\n[db]\r\nhost = alpha  \r\n=5\r\n[log  ]\r\na=b=c\r\n[db]\r\nx=1\r\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    IniBuildContext context;
    context.wholeFile = c.wholeFile;
    // The context holds a bare, writable pointer to the name, so this copy has to outlive the
    // parse. The name has no leading slash here, unlike the loader's root path.
    std::string section = c.section;
    context.section = section.data();
    context.sectionLength = section.size();
    CfgIniReader* reader = CfgIniReader::Make(&context, path.c_str());
    ASSERT_NE(reader, nullptr);
    reader->SetCallbacks(&Recorder::OnKeyValue, &Recorder::OnSection);
    Recorder::Events().clear();
    // The result is 1 for "none" as well: it says that the file was read, not that the section was
    // found.
    EXPECT_EQ(reader->ParseLines(), 1);
    EXPECT_EQ(Recorder::Events(), c.expected);
    EXPECT_FALSE(context.failed);
    crt::Delete(reader);
  }
}

TEST(IniReader, NoOpenFileParsesNothing) {
  TempDir dir;
  IniBuildContext context;
  context.wholeFile = true;
  std::string missing = dir.File("missing.ini");
  CfgIniReader* reader = CfgIniReader::Make(&context, missing.c_str());
  // A file that cannot be opened still gives a reader; the failure first shows in ParseLines
  // returning 0.
  ASSERT_NE(reader, nullptr);
  reader->SetCallbacks(&Recorder::OnKeyValue, &Recorder::OnSection);
  Recorder::Events().clear();
  EXPECT_EQ(reader->ParseLines(), 0);
  EXPECT_TRUE(Recorder::Events().empty());
  crt::Delete(reader);
}

TEST(IniReader, CallbacksIgnoreMissingContextNameOrCursor) {
  CfgIniReader::OnSection(nullptr, "s");
  IniBuildContext context;
  CfgIniReader::OnSection(&context, nullptr);
  EXPECT_EQ(context.root, nullptr);
  // No section has been opened, so the pair has no node to go to. It is refused with -1, but the
  // context is not marked as failed.
  EXPECT_EQ(CfgIniReader::OnKeyValue(&context, "k", "v"), -1);
  EXPECT_FALSE(context.failed);
  EXPECT_EQ(CfgIniReader::OnKeyValue(nullptr, "k", "v"), -1);
}

// Every allocation of a load is failed in turn: each such load yields null
// (and leaves nothing allocated, which the sanitizer build checks), and the
// load with no failure yields the whole tree.
TEST(IniLoad, EveryFailedAllocationYieldsNull) {
  struct Case {
    const char* name;
    std::string content;
    const char* rootPath;
  };
  // The replaced value and the long lines add allocations that a small file does not need, so that
  // failures in the middle of building a tree are covered too.
  const Case cases[] = {
      {"whole file", ReadAppIni(), ""},
      {"one section", ReadAppIni(), "/db"},
      {"keys before a header, a replaced value", "a=1\na=2\n[s]\nk=1\nk=2\n", ""},
      {"long line", "[s]\nk=" + std::string(200000, 'v') + "\nj=1\n", ""},
      {"long line, one section", "[s]\nk=" + std::string(200000, 'v') + "\n", "/s"},
  };
  TempDir dir;
  std::string path = dir.File("f.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(path, c.content));
    std::string expected = LoadAndDump(path, c.rootPath);
    // Without this check, a load that gives null even when nothing fails would make the comparison
    // below meaningless.
    ASSERT_NE(expected, "null");
    long failures = FailEachAllocation([&](AllocationStep& step) {
      RCfgObj* root =
          step.Armed([&] { return CfgIniLoader().LoadIniFile(path.c_str(), c.rootPath); });
      if (step.failed()) {
        EXPECT_EQ(root, nullptr);
        // Frees a tree that should not exist, so that a failed expectation does not also show up
        // as a leak.
        if (root) CfgObj::Destroy(CfgObj::FromReader(root));
      } else {
        ASSERT_NE(root, nullptr);
        EXPECT_TRUE(SameDump(Dump(root, path.c_str()), expected));
        CfgObj::Destroy(CfgObj::FromReader(root));
      }
    });
    // Guards against a round in which hardly any allocation was intercepted and the test would
    // pass without having tried anything.
    EXPECT_GT(failures, 3);
  }
}

}  // namespace
}  // namespace nodus::test
