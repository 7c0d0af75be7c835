// cfgtool on INI files: edits by lines, each checked byte for byte and by a
// reload through the module, and --trim for files other tools wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nodus/cfg.hpp"
#include "support/files.h"
#include "support/module.h"
#include "support/process.h"
#include "support/trees.h"

namespace nodus::test {
namespace {

// Runs the cfgtool binary on small INI files and compares its exit status, its output and the
// bytes it leaves with fixed expectations. The edit cases are rows of tables: one loop writes a
// row's text into a fresh directory, runs the command, then reads the result twice, as raw bytes
// and as the tree the module loads from it. The bytes show that the other lines stay as they were,
// the tree that the module understands the edit as meant. Many expectations derive from one shared
// sample by replacing a single piece, so the sample and its tree must change together.
const std::string kTool = NODUS_CFGTOOL_PATH;

// Comments, blank lines, CR LF, spaces around "=", a repeated key, a key
// before any section, an empty section and a last line without a line end.
const std::string kShop =
    "; shop settings\r\n"
    "owner=ops\r\n"
    "\r\n"
    "[db]\r\n"
    "host = alpha\r\n"
    "; the port, twice\r\n"
    "port=5432\r\n"
    "port=5433\r\n"
    "\r\n"
    "; logging\r\n"
    "[log]\r\n"
    "level=debug\r\n"
    "# level=trace\r\n"
    "\r\n"
    "[empty]\r\n"
    "\r\n"
    "[tail]\r\n"
    "last=1";
// How the module reads kShop, the root's name left out.
const std::string kShopTree =
    "[owner=\"ops\"]{ db[host=\" alpha\" port=\"5433\"] log[level=\"debug\"] empty[] "
    "tail[last=\"1\"]}";

// Arguments go in without the program's name; the result carries the exit status and both output
// streams as text.
RunResult Tool(const std::vector<std::string>& args) { return nodus::test::Run(kTool, args); }

// `text` with its one `old` replaced by `now`.
std::string Swap(const std::string& text, const std::string& old, const std::string& now) {
  // `old` has to occur exactly once, or an expectation could change the wrong place. In kShop
  // "port=" would be ambiguous, as it starts two lines, while "port=5433" is not.
  std::string::size_type at = text.find(old);
  EXPECT_NE(at, std::string::npos) << old;
  // Starting at + 1 also finds an overlapping second match. When the first search failed, at + 1
  // wraps round to 0 and the whole text is searched again in vain, so only the first check
  // reports.
  EXPECT_EQ(text.find(old, at + 1), std::string::npos) << "ambiguous: " << old;
  // The checks above do not stop the test, so a missing `old` gives the text back unchanged
  // instead of one pieced together from a position that does not exist.
  if (at == std::string::npos) return text;
  return text.substr(0, at) + now + text.substr(at + old.size());
}

// The tree a load of `path` through the module gives (by a link of the
// module's INI extension), without the root's name.
std::string Reloaded(const std::string& path) {
  // The link lives in a directory of its own, so the caller's directory still holds just what the
  // tool left there.
  TempDir dir;
  // The link's name ends in .ini whatever `path` is called, which lets a file such as setup.cfg be
  // read as INI too.
  const std::string link = dir.File("reload.ini");
  // A relative `path` would be resolved from the link's directory, so callers pass the full one.
  // The text returned on failure matches no expected tree and fails the caller's comparison.
  if (symlink(path.c_str(), link.c_str()) != 0) return "no link";
  Tree tree = LoadFile(*Module::Maker(), link.c_str(), "");
  std::string described = Describe(tree.get());
  // The cut is at the first "[", which opens the root's own attributes: for kShop the rest starts
  // with [owner="ops"]. Without a tree there may be no "[" to find, so the description is returned
  // whole.
  return tree ? described.substr(described.find('[')) : described;
}

// One edit and everything it must leave behind. A refused edit is a row too, with `after` equal to
// `before`.
struct EditCase {
  const char* what;
  std::string before;
  std::vector<std::string> args;  // after the command's FILE
  int status;
  std::string after;  // the file's bytes afterwards
  std::string tree;   // the reload of them
  // Only the message itself, without the "cfgtool: FILE: " before it and the line feed after it.
  // Left empty, it demands that nothing at all is written to standard error.
  std::string err = "";
};

// Each row gets a new directory and a new file, so rows do not depend on their order.
void RunEdits(const std::vector<EditCase>& cases, const char* fileName = "f.ini") {
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.File(fileName);
    // A failed write ends the whole table here, since ASSERT returns from this function; the
    // EXPECT checks below let the later rows run.
    ASSERT_TRUE(WriteFile(file, c.before));
    // The file goes in after the command: {"set", "db", "port", "1"} runs as set FILE db port 1. A
    // row therefore needs at least the command in `args`.
    std::vector<std::string> args = {c.args[0], file};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    RunResult r = Tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Edits print nothing on standard output, whether they succeed or are refused.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err.empty() ? "" : "cfgtool: " + file + ": " + c.err + "\n");
    // Compared for refused edits as well, which proves that a failing command leaves the file's
    // bytes alone.
    EXPECT_EQ(ReadFile(file), c.after);
    EXPECT_EQ(Reloaded(file), c.tree);
    // ListDir joins the names with spaces, so a temporary file left behind would show up as a
    // second name.
    EXPECT_EQ(ListDir(dir.path()), fileName) << "nothing left beside it";
  }
}

// A change of value replaces all that follows the "=" and keeps what stands before it: "host =
// alpha" set to beta becomes "host =beta", and the loaded value loses its leading space. For a
// repeated key the last line counts, so setting port changes 5433 and leaves 5432, while unset
// must take both lines, or the older value would come back to life.
TEST(CfgtoolIni, EditsChangeOnlyTheirLines) {
  // New lines follow the CR LF of the sample, whose last line has no line end. Adding section
  // cache therefore appends one CR LF to end "last=1", another for the blank line, then the header
  // with its own CR LF and "size=10" without any. Removing a section stops at its last setting: rm
  // log leaves "# level=trace", and rm db leaves "; logging", which stands before the next header.
  RunEdits({
      {"set a repeated key: the last line, which the module keeps",
       kShop,
       {"set", "db", "port", "1"},
       0,
       Swap(kShop, "port=5433", "port=1"),
       Swap(kShopTree, "port=\"5433\"", "port=\"1\"")},
      {"set keeps the key's spelling; the value is exactly the one given",
       kShop,
       {"set", "db", "host", "beta"},
       0,
       Swap(kShop, "host = alpha", "host =beta"),
       Swap(kShopTree, "\" alpha\"", "\"beta\"")},
      {"a new key after the section's last setting, before its trailing comment",
       kShop,
       {"set", "log", "file", "x.log"},
       0,
       Swap(kShop, "level=debug\r\n", "level=debug\r\nfile=x.log\r\n"),
       Swap(kShopTree, "level=\"debug\"", "level=\"debug\" file=\"x.log\"")},
      {"a new key in an empty section: right after its header",
       kShop,
       {"set", "empty", "k", "v"},
       0,
       Swap(kShop, "[empty]\r\n", "[empty]\r\nk=v\r\n"),
       Swap(kShopTree, "empty[]", "empty[k=\"v\"]")},
      {"after a last line without a line end: it gets one, the new line has none",
       kShop,
       {"set", "tail", "next", "2"},
       0,
       kShop + "\r\nnext=2",
       Swap(kShopTree, "last=\"1\"", "last=\"1\" next=\"2\"")},
      {"a key before any section",
       kShop,
       {"set", "/", "debug", "0"},
       0,
       Swap(kShop, "owner=ops\r\n", "owner=ops\r\ndebug=0\r\n"),
       Swap(kShopTree, "owner=\"ops\"", "owner=\"ops\" debug=\"0\"")},
      {"a new section at the end, after a blank line as the file has them",
       kShop,
       {"set", "cache", "size", "10"},
       0,
       kShop + "\r\n\r\n[cache]\r\nsize=10",
       Swap(kShopTree, "}", " cache[size=\"10\"]}")},
      {"a value with a leading space, which the module keeps",
       kShop,
       {"set", "empty", "k", " v"},
       0,
       Swap(kShop, "[empty]\r\n", "[empty]\r\nk= v\r\n"),
       Swap(kShopTree, "empty[]", "empty[k=\" v\"]")},
      {"the same value again changes nothing",
       kShop,
       {"set", "db", "port", "5433"},
       0,
       kShop,
       kShopTree},
      {"unset removes every line of the key",
       kShop,
       {"unset", "db", "port"},
       0,
       Swap(kShop, "port=5432\r\nport=5433\r\n", ""),
       Swap(kShopTree, " port=\"5433\"", "")},
      {"unset a key before any section",
       kShop,
       {"unset", "", "owner"},
       0,
       Swap(kShop, "owner=ops\r\n", ""),
       Swap(kShopTree, "owner=\"ops\"", "")},
      {"unset the last line, which had no line end",
       kShop,
       {"unset", "tail", "last"},
       0,
       Swap(kShop, "last=1", ""),
       Swap(kShopTree, "tail[last=\"1\"]", "tail[]")},
      {"rm: the header and the lines up to its last setting",
       kShop,
       {"rm", "db"},
       0,
       Swap(kShop, "[db]\r\nhost = alpha\r\n; the port, twice\r\nport=5432\r\nport=5433\r\n", ""),
       Swap(kShopTree, " db[host=\" alpha\" port=\"5433\"]", "")},
      {"rm keeps the comments after the last setting",
       kShop,
       {"rm", "log"},
       0,
       Swap(kShop, "[log]\r\nlevel=debug\r\n", ""),
       Swap(kShopTree, " log[level=\"debug\"]", "")},
      {"rm the last section",
       kShop,
       {"rm", "/tail"},
       0,
       Swap(kShop, "[tail]\r\nlast=1", ""),
       Swap(kShopTree, " tail[last=\"1\"]", "")},
      {"add: a new empty section",
       kShop,
       {"add", "", "cache"},
       0,
       kShop + "\r\n\r\n[cache]",
       Swap(kShopTree, "}", " cache[]}")},
      {"a selection needs the section's name before it",
       kShop,
       {"set", "[@last=1]", "last", "2"},
       1,
       kShop,
       kShopTree,
       "no section at [@last=1]"},
      {"a section chosen by a key's value, named",
       kShop,
       {"set", "tail[@last=1]", "last", "2"},
       0,
       Swap(kShop, "last=1", "last=2"),
       Swap(kShopTree, "last=\"1\"", "last=\"2\"")},
  });
}

// Covers input that would load as something else than was asked for. The value "v " would come
// back as "v", the key "a=b" set to 1 would read as key a with value "b=1", and "[k" set to "v]"
// would give the line "[k=v]", a header. Other rows ask for what INI cannot hold or for something
// that is not there.
TEST(CfgtoolIni, RefusesWhatWouldReadOtherwise) {
  // Fixes status 1 and the sample as both the file before and after, so a row needs only the
  // arguments and the message.
  auto refused = [](const char* what, std::vector<std::string> args, const std::string& err) {
    return EditCase{what, kShop, std::move(args), 1, kShop, kShopTree, err};
  };
  // A search that finds nothing is reported without "not changed:", as in the last two rows. A
  // plain unknown name makes set create the section, but db[2] does not, because a selection
  // describes an existing section.
  RunEdits({
      refused("a key holding \"=\"", {"set", "db", "a=b", "1"},
              "not changed: a key cannot hold \"=\": the first \"=\" of a line ends its key"),
      refused("a key ending in a space", {"set", "db", "k ", "1"},
              "not changed: the module trims spaces and CR at the end of a key"),
      refused("a value ending in a space", {"set", "db", "k", "v "},
              "not changed: the module trims spaces and CR at the end of a value"),
      refused("a value ending in CR", {"set", "db", "k", "v\r"},
              "not changed: the module trims spaces and CR at the end of a value"),
      refused("a value over two lines", {"set", "db", "k", "a\nb"},
              "not changed: a value cannot hold a line feed or NUL byte"),
      refused("a key of spaces", {"set", "db", "  ", "1"},
              "not changed: an empty key, or one of spaces only, is no key: the module skips its "
              "line"),
      refused("an empty key", {"set", "db", "", "1"},
              "not changed: an empty key, or one of spaces only, is no key: the module skips its "
              "line"),
      refused("a key that starts a comment", {"set", "db", ";k", "1"},
              "not changed: a line that starts with ; or # is a comment"),
      refused("a key line that would be a header", {"set", "db", "[k", "v]"},
              "not changed: the line would be a [section] header"),
      refused("a new section whose name the module trims", {"set", "new ", "k", "v"},
              "not changed: the module trims spaces and CR at the end of a section name"),
      refused("set --text", {"set", "db", "--text", "x"},
              "not changed: INI has keys and values, no texts"),
      refused("add below a section", {"add", "db", "x"},
              "not changed: an INI section holds keys, not sections"),
      refused("add a section that is there", {"add", "", "log"},
              "not changed: it has a section [log] already"),
      refused("rm the keys before any section", {"rm", ""},
              "not changed: the keys before the first section are no section (unset removes "
              "them)"),
      refused("unset a key that is not there", {"unset", "db", "nope"}, "db has no key nope"),
      refused("a selection that selects nothing is not made", {"set", "db[2]", "k", "v"},
              "no section at db[2]"),
  });
}

// Files that differ from the shared sample in line ends, byte-order mark, repeated sections or odd
// names, so each row spells out its bytes and its tree.
TEST(CfgtoolIni, OtherShapesOfFiles) {
  const std::string bom = "\xEF\xBB\xBF";
  // The module keeps both sections apart rather than merging them, so an edit has to say which one
  // it means.
  const std::string twice = "[s]\nx=1\n[s]\nx=2\n";
  // The comment line of 70000 letters moves the NUL byte to offset 70013. The length 6 is needed
  // because a string built from the bare literal would end at that NUL and drop "b" and the line
  // feed.
  const std::string nulLate =
      "[s]\nk=1\n;" + std::string(70000, 'x') + "\n" + std::string("j=a\0b\n", 6);
  // The line end comes from the neighbour and not from the file as a whole: after "x=1" with LF
  // the new "y=2" gets LF, though both headers end in CR LF. A key's leading TAB belongs to its
  // name, so "\tname" has to be given with it; plain "name" would be another key.
  RunEdits({
      {"LF line ends stay LF",
       "[s]\nx=1\n",
       {"set", "s", "y", "2"},
       0,
       "[s]\nx=1\ny=2\n",
       "[]{ s[x=\"1\" y=\"2\"]}"},
      {"a new line takes the line end of the line before it",
       "[s]\r\nx=1\n[t]\r\n",
       {"set", "s", "y", "2"},
       0,
       "[s]\r\nx=1\ny=2\n[t]\r\n",
       "[]{ s[x=\"1\" y=\"2\"] t[]}"},
      {"an empty file", "", {"set", "s", "k", "v"}, 0, "[s]\nk=v\n", "[]{ s[k=\"v\"]}"},
      {"no blank line before a new section where the file has none",
       "[a]\nx=1\n[b]\ny=2\n",
       {"set", "c", "z", "3"},
       0,
       "[a]\nx=1\n[b]\ny=2\n[c]\nz=3\n",
       "[]{ a[x=\"1\"] b[y=\"2\"] c[z=\"3\"]}"},
      {"a byte-order mark stays first when the first line goes",
       bom + "k=1\n[s]\nx=1\n",
       {"unset", "/", "k"},
       0,
       bom + "[s]\nx=1\n",
       "[]{ s[x=\"1\"]}"},
      {"and when a key goes before the first line",
       bom + "[s]\nx=1\n",
       {"set", "/", "k", "1"},
       0,
       bom + "k=1\n[s]\nx=1\n",
       "[k=\"1\"]{ s[x=\"1\"]}"},
      {"a repeated section: the first is the one a plain name gives",
       twice,
       {"set", "s", "x", "9"},
       0,
       "[s]\nx=9\n[s]\nx=2\n",
       "[]{ s[x=\"9\"] s[x=\"2\"]}"},
      {"and [2] the second",
       twice,
       {"set", "s[2]", "x", "9"},
       0,
       "[s]\nx=1\n[s]\nx=9\n",
       "[]{ s[x=\"1\"] s[x=\"9\"]}"},
      {"rm of one of them", twice, {"rm", "s[@x=2]"}, 0, "[s]\nx=1\n", "[]{ s[x=\"1\"]}"},
      {"git's layout: a key with its TAB as the module reads it",
       "[user]\n\tname = Ada\n",
       {"set", "user", "\tname", "Bob"},
       0,
       "[user]\n\tname =Bob\n",
       "[]{ user[\tname=\"Bob\"]}"},
      {"a section name with a slash, spaces and quotes",
       "[branch \"feature/x\"]\n\tremote = origin\n",
       {"set", "branch \"feature/x\"", "merge", "refs/heads/x"},
       0,
       "[branch \"feature/x\"]\n\tremote = origin\nmerge=refs/heads/x\n",
       "[]{ branch \"feature/x\"[\tremote=\" origin\" merge=\"refs/heads/x\"]}"},
      {"lines the module ignores count as settings for placing a new key",
       "[s]\ncontinued line\n; c\n",
       {"set", "s", "k", "v"},
       0,
       "[s]\ncontinued line\nk=v\n; c\n",
       "[]{ s[k=\"v\"]}"},
      {"a NUL byte past the head that tells binary files apart is refused",
       nulLate,
       {"set", "s", "k", "v"},
       1,
       nulLate,
       "[]{ s[k=\"1\" j=\"a\"]}",
       "not changed: it holds NUL bytes, where the module ends a line early"},
  });
}

// The extension .cfg says nothing about INI, so the edit succeeds only if the tool goes by the
// text.
TEST(CfgtoolIni, AnyNameMeansIniByContent) {
  RunEdits({{"setup.cfg",
             "[metadata]\nname = demo\n",
             {"set", "metadata", "version", "1.0"},
             0,
             "[metadata]\nname = demo\nversion=1.0\n",
             "[]{ metadata[name=\" demo\" version=\"1.0\"]}"}},
           "setup.cfg");
}

// The new file takes the old one's place: its mode, its inode replaced, a
// link followed to the file it names.
TEST(CfgtoolIni, ReplacesTheFileAtomically) {
  TempDir dir;
  const std::string real = dir.File("real.ini");
  const std::string link = dir.File("link.ini");
  ASSERT_TRUE(WriteFile(real, "[s]\nk=1\n"));
  // Set explicitly, so that a kept mode can be told from the 0644 a new file gets under the common
  // umask 022.
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(real.c_str(), &before), 0);
  // The edit is given the link, yet the checks below expect the change in the file behind it.
  RunResult r = Tool({"set", link, "s", "k", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat after, linked;
  ASSERT_EQ(stat(real.c_str(), &after), 0);
  // lstat looks at the link itself; stat would follow it and report a regular file even with the
  // link intact.
  ASSERT_EQ(lstat(link.c_str(), &linked), 0);
  EXPECT_TRUE(S_ISLNK(linked.st_mode));
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // Two files that exist at once on one file system have different inode numbers, so a new file
  // written before the old one goes shows a new number.
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a new file, not rewritten";
  EXPECT_EQ(ReadFile(real), "[s]\nk=2\n");
  EXPECT_EQ(ListDir(dir.path()), "link.ini real.ini");
}

// Shows what --trim changes by asking for the same data with and without it.
TEST(CfgtoolIni, TrimForFilesOtherToolsWrote) {
  TempDir dir;
  const std::string git = dir.File("git.config");
  // In [dup], "k" and " k" are two keys to the module, and trimmed they clash with values 1 and 2.
  // Both j lines have the same key, so the last one counts, and --trim takes the TAB off its
  // value.
  ASSERT_TRUE(WriteFile(git,
                        "[user]\n\tname = Ada\n\temail = ada@example.org  \n"
                        "[branch \"feature/x\"]\n\tremote = origin\n"
                        "[dup]\nk = 1\n k = 2\nj = 1\n j=1\t\n"));
  const std::string xml = dir.File("t.xml");
  ASSERT_TRUE(WriteFile(xml, "<r><t>  hi \n</t><u a=\" x \"/></r>"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Without --trim "name" is not found, because the key is "\tname" and its value " Ada". list
  // writes that TAB as a backslash and a t, while get prints the value as it is.
  const Case cases[] = {
      {{"get", git, "user", "name", "--trim"}, 0, "Ada\n", ""},
      {{"get", git, "user", "name"}, 1, "", "cfgtool: " + git + ": user has no attribute name\n"},
      {{"get", git, "user", "\tname"}, 0, " Ada\n", ""},
      {{"get", git, "user", " name ", "--trim"}, 0, "Ada\n", ""},
      {{"get", git, "branch \"feature/x\"", "remote", "--trim"}, 0, "origin\n", ""},
      {{"get", git, "dup", "j", "--trim"}, 0, "1\n", ""},
      {{"get", git, "dup", "k", "--trim"},
       1,
       "",
       "cfgtool: " + git +
           ": dup: with --trim, \"k\", \" k\" all read as k, with different "
           "values (get one of them without --trim)\n"},
      {{"list", git, "user", "--trim"}, 0, ".name=Ada\n.email=ada@example.org\n", ""},
      {{"list", git, "user"}, 0, ".\\tname= Ada\n.\\temail= ada@example.org\n", ""},
      {{"get", xml, "t", "--trim"}, 0, "hi\n", ""},
      {{"get", xml, "u", "a", "--trim"}, 0, "x\n", ""},
      {{"list", xml, "--trim"}, 0, "t.#text=hi\nu.a=x\n", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // Every row only reads, so all of them can share the two files.
    RunResult r = Tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace nodus::test
