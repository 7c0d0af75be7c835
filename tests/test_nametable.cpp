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

// Once its memory is refused the load fails; after a clear the table works
// again.
TEST(NameTable, RefusedTableIsAFailure) {
  crt::Arena* arena = crt::Arena::Make();
  ASSERT_NE(arena, nullptr);
  NameTable table;
  crt::FailNthAllocation(1);
  const char* refused = table.Intern(arena, "name", 4);
  crt::FailNthAllocation(0);
  EXPECT_EQ(refused, nullptr);
  const char* copy = table.Intern(arena, "name", 4);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(table.Intern(arena, "name", 4), copy);
  table.Clear();
  arena->Drop();
}

}  // namespace
}  // namespace nodus
