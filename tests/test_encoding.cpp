// Encoding sniffing over files and buffers, and the conversion of UTF-16
// text to narrow strings. Sniff cases each run in a process of their own
// (ctest starts one per case), since selecting the locale cannot be undone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "config/encoding.h"
#include "platform/crt/alloc.h"
#include "platform/crt/codepage.h"
#include "platform/crt/locale.h"
#include "support/files.h"

namespace nodus {
namespace {

// newlocale builds a locale object without installing it, so this probe leaves the process locale,
// which the tests compare, untouched.
bool SystemHasGbkLocale() {
  locale_t locale = newlocale(LC_ALL_MASK, "zh_CN.GBK", static_cast<locale_t>(nullptr));
  if (locale) freelocale(locale);
  return locale != nullptr;
}

std::string Fixture(const std::string& name) {
  return std::string(NODUS_TEST_DATA) + "/encoding/" + name;
}

// With a null name setlocale only reports. The result is copied into a string because a later
// setlocale may overwrite the text it points to.
std::string CurrentLocaleName() { return std::setlocale(LC_ALL, nullptr); }

// The narrow form of `units` under the code page in force.
std::string Narrow(const std::u16string& units) {
  crt::NarrowBuffer buffer;
  bool converted = WideToNarrow(units.data(), units.size(), &buffer);
  // The ASSERT macros need a function returning void, so a failure is recorded here and "<failed>"
  // is returned for the caller's comparison to miss as well.
  EXPECT_TRUE(converted);
  std::string result = converted ? std::string(buffer.bytes, buffer.length) : "<failed>";
  if (converted) {
    // The terminator stands just past `length` and is not counted in it.
    EXPECT_EQ(buffer.bytes[buffer.length], '\0');
  }
  // The bytes were copied into `result` above, so the buffer can go.
  crt::FreeNarrowBuffer(&buffer);
  return result;
}

// A declaration whose value is closed by the quote at byte `quoteAt`, or not
// at all when `quoteAt` is 0.
std::string LongValue(std::size_t quoteAt) {
  std::string bytes = "<?xml version=\"1.0\" encoding=\"";
  std::size_t end = quoteAt ? quoteAt : 2000;
  // The prefix is 30 bytes, so quoteAt 1023 adds 993 letters and the quote lands at offset 1023. A
  // non-zero quoteAt below 30 would make this count wrap round.
  bytes.append(end - bytes.size(), 'A');
  if (quoteAt) bytes += "\"?>\n<cfg/>\n";
  return bytes;
}

// One document and what sniffing it must give. A result of 0 goes with GBK unless the document
// declares ISO-8859-1, which leaves the locale alone, as does the error -2.
struct SniffCase {
  const char* name;
  std::string bytes;    // the document's bytes
  const char* fixture;  // its fixture file, or null to write `bytes` out
  int32_t expected;
  bool selectsGbk;
  bool fileToo;        // also sniffed from a file (buffer-only cases test `length`)
  std::size_t length;  // bytes offered from the buffer; SIZE_MAX for all
};

// The cases sit on the edges of the search. In the two buffer-only Latin-1 cases the value starts
// at byte 30 and its closing quote is byte 40: 35 bytes stop after "ISO-8" and give -2, while 41
// bytes just include the quote and give 0. Behind 60 or 58 spaces the marker begins at byte 65 or
// 63, and neither is recognised, so both documents count as having no declaration. A quote at 1023
// is found, one at 1024 is not.
std::vector<SniffCase> SniffCases() {
  std::vector<SniffCase> cases = {
      {"Utf8", "", "utf8.xml", 0, true, true, SIZE_MAX},
      {"Gbk", "", "gbk.xml", 0, true, true, SIZE_MAX},
      {"Gb2312", "", "gb2312.xml", 0, true, true, SIZE_MAX},
      {"NoDeclaration", "", "no-declaration.xml", 0, true, true, SIZE_MAX},
      {"Latin1LowerCase", "", "latin1.xml", 0, false, true, SIZE_MAX},
      {"SingleQuotesNotRecognised", "", "single-quotes.xml", 0, true, true, SIZE_MAX},
      {"Utf16", "", "utf16.xml", 0, true, true, SIZE_MAX},
      {"Latin1ValuePastHead", "", "latin1-past-head.xml", 0, false, true, SIZE_MAX},
      {"Utf8ValuePastHead", "", "utf8-past-head.xml", 0, true, true, SIZE_MAX},
      {"MarkerPastHead", std::string(60, ' ') + "<cfg encoding=\"ISO-8859-1\"/>", nullptr, 0, true,
       true, SIZE_MAX},
      {"MarkerAcrossHeadEnd", std::string(58, ' ') + "<cfg encoding=\"ISO-8859-1\"/>", nullptr, 0,
       true, true, SIZE_MAX},
      {"Latin1MixedCase", "<?xml version=\"1.0\" encoding=\"Iso-8859-1\"?><cfg/>", nullptr, 0,
       false, true, SIZE_MAX},
      {"Latin1Underscore", "<?xml version=\"1.0\" encoding=\"ISO_8859-1\"?><cfg/>", nullptr, 0,
       true, true, SIZE_MAX},
      {"NameLongerThanAnyField", "<?xml version=\"1.0\" encoding=\"ISO-8859-1-AND-MORE\"?><cfg/>",
       nullptr, 0, true, true, SIZE_MAX},
      {"ClosedAtLastSearchedByte", LongValue(1023), nullptr, 0, true, true, SIZE_MAX},
      {"ClosedJustPastSearch", LongValue(1024), nullptr, -2, false, true, SIZE_MAX},
      {"NeverClosed", LongValue(0), nullptr, -2, false, true, SIZE_MAX},
      {"NulBeforeQuote", std::string("<?xml encoding=\"UTF\0-8\"?>", 26), nullptr, -2, false, true,
       SIZE_MAX},
      {"BufferEndsBeforeQuote", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><cfg/>", nullptr,
       -2, false, false, 35},
      {"BufferEndsAfterQuote", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><cfg/>", nullptr, 0,
       false, false, 41},
      {"EmptyBuffer", "", nullptr, 0, true, false, 0},
  };
  // Fixture bytes are loaded here so that the buffer run sees the same document as the file run.
  // The reference matters, as a copy would lose them.
  for (SniffCase& c : cases) {
    if (c.fixture) c.bytes = test::ReadFile(Fixture(c.fixture));
  }
  return cases;
}

struct SniffParam {
  SniffCase sniff;
  bool fromFile;
};

// Every case runs from a buffer, and those with fileToo run again from a file. A file has no way
// to offer only part of its bytes, so the cases with a `length` of their own stay with the buffer.
std::vector<SniffParam> SniffParams() {
  std::vector<SniffParam> params;
  for (const SniffCase& c : SniffCases()) {
    params.push_back({c, false});
    if (c.fileToo) params.push_back({c, true});
  }
  return params;
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SniffParam& param, std::ostream* os) {
  *os << param.sniff.name << (param.fromFile ? " from a file" : " from a buffer");
}

class Sniff : public testing::TestWithParam<SniffParam> {};

TEST_P(Sniff, ResultAndLocale) {
  const SniffCase& c = GetParam().sniff;
  // Once GBK is selected it stays for the life of the process, and the cases that expect the
  // locale untouched could no longer be judged.
  if (crt::CurrentNarrowCodePage() == crt::NarrowCodePage::kGbk) {
    GTEST_SKIP() << "needs a process in which GBK was never selected";
  }
  // Only the case with length 0 may be empty. Any other empty document means that its fixture did
  // not load.
  ASSERT_FALSE(c.bytes.empty() && c.length != 0) << "fixture missing";
  const std::string localeBefore = CurrentLocaleName();
  int32_t result;
  if (GetParam().fromFile) {
    test::TempDir dir;
    // Fixtures are read where they lie. Other documents are written into a temporary directory
    // that has to outlive the read, so `dir` is declared in the same block as the call.
    std::string path = c.fixture ? Fixture(c.fixture) : dir.File("document.xml");
    if (!c.fixture) {
      ASSERT_TRUE(test::WriteFile(path, c.bytes));
    }
    // Reading the declaration and acting on it are separate steps, and SelectLocaleFor passes on
    // the status of the first.
    result = SelectLocaleFor(ReadDeclaredEncoding(path.c_str(), nullptr, 0));
  } else {
    std::size_t length = c.length == SIZE_MAX ? c.bytes.size() : c.length;
    result = SelectLocaleFor(ReadDeclaredEncoding(nullptr, c.bytes.data(), length));
  }
  EXPECT_EQ(result, c.expected);
  if (c.selectsGbk) {
    EXPECT_EQ(crt::CurrentNarrowCodePage(), crt::NarrowCodePage::kGbk);
    // Chinese text survives whether or not the system has a GBK locale.
    EXPECT_EQ(Narrow(u"\u4e2d"), "\xd6\xd0");
    // The narrow code page turns to GBK even where the system has no such locale, so the locale's
    // name can be checked only where it is installed.
    if (SystemHasGbkLocale()) {
      EXPECT_EQ(CurrentLocaleName(), "zh_CN.GBK");
    }
  } else {
    // Neither the code page nor the locale may have moved, whether the document was Latin-1 or an
    // error.
    EXPECT_EQ(crt::CurrentNarrowCodePage(), crt::NarrowCodePage::kLocale);
    EXPECT_EQ(CurrentLocaleName(), localeBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Sniff, testing::ValuesIn(SniffParams()),
                         [](const testing::TestParamInfo<SniffParam>& info) {
                           // Test names must be unique and hold no spaces, hence the suffix and
                           // the run-together case names.
                           return std::string(info.param.sniff.name) +
                                  (info.param.fromFile ? "_File" : "_Buffer");
                         });

TEST(SniffSource, MissingFileOrNoSourceChangesNothing) {
  const std::string localeBefore = CurrentLocaleName();
  test::TempDir dir;
  EXPECT_EQ(SelectLocaleFor(ReadDeclaredEncoding(dir.File("absent.xml").c_str(), nullptr, 0)), -1);
  // Null for both path and buffer is an error, unlike the EmptyBuffer case above, where a real
  // pointer with length 0 gives 0 and selects GBK.
  EXPECT_EQ(SelectLocaleFor(ReadDeclaredEncoding(nullptr, nullptr, 0)), -1);
  // This holds only in a process where GBK was never selected.
  EXPECT_EQ(crt::CurrentNarrowCodePage(), crt::NarrowCodePage::kLocale);
  EXPECT_EQ(CurrentLocaleName(), localeBefore);
}

// Reading a declaration is only that: the locale is the next step's.
TEST(SniffSource, ReadingTheDeclarationLeavesTheLocale) {
  if (crt::CurrentNarrowCodePage() == crt::NarrowCodePage::kGbk) {
    GTEST_SKIP() << "needs a process in which GBK was never selected";
  }
  const std::string localeBefore = CurrentLocaleName();
  struct Case {
    const char* name;
    std::string bytes;
    bool latin1;
  };
  const Case cases[] = {
      {"UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", false},
      {"latin1", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a/>", true},
      {"no declaration", "<a/>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "latin1" case is written in lower case here, and the flag must still be set. A missing
    // declaration is no error: its status is 0 and the flag stays false.
    DeclaredEncoding declared = ReadDeclaredEncoding(nullptr, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(declared.status, 0);
    EXPECT_EQ(declared.latin1, c.latin1);
    EXPECT_EQ(crt::CurrentNarrowCodePage(), crt::NarrowCodePage::kLocale);
    EXPECT_EQ(CurrentLocaleName(), localeBefore);
  }
}

// The sniff of an open file hands back the head it read, and the rest of
// the file is still there to read after it.
TEST(SniffSource, OpenFileGivesBackItsHead) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    int32_t expected;
  };
  // The unclosed value is 30 + 1100 bytes with no closing quote, hence -2. The last document is
  // 5028 bytes, more than the 4096 of `head`, so part of it has to come from the reads that
  // follow.
  const Case cases[] = {
      {"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", 0},
      {"unclosed value", "<?xml version=\"1.0\" encoding=\"" + std::string(1100, 'x'), -2},
      {"empty", "", 0},
      {"longer than the head", "<?xml version=\"1.0\"?><a>" + std::string(5000, 'y') + "</a>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("document.xml");
    ASSERT_TRUE(test::WriteFile(path, c.bytes));
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char head[4096];
    std::size_t n = 0;
    EXPECT_EQ(ReadDeclaredEncodingOfHead(fd, head, sizeof head, &n).status, c.expected);
    // A file shorter than kSniffHeadBytes must come back whole, the empty one as 0 bytes. A longer
    // file gives at least that many, and may give more.
    EXPECT_GE(n, std::min(c.bytes.size(), kSniffHeadBytes));
    std::string whole(head, n);
    char rest[8192];
    // Reading goes on from wherever the sniff left the file offset. Head and rest together must
    // equal the document, so a byte lost or read twice between them would show.
    for (ssize_t got; (got = ::read(fd, rest, sizeof rest)) > 0;) whole.append(rest, got);
    EXPECT_EQ(whole, c.bytes);
    ::close(fd);
  }
}

TEST(SniffSource, SelectsTheSystemGbkLocaleWhereInstalled) {
  if (!SystemHasGbkLocale()) GTEST_SKIP() << "zh_CN.GBK is not installed";
  ASSERT_EQ(SelectLocaleFor(ReadDeclaredEncoding(Fixture("utf8.xml").c_str(), nullptr, 0)), 0);
  EXPECT_EQ(CurrentLocaleName(), "zh_CN.GBK");
  EXPECT_STREQ(crt::CurrentCodeset(), "GBK");
  // A later ISO-8859-1 document leaves it in force.
  ASSERT_EQ(SelectLocaleFor(ReadDeclaredEncoding(Fixture("latin1.xml").c_str(), nullptr, 0)), 0);
  // ISO-8859-1 means "leave the locale as it is", not "go back to the first one", so the result
  // depends on the documents sniffed before.
  EXPECT_EQ(CurrentLocaleName(), "zh_CN.GBK");
  EXPECT_EQ(crt::CurrentNarrowCodePage(), crt::NarrowCodePage::kGbk);
}

TEST(WideToNarrow, GbkForms) {
  crt::SelectChineseLocale();
  ASSERT_EQ(crt::CurrentNarrowCodePage(), crt::NarrowCodePage::kGbk);
  std::u16string name70;
  std::string name70Gbk;
  // 35 rounds of two units make 70 units and 105 bytes, as the Chinese character takes two bytes.
  for (int i = 0; i < 35; ++i) {
    name70 += u"n\u540d";  // "n" and a Chinese character
    name70Gbk += "n\xc3\xfb";
  }
  std::u16string chunk1500;
  std::string chunk1500Gbk;
  // 500 rounds of three units make 1500 units and 2000 bytes, to show that long text is not cut or
  // split inside a character.
  for (int i = 0; i < 500; ++i) {
    chunk1500 += u"ab\u4e2d";
    chunk1500Gbk += "ab\xd6\xd0";
  }
  const std::u16string value5000(5000, u'v');
  // Whatever GBK cannot hold becomes a single "?" per character, not per unit: a surrogate pair
  // gives one, and so does a lone surrogate of either kind. The text around it is kept. The euro
  // sign is the one byte 0x80, as in Windows code page 936.
  struct Case {
    const char* name;
    std::u16string units;
    std::string expected;
  } cases[] = {
      {"ascii", u"abc", "abc"},
      {"two Chinese characters", u"\u4e2d\u6587", "\xd6\xd0\xce\xc4"},
      {"ascii then Chinese", u"a\u4e2d", "a\xd6\xd0"},
      {"multiplication sign", u"\u00d7", "\xa1\xc1"},
      {"euro sign, one byte", u"\u20ac", "\x80"},
      {"unrepresentable unit", u"x\uac00y", "x?y"},
      {"surrogate pair is one character", u"a\U0001F600b", "a?b"},
      {"lone low surrogate", std::u16string(u"a") + char16_t(0xDC00) + u"b", "a?b"},
      {"lone high surrogate at end", std::u16string(u"ab") + char16_t(0xD83D), "ab?"},
      {"empty", u"", ""},
      {"name of 70 units whole", name70, name70Gbk},
      {"chunk of 1500 units whole", chunk1500, chunk1500Gbk},
      {"value of 5000 units whole", value5000, std::string(5000, 'v')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string narrow = Narrow(c.units);
    EXPECT_EQ(narrow, c.expected);
    EXPECT_EQ(narrow.size(), c.expected.size());
  }
}

TEST(WideToNarrow, ReusedBufferNeedsNoAllocation) {
  crt::SelectChineseLocale();
  crt::NarrowBuffer buffer;
  const std::u16string longText(3000, u'\u4e2d');
  ASSERT_TRUE(WideToNarrow(longText.data(), longText.size(), &buffer));
  // 3000 characters of two bytes each.
  EXPECT_EQ(buffer.length, 6000u);
  const std::size_t capacity = buffer.capacity;
  // Any allocation from here on would fail the conversion.
  crt::FailNthAllocation(1);
  const std::u16string shorter = u"host\u540d";
  bool converted = WideToNarrow(shorter.data(), shorter.size(), &buffer);
  // The count is read before the failure is turned off, and the checks wait until after it, so
  // that only the conversion runs while it is armed.
  long allocations = crt::AllocationsSinceArmed();
  crt::FailNthAllocation(0);
  EXPECT_TRUE(converted);
  EXPECT_EQ(allocations, 0);
  // Built without a length, this string ends at the first NUL. It therefore also shows that the
  // shorter text got its own terminator and does not run on into the 6000 bytes left from before.
  EXPECT_EQ(std::string(buffer.bytes), "host\xc3\xfb");
  EXPECT_EQ(buffer.length, 6u);
  // The buffer keeps its size for the next long text instead of shrinking to 6 bytes.
  EXPECT_EQ(buffer.capacity, capacity);
  crt::FreeNarrowBuffer(&buffer);
}

TEST(WideToNarrow, FailsWhenTheBufferCannotGrow) {
  crt::SelectChineseLocale();
  crt::NarrowBuffer buffer;
  crt::FailNthAllocation(1);
  // A fresh buffer has no room, so even three letters need the allocation that is set to fail.
  bool converted = WideToNarrow(u"abc", 3, &buffer);
  crt::FailNthAllocation(0);
  EXPECT_FALSE(converted);
  EXPECT_EQ(buffer.length, 0u);
  // Freeing is still allowed after a failed conversion, so callers can do it on every path.
  crt::FreeNarrowBuffer(&buffer);
}

}  // namespace
}  // namespace nodus
