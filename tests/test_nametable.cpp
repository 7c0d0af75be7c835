// The names of one load: equal bytes give one copy, any difference in any
// byte or in length gives another, and a name is read only within its
// length.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "config/nametable.h"
#include "platform/crt/alloc.h"
#include "platform/crt/arena.h"

namespace nodus {
namespace {

TEST(NameTable, EqualBytesShareOneCopy) {
  crt::Arena* arena = crt::Arena::Make();
  ASSERT_NE(arena, nullptr);
  NameTable table;
  // Every length up to past three words, and for each a variant differing
  // in one byte at every position; the bytes come from a block of exactly
  // the name's length, so that a read past it shows under the sanitizers.
  std::map<std::string, const char*> copies;
  // The first few dozen names of a load get copies of their own.
  for (int i = 0; i < 100; ++i) ASSERT_NE(table.Intern(arena, "warm-up", 7), nullptr);
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int round = 0; round < 2; ++round) {
    for (std::size_t length = 0; length <= base.size(); ++length) {
      for (std::size_t changed = 0; changed <= length; ++changed) {
        std::string name = base.substr(0, length);
        if (changed < length) name[changed] = '#';
        SCOPED_TRACE(name);
        std::unique_ptr<char[]> bytes(new char[length ? length : 1]);
        std::memcpy(bytes.get(), name.data(), length);
        const char* copy = table.Intern(arena, bytes.get(), length);
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(std::string(copy), name);
        auto [at, fresh] = copies.emplace(name, copy);
        EXPECT_EQ(fresh, round == 0);
        EXPECT_EQ(at->second, copy);
      }
    }
  }
  table.Clear();
  arena->Drop();
}

// A name interned with a value gives what Intern gives for the name, before
// the table and after it, and a terminated copy of the value, of any length,
// read only within it.
TEST(NameTable, ANameWithAValueIsInternedAsAlone) {
  crt::Arena* arena = crt::Arena::Make();
  ASSERT_NE(arena, nullptr);
  NameTable table;
  const char* shared = nullptr;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    std::string name = "k" + std::to_string(i % 3);
    std::string value(static_cast<std::size_t>(i % 40), static_cast<char>('a' + i % 26));
    std::unique_ptr<char[]> valueBytes(new char[value.size() ? value.size() : 1]);
    std::memcpy(valueBytes.get(), value.data(), value.size());
    char* valueCopy = nullptr;
    const char* copy = table.InternWithValue(arena, name.data(), name.size(), valueBytes.get(),
                                             value.size(), &valueCopy);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(valueCopy, nullptr);
    EXPECT_EQ(std::string(copy), name);
    EXPECT_EQ(std::string(valueCopy), value);
    // Past the first names the table shares one copy of each.
    if (name == "k0" && i >= 100) {
      if (!shared) shared = copy;
      EXPECT_EQ(copy, shared);
      EXPECT_EQ(table.Intern(arena, "k0", 2), shared);
    }
  }
  table.Clear();
  arena->Drop();
}

// A refused allocation, the table's or the arena's, gives null; the same
// name asked for again is copied, and names are shared as before.
TEST(NameTable, RefusedMemoryGivesNull) {
  crt::Arena* arena = crt::Arena::Make();
  ASSERT_NE(arena, nullptr);
  NameTable table;
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "n" + std::to_string(i);
    crt::FailNthAllocation(1);
    const char* copy = table.Intern(arena, name.data(), name.size());
    crt::FailNthAllocation(0);
    if (!copy) {
      ++refused;
      copy = table.Intern(arena, name.data(), name.size());
    }
    ASSERT_NE(copy, nullptr) << name;
    ASSERT_EQ(std::string(copy), name);
  }
  EXPECT_GT(refused, 2);
  const char* last = table.Intern(arena, "n2999", 5);
  EXPECT_EQ(table.Intern(arena, "n2999", 5), last);
  table.Clear();
  arena->Drop();
}

}  // namespace
}  // namespace nodus
