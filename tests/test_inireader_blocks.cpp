// The INI reader's buffer: lines that the end of a read cuts at every
// place, lines longer than the buffer, a last line without a line end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cfgobj.h"
#include "config/inireader.h"
#include "support/files.h"
#include "support/trees.h"

namespace nodus::test {
namespace {

constexpr std::size_t kBuffer = CfgIniReader::kFirstBufferSize;

// The description of the load, its reference given back; long ones are
// compared whole but shown by their size and ends only.
std::string Load(const std::string& path, const char* rootPath) {
  RCfgObj* root = CfgIniLoader().LoadIniFile(path.c_str(), rootPath);
  if (!root) return "null";
  std::string out = Describe(root);
  CfgObj::Destroy(CfgObj::FromReader(root));
  return out;
}

std::string Shown(const std::string& text) {
  if (text.size() <= 200) return text;
  return text.substr(0, 80) + "...(" + std::to_string(text.size()) + " bytes)..." +
         text.substr(text.size() - 80);
}

// The whole-file description when the file's sections are described as
// `sections`, in order.
std::string Whole(const std::string& path, const std::vector<std::string>& sections) {
  std::string out = path + "[]{";
  for (const std::string& s : sections) out += " " + s;
  return out + "}";
}

struct StraddleCase {
  std::string name;
  // A section "[s]" and its lines, placed so that a read ends inside it.
  std::string piece;
  std::string expected;  // the description of section s
  // The offsets in `piece` at which the first read ends: every one up to
  // this bound.
  std::size_t cuts;
};

std::vector<StraddleCase> StraddleCases() {
  const std::string longValue(2 * kBuffer + 1234, 'w');
  return {
      {"header and a pair", "[s]\nk=v\n", "s[k=\"v\"]", 9},
      {"CR LF cut between its bytes", "[s]\nk=v\r\nj=1\r\n", "s[k=\"v\" j=\"1\"]", 15},
      {"blanks before the line end", "[s]\nkey = value  \r\nj=1\n", "s[key=\" value\" j=\"1\"]", 24},
      {"equals sign in the value", "[s]\na=b=c\n", "s[a=\"b=c\"]", 11},
      {"NUL ends the line's text", std::string("[s]\nk=v\0tail\nj=1\n", 17),
       "s[k=\"v\" j=\"1\"]", 18},
      {"NUL at the start of a line", std::string("[s]\n\0k=1\nj=2\n", 13), "s[j=\"2\"]", 14},
      {"two NULs in one line", std::string("[s]\nk=a\0b\0c\nj=2\n", 17),
       "s[k=\"a\" j=\"2\"]", 18},
      {"comment and blank lines", "[s]\n; c=1\n\n\r\n#d=2\nk=1\n", "s[k=\"1\"]", 22},
      {"last line without line end", "[s]\nk=1", "s[k=\"1\"]", 8},
      {"last line ends in CR", "[s]\nk=1\r", "s[k=\"1\"]", 9},
      {"line over two buffers", "[s]\nk=" + longValue + "\r\nj=1\n",
       "s[k=\"" + longValue + "\" j=\"1\"]", 8},
      {"last line over two buffers", "[s]\nk=" + longValue, "s[k=\"" + longValue + "\"]", 8},
  };
}

// Every case after a first section that fills the buffer but for `cut`
// bytes, for each cut: the same section in whole-file and one-section loads.
TEST(IniBuffer, LinesCutByTheEndOfARead) {
  TempDir dir;
  std::string path = dir.File("cut.ini");
  const std::string head = "[f]\np=";
  for (const StraddleCase& c : StraddleCases()) {
    for (std::size_t cut = 0; cut <= c.cuts; ++cut) {
      SCOPED_TRACE(c.name + ", cut after " + std::to_string(cut) + " bytes");
      std::string filler(kBuffer - cut - head.size() - 1, 'x');
      std::string content = head + filler + "\n" + c.piece;
      ASSERT_EQ(content.size() - c.piece.size(), kBuffer - cut);
      ASSERT_TRUE(WriteFile(path, content));
      std::string section = Load(path, "/s");
      EXPECT_TRUE(section == c.expected) << Shown(section);
      std::string whole = Load(path, "");
      EXPECT_TRUE(whole == Whole(path, {"f[p=\"" + filler + "\"]", c.expected})) << Shown(whole);
    }
  }
}

// Files whose size is near a multiple of the buffer, lines of one length:
// the last read is full, short by one, or one byte long.
TEST(IniBuffer, FilesEndingAtABufferEnd) {
  TempDir dir;
  std::string path = dir.File("end.ini");
  for (std::size_t size : {kBuffer - 1, kBuffer, kBuffer + 1, 2 * kBuffer, 3 * kBuffer + 1}) {
    for (bool lineEnd : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (lineEnd ? " bytes, LF at the end" : " bytes, no LF"));
      // "[s]\n", pairs "kNNNNN=v\n" of 9 bytes, and a last pair as long as
      // the size asks, its line end, if any, the file's last byte.
      std::string content = "[s]\n";
      std::vector<std::string> pairs;
      while (content.size() + 9 + 9 <= size) {
        std::string key = std::to_string(100000 + pairs.size()).substr(1);
        content += "k" + key + "=v\n";
        pairs.push_back("k" + key + "=\"v\"");
      }
      std::string last(size - content.size() - 3, 'z');
      content += "z=" + last + (lineEnd ? "\n" : "y");
      pairs.push_back("z=\"" + last + (lineEnd ? "" : "y") + "\"");
      ASSERT_EQ(content.size(), size);
      ASSERT_TRUE(WriteFile(path, content));
      std::string expected = "s[";
      for (std::size_t i = 0; i < pairs.size(); ++i) expected += (i ? " " : "") + pairs[i];
      expected += "]";
      std::string section = Load(path, "/s");
      EXPECT_TRUE(section == expected) << Shown(section);
      std::string whole = Load(path, "");
      EXPECT_TRUE(whole == Whole(path, {expected})) << Shown(whole);
    }
  }
}

// Only the file's very first bytes are a byte-order mark, however long the
// first line.
TEST(IniBuffer, ByteOrderMarkBeforeALongFirstLine) {
  TempDir dir;
  std::string path = dir.File("bom.ini");
  const std::string value(kBuffer * 3 / 2, 'v');
  ASSERT_TRUE(WriteFile(path, "\xEF\xBB\xBFk=" + value + "\n[s]\n\xEF\xBB\xBFj=1\n"));
  std::string whole = Load(path, "");
  EXPECT_TRUE(whole == path + "[k=\"" + value + "\"]{ s[\xEF\xBB\xBFj=\"1\"]}") << Shown(whole);
}

}  // namespace
}  // namespace nodus::test
