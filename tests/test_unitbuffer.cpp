// The reader's reusable text buffers: appends of every size keep every unit.
#include <gtest/gtest.h>

#include <string>

#include "platform/sax/utf16.h"

namespace nodus::sax {
namespace {

// Pieces of every length from none to past the widest word a copy moves,
// appended one after another at every offset the buffer reaches: the text
// is the pieces joined, whatever their sizes.
template <class Unit>
void AppendEveryLength() {
  UnitBuffer<Unit> buffer;
  std::basic_string<Unit> expected;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n = 0; n <= 40; ++n) {
      std::basic_string<Unit> piece;
      for (std::size_t i = 0; i < n; ++i) {
        piece.push_back(static_cast<Unit>('a' + (i + n + round) % 26));
      }
      ASSERT_TRUE(buffer.Append(piece.data(), piece.size()));
      expected += piece;
      ASSERT_EQ(buffer.size(), expected.size());
      SCOPED_TRACE("after a piece of " + std::to_string(n));
      EXPECT_EQ(std::basic_string<Unit>(buffer.data(), buffer.size()), expected);
    }
  }
  buffer.Clear();
  EXPECT_EQ(buffer.size(), 0u);
  const Unit one[] = {'z'};
  ASSERT_TRUE(buffer.Append(one, 1));
  EXPECT_EQ(std::basic_string<Unit>(buffer.data(), buffer.size()), std::basic_string<Unit>(1, 'z'));
}

TEST(UnitBuffer, AppendsOfEveryLengthKeepEveryByte) { AppendEveryLength<char>(); }
TEST(UnitBuffer, AppendsOfEveryLengthKeepEveryUnit) { AppendEveryLength<char16_t>(); }

}  // namespace
}  // namespace nodus::sax
