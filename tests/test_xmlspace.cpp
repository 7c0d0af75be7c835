// XML white space: which bytes and units count, and whole runs of them.
#include <gtest/gtest.h>

#include <string>

#include "platform/sax/xmlspace.h"

namespace nodus::sax {
namespace {

// Runs of every length up to well past the widest step the byte runs take,
// blank, and with one byte that is not white space at each place in turn:
// bytes next to the blank ones in value, and ones that differ from the space
// by a single bit.
TEST(XmlSpace, ByteRunsOfEveryLengthWithOneOtherByteAnywhere) {
  const char blanks[] = {' ', '\t', '\n', '\r'};
  const char others[] = {'\0', '\x08', '\x0B', '\x0C', '\x0E', '\x1F', '!',
                         'x',  '\x60', '\xA0', '\x30', '\x28', '\x21', '\xE4'};
  for (char lead : blanks) {
    for (std::size_t length = 0; length <= 40; ++length) {
      // A line end or another blank, then spaces: the usual indentation.
      std::string run = std::string(1, lead) + std::string(length, ' ');
      SCOPED_TRACE("blank " + std::to_string(static_cast<int>(lead)) + " then " +
                   std::to_string(length) + " spaces");
      EXPECT_TRUE(IsXmlSpaceRun(run.data(), run.size()));
      for (std::size_t at = 0; at < run.size(); ++at) {
        for (char other : others) {
          std::string broken = run;
          broken[at] = other;
          SCOPED_TRACE("byte " + std::to_string(static_cast<unsigned char>(other)) + " at " +
                       std::to_string(at));
          EXPECT_FALSE(IsXmlSpaceRun(broken.data(), broken.size()));
          // Only the given length is read: the same byte just past it counts
          // for nothing.
          EXPECT_TRUE(IsXmlSpaceRun(broken.data(), at));
        }
      }
    }
  }
}

TEST(XmlSpace, MixedBlanksAndLengthTypes) {
  struct Case {
    const char* text;
    bool blank;
  } cases[] = {
      {"", true},
      {"\r\n\t \n\n        \t        \r", true},
      {"        \n        \n        x", false},
      {"x        ", false},
      {"\t\t\t\t\t\t\t\t\t\t\t\t.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(IsXmlSpaceRun(text.data(), text.size()), c.blank);
    EXPECT_EQ(IsXmlSpaceRun(text.data(), static_cast<int>(text.size())), c.blank);
    std::u16string wide(text.begin(), text.end());
    EXPECT_EQ(IsXmlSpaceRun(wide.data(), static_cast<int>(wide.size())), c.blank);
  }
  // A negative count, as a UTF-16 handler may be given, holds no unit.
  EXPECT_TRUE(IsXmlSpaceRun("x", -1));
  EXPECT_TRUE(IsXmlSpaceRun(u"x", -1));
  // A UTF-16 unit whose low byte is a blank is not one.
  EXPECT_FALSE(IsXmlSpaceRun(u"\u0120", 1));
}

}  // namespace
}  // namespace nodus::sax
