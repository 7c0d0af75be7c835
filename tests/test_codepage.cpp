// The narrow code page in force and the UTF-16 conversions behind it. Cases
// that select a locale rely on running in a process of their own.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "platform/crt/codepage.h"
#include "platform/crt/locale.h"
#include "platform/sax/utf16.h"

namespace nodus::crt {
namespace {

std::string Convert(const std::u16string& units, const char* codeset) {
  NarrowBuffer buffer;
  bool converted = codeset ? WideToCodeset(units.data(), units.size(), codeset, &buffer)
                           : WideToGbk(units.data(), units.size(), &buffer);
  std::string result = converted ? std::string(buffer.bytes, buffer.length) : "<failed>";
  FreeNarrowBuffer(&buffer);
  return result;
}

std::string InForce(const std::u16string& units) {
  return CurrentNarrowCodePage() == NarrowCodePage::kGbk ? Convert(units, nullptr)
                                                         : Convert(units, CurrentCodeset());
}

TEST(NarrowCodePage, FollowsTheLocaleUntilGbkIsSelected) {
  ASSERT_EQ(CurrentNarrowCodePage(), NarrowCodePage::kLocale);
  EXPECT_EQ(InForce(u"abc"), "abc");
  // The C locale's code page is ASCII.
  EXPECT_EQ(InForce(u"a\u4e2d"), "a?");
}

TEST(NarrowCodePage, GbkWithoutASystemLocale) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  const char* const missing[] = {"xx_NOWHERE.GBK", "yy_NOWHERE.gbk"};
  EXPECT_FALSE(SelectGbkLocaleFrom(missing, 2));
  EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before);
  EXPECT_EQ(CurrentNarrowCodePage(), NarrowCodePage::kGbk);
  EXPECT_EQ(InForce(u"a\u4e2d\u6587"), "a\xd6\xd0\xce\xc4");
  // Once the host selects a locale of its own, narrow text follows it.
  if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "C.UTF-8 is not installed";
  EXPECT_EQ(CurrentNarrowCodePage(), NarrowCodePage::kLocale);
  EXPECT_EQ(InForce(u"a\u4e2d"), "a\xe4\xb8\xad");
}

TEST(NarrowCodePage, GbkAfterEitherKindOfSelection) {
  bool system = SelectChineseLocale();
  EXPECT_EQ(CurrentNarrowCodePage(), NarrowCodePage::kGbk);
  EXPECT_EQ(InForce(u"\u00d7"), "\xa1\xc1");
  if (system) {
    EXPECT_STREQ(CurrentCodeset(), "GBK");
    // Selecting again keeps it.
    EXPECT_TRUE(SelectChineseLocale());
    EXPECT_EQ(CurrentNarrowCodePage(), NarrowCodePage::kGbk);
  }
}

TEST(WideToCodeset, ThroughIconv) {
  std::u16string many;
  std::string manyUtf8;
  for (int i = 0; i < 3000; ++i) {
    many += u"\u4e2d";
    manyUtf8 += "\xe4\xb8\xad";
  }
  struct Case {
    const char* codeset;
    std::u16string units;
    std::string expected;
  } cases[] = {
      {"UTF-8", u"abc", "abc"},
      {"UTF-8", u"a\u4e2db",
       "a\xe4\xb8\xad"
       "b"},
      {"UTF-8", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"UTF-8", std::u16string(u"a") + char16_t(0xDC00) + u"b", "a?b"},
      {"UTF-8", std::u16string(u"a") + char16_t(0xD83D), "a?"},
      {"UTF-8", many, manyUtf8},
      {"ISO-8859-1", u"caf\u00e9 \u4e2d!", "caf\xe9 ?!"},
      {"ISO-8859-1", u"\U0001F600x", "?x"},
      {"ANSI_X3.4-1968", u"\u00e9\u00e9a", "??a"},
      {"NO-SUCH-CODESET", u"ab\u00e9\U0001F600c", "ab??c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codeset);
    EXPECT_EQ(Convert(c.units, c.codeset), c.expected);
  }
}

// Every unit of the Basic Multilingual Plane converts as the system's own
// GBK converter converts it alone, or to '?' where it refuses it.
TEST(WideToGbk, AgreesWithTheSystemConverterOnEveryUnit) {
  iconv_t cd = iconv_open("GBK", "UTF-16LE");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::u16string all;
  std::string expected;
  for (unsigned unit = 1; unit < 0x10000; ++unit) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    char16_t source = static_cast<char16_t>(unit);
    unsigned char bytes[2] = {static_cast<unsigned char>(unit),
                              static_cast<unsigned char>(unit >> 8)};
    char target[8];
    char* in = reinterpret_cast<char*>(bytes);
    std::size_t inLeft = 2;
    char* out = target;
    std::size_t outLeft = sizeof target;
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1)) {
      expected += '?';
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      expected.append(target, out);
    }
    all += source;
  }
  iconv_close(cd);
  std::string converted = Convert(all, nullptr);
  ASSERT_EQ(converted.size(), expected.size());
  EXPECT_TRUE(converted == expected);
}

// Copies ASCII whole and refuses text with a byte of 0x80 or more
// wherever it sits, inside or after the eight-byte steps.
TEST(CopyAsciiToNarrow, CopiesAsciiOnly) {
  NarrowBuffer out;
  for (std::size_t length = 0; length <= 19; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i);
    SCOPED_TRACE(length);
    ASSERT_EQ(CopyAsciiToNarrow(text.data(), length, &out), AsciiCopy::kCopied);
    EXPECT_EQ(std::string(out.bytes, out.length), text);
    EXPECT_EQ(out.bytes[length], '\0');
    for (std::size_t at = 0; at < length; ++at) {
      for (char high : {'\x80', '\xFF'}) {
        std::string mixed = text;
        mixed[at] = high;
        EXPECT_EQ(CopyAsciiToNarrow(mixed.data(), length, &out), AsciiCopy::kNotAscii) << at;
      }
    }
  }
  FreeNarrowBuffer(&out);
}

// Reads whole words, the last overlapping the one before: every length
// around a word's edge, a byte of 0x80 or more at each place, and never a
// byte outside the text (the neighbours are high bytes, and the text has a
// block of its own so that a read past either end is an error under ASan).
TEST(IsAsciiText, EveryPlaceOfEveryLength) {
  struct Case {
    const char* what;
    std::string bytes;  // put at each place in turn
  };
  const Case cases[] = {
      {"continuation byte alone", "\x80"}, {"highest byte", "\xFF"},
      {"GBK lead and trail", "\xD6\xF7"},  {"UTF-8 of U+4E2D", "\xE4\xB8\xAD"},
      {"UTF-8 lead cut off", "\xE4"},
  };
  for (std::size_t length = 0; length <= 26; ++length) {
    SCOPED_TRACE(length);
    std::string ascii;
    for (std::size_t i = 0; i < length; ++i) ascii += static_cast<char>(0x20 + (i * 7) % 0x5F);
    std::string framed = "\xFF" + ascii + "\xFF";
    EXPECT_TRUE(IsAsciiText(framed.data() + 1, length));
    std::vector<char> own(ascii.begin(), ascii.end());
    EXPECT_TRUE(IsAsciiText(own.data(), own.size()));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      for (std::size_t at = 0; at + c.bytes.size() <= length; ++at) {
        std::vector<char> mixed(ascii.begin(), ascii.end());
        std::copy(c.bytes.begin(), c.bytes.end(), mixed.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_FALSE(IsAsciiText(mixed.data(), mixed.size())) << at;
      }
    }
  }
}

// GBK straight from UTF-8 gives what the way through UTF-16 gives: every
// character of the Basic Multilingual Plane, at each distance from an
// eight-byte step, and malformed or cut-off sequences, which become U+FFFD
// on that way.
TEST(Utf8ToGbk, SameBytesAsThroughUtf16) {
  auto throughUtf16 = [](const std::string& utf8) {
    std::u16string units(utf8.size(), u'\0');
    units.resize(sax::Utf8ToUtf16(utf8.data(), utf8.size(), units.data()));
    return Convert(units, nullptr);
  };
  auto direct = [](const std::string& utf8) {
    NarrowBuffer buffer;
    bool converted = Utf8ToGbk(utf8.data(), utf8.size(), &buffer);
    std::string result = converted ? std::string(buffer.bytes, buffer.length) : "<failed>";
    FreeNarrowBuffer(&buffer);
    return result;
  };
  std::string every;
  for (char32_t cp = 0x80; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    every += std::string(cp % 9, 'a');
    if (cp < 0x800) {
      every += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      every += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                static_cast<char>(0x80 | (cp & 0x3F))};
    }
  }
  ASSERT_EQ(direct(every), throughUtf16(every));
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"ASCII across the steps", "abcdefghijklmnopq"},
      {"outside the Basic Multilingual Plane", "a\xF0\x9F\x98\x80z"},
      {"continuation byte alone",
       "ab\x80"
       "cd"},
      {"overlong forms", "\xC0\xAF|\xE0\x80\xAF|\xF0\x80\x80\xAF"},
      {"encoded surrogate", "x\xED\xA0\x80y"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead bytes 0xF5 and 0xFF", "\xF5\x80\xFF"},
      {"lead cut off by the end", "abcdefgh\xE4\xB8"},
      {"lead cut off by ASCII",
       "\xE4\xB8"
       "abc\xC3"},
      {"characters GBK lacks", "\xE0\xB8\x81\xEF\xBF\xBD"},
  };
  for (const auto& [name, utf8] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(direct(utf8), throughUtf16(utf8));
  }
}

TEST(WideToGbk, SameResultOnManyThreadsAtOnce) {
  const std::u16string text = u"<db name=\"\u4e3b\u5e93\">\u00d7 host</db>";
  const std::string expected = "<db name=\"\xd6\xf7\xbf\xe2\">\xa1\xc1 host</db>";
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::string& result : results) {
    threads.emplace_back([&text, &result] { result = Convert(text, nullptr); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace nodus::crt
