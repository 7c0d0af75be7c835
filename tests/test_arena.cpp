// The arena's blocks, from the heap and mapped on their own: every piece
// keeps its bytes, a block that cannot be had is a failure the allocation
// tests can provoke, and nothing mapped outlives the arena.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/cfgobj.h"
#include "config/cfgobjmaker.h"
#include "platform/crt/alloc.h"
#include "platform/crt/arena.h"
#include "platform/crt/kept.h"
#include "support/child.h"

namespace nodus {
namespace {

class ArenaBlocks : public ::testing::Test {
 protected:
  void TearDown() override { crt::FailNthAllocation(0); }
};

struct Piece {
  unsigned char* bytes;
  std::size_t size;
  unsigned char fill;
};

// Pieces small and large, past the heap's blocks into mapped ones and one
// larger than any block, each filled with its own byte: none overlaps
// another, each is aligned as asked, and all go back with the arena.
TEST_F(ArenaBlocks, EveryPieceKeepsItsBytes) {
  std::size_t mappedBefore = crt::MappedBytes();
  crt::Arena* arena = crt::Arena::Make();
  ASSERT_NE(arena, nullptr);
  const std::size_t sizes[] = {1, 24, 3000, 70'000, 300'000, 3'000'000, 40'000'000};
  std::vector<Piece> pieces;
  for (int round = 0; round < 40; ++round) {
    for (std::size_t size : sizes) {
      if (size > 1'000'000 && round % 8) continue;
      auto fill = static_cast<unsigned char>(pieces.size() % 251 + 1);
      auto* bytes = static_cast<unsigned char*>(arena->Allocate(size, alignof(std::max_align_t)));
      ASSERT_NE(bytes, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % alignof(std::max_align_t), 0u);
      std::memset(bytes, fill, size);
      pieces.push_back({bytes, size, fill});
    }
  }
  EXPECT_GT(crt::MappedBytes(), mappedBefore);
  for (const Piece& p : pieces) {
    SCOPED_TRACE(p.size);
    ASSERT_EQ(p.bytes[0], p.fill);
    ASSERT_EQ(p.bytes[p.size / 2], p.fill);
    ASSERT_EQ(p.bytes[p.size - 1], p.fill);
  }
  arena->Drop();
  EXPECT_EQ(crt::MappedBytes(), mappedBefore);
}

// Pieces of every size up to and past mapped blocks: each that shares a
// block finds the arena's owner from its own address, and one too large for
// any block has a block of its own (shift 0), after which pieces go on
// filling the blocks as before.
TEST_F(ArenaBlocks, PiecesFindTheArenasOwner) {
  crt::Arena* arena = crt::Arena::Make();
  ASSERT_NE(arena, nullptr);
  int owner = 0;
  arena->SetOwner(&owner);
  std::size_t shared = 0;
  std::size_t apart = 0;
  for (int round = 0; round < 200000; ++round) {
    std::size_t size = round == 10 ? 70'000 : round == 100'000 ? 40'000'000 : 8 + round % 200;
    unsigned shift = 99;
    void* piece = arena->Allocate(size, 8, &shift);
    ASSERT_NE(piece, nullptr);
    std::memset(piece, 1, size);
    if (shift == 0) {
      ++apart;
      continue;
    }
    ++shared;
    ASSERT_EQ(crt::Arena::OwnerOf(piece, shift), &owner) << round;
    ASSERT_EQ(crt::Arena::OwnerOf(static_cast<char*>(piece) + size - 1, shift), &owner) << round;
  }
  EXPECT_EQ(apart, 2u);
  EXPECT_EQ(shared, 200000u - 2);
  arena->Drop();
}

// Aligned pieces and strings taken in turn, strings of every length up to
// and past a block: every byte stays as written, aligned pieces stay
// aligned, and strings of one block lie side by side, with no padding.
TEST_F(ArenaBlocks, StringsAndObjectsShareBlocksWithoutPadding) {
  crt::Arena* arena = crt::Arena::Make();
  ASSERT_NE(arena, nullptr);
  std::vector<std::pair<void*, std::size_t>> objects;
  std::vector<std::string> texts;
  std::vector<char*> copies;
  std::size_t adjacent = 0;
  for (int round = 0; round < 50000; ++round) {
    std::size_t length = round == 20000 ? 100'000 : static_cast<std::size_t>(round % 23);
    texts.push_back(std::string(length, static_cast<char>('a' + round % 26)));
    char* copy = arena->CopyBytes(texts.back().data(), length);
    ASSERT_NE(copy, nullptr);
    if (!copies.empty() && copy + length + 1 == copies.back()) ++adjacent;
    copies.push_back(copy);
    std::size_t size = 8 + static_cast<std::size_t>(round % 5) * 8;
    void* object = arena->Allocate(size, 8);
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(object) % 8, 0u);
    std::memset(object, round % 251, size);
    objects.emplace_back(object, size);
  }
  for (std::size_t i = 0; i < copies.size(); ++i) ASSERT_EQ(copies[i], texts[i]) << i;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto* bytes = static_cast<unsigned char*>(objects[i].first);
    ASSERT_EQ(bytes[0], i % 251);
    ASSERT_EQ(bytes[objects[i].second - 1], i % 251);
  }
  // Only the first string of each block, and the one too large for any,
  // follows no other.
  EXPECT_GT(adjacent, copies.size() - 40);
  arena->Drop();
}

// The block a piece needs is refused, from the heap and mapped alike: null,
// with the pieces already handed out intact, and the next try succeeds.
TEST_F(ArenaBlocks, RefusedBlockIsAFailure) {
  struct Case {
    const char* name;
    std::size_t size;
    bool mapped;
  };
  const Case cases[] = {{"heap block", 10'000, false}, {"mapped block", 4'000'000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t mappedBefore = crt::MappedBytes();
    crt::Arena* arena = crt::Arena::Make();
    ASSERT_NE(arena, nullptr);
    char* first = arena->CopyBytes("kept", 4);
    ASSERT_NE(first, nullptr);
    crt::FailNthAllocation(1);
    EXPECT_EQ(arena->Allocate(c.size, 8), nullptr);
    EXPECT_EQ(crt::AllocationsSinceArmed(), 1);
    crt::FailNthAllocation(0);
    EXPECT_EQ(crt::MappedBytes(), mappedBefore);
    void* piece = arena->Allocate(c.size, 8);
    ASSERT_NE(piece, nullptr);
    std::memset(piece, 'x', c.size);
    EXPECT_EQ(crt::MappedBytes() > mappedBefore, c.mapped);
    EXPECT_STREQ(first, "kept");
    arena->Drop();
    EXPECT_EQ(crt::MappedBytes(), mappedBefore);
  }
}

std::string ManyElements(int count) {
  std::string xml = "<cfg>";
  for (int i = 0; i < count; ++i) {
    xml +=
        "<item id=\"" + std::to_string(i) + "\" value=\"v\">text " + std::to_string(i) + "</item>";
  }
  return xml + "</cfg>";
}

// A thread keeps the heap blocks of its last arena for its next: the next
// arena's first piece is where the last one's was, a kept block refused by
// an armed failure is a failure like a block from the heap, what a thread
// keeps stays within its bound, and it goes back when the thread ends.
TEST_F(ArenaBlocks, AThreadsNextArenaServesFromItsKeptBlocks) {
  std::size_t threadsBefore = crt::KeptByThread::Threads();
  std::thread thread([] {
    EXPECT_EQ(crt::Arena::KeptBytes(), 0u);
    crt::Arena* first = crt::Arena::Make();
    ASSERT_NE(first, nullptr);
    // Past the first block into the second, and a string at the top of each.
    void* piece = first->Allocate(24, 8);
    ASSERT_NE(piece, nullptr);
    ASSERT_NE(first->Allocate(3000, 8), nullptr);
    first->Drop();
    std::size_t kept = crt::Arena::KeptBytes();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, std::size_t{4} << 20);

    crt::Arena* next = crt::Arena::Make();
    ASSERT_NE(next, nullptr);
    crt::FailNthAllocation(1);
    EXPECT_EQ(next->Allocate(24, 8), nullptr);
    EXPECT_EQ(crt::AllocationsSinceArmed(), 1);
    crt::FailNthAllocation(0);
    void* again = next->Allocate(24, 8);
    EXPECT_EQ(again, piece);
    ASSERT_NE(again, nullptr);
    std::memset(again, 'x', 24);
    char* text = next->CopyBytes("kept", 4);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "kept");
    next->Drop();
  });
  thread.join();
  EXPECT_EQ(crt::KeptByThread::Threads(), threadsBefore);
}

// Loads one after another on a thread, each released before the next:
// every tree is whole, and the thread keeps no more than one of each block
// whatever the size of the loads.
TEST_F(ArenaBlocks, LoadsOnAThreadKeepABoundedSetOfBlocks) {
  std::size_t threadsBefore = crt::KeptByThread::Threads();
  std::thread thread([] {
    CfgObjMaker maker;
    const int counts[] = {1, 40, 3, 400, 2, 40, 1};
    for (int count : counts) {
      SCOPED_TRACE(count);
      std::string xml = ManyElements(count);
      RCfgObj* root = maker.LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
      ASSERT_NE(root, nullptr);
      int items = 0;
      RCfgObj* last = nullptr;
      for (RCfgObj* item = root->GetFirstChild(); item; item = item->GetNextSibling()) {
        ++items;
        last = item;
      }
      EXPECT_EQ(items, count);
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(std::string(last->GetText()), "text " + std::to_string(count - 1));
      root->Release();
      std::size_t kept = crt::Arena::KeptBytes();
      EXPECT_GT(kept, 0u);
      EXPECT_LE(kept, std::size_t{126} << 10);
    }
  });
  thread.join();
  EXPECT_EQ(crt::KeptByThread::Threads(), threadsBefore);
}

// A load whose tree needs mapped blocks: each of its allocations fails in
// turn, the mapped ones among them, each in a child, and the load gives null
// with nothing left mapped (or, in a handler factory, ends the process by
// design); once none fails the tree is whole, and its release gives every
// mapped byte back.
TEST_F(ArenaBlocks, EveryAllocationOfALargeLoadFailsInTurn) {
  constexpr int kItems = 3000;
  constexpr int kFailedCleanly = 0;
  constexpr int kWhole = 10;
  std::string xml = ManyElements(kItems);
  long points = 0;
  for (long n = 1;; ++n) {
    test::ChildResult child = test::InChild([&] {
      CfgObjMaker maker;
      std::size_t mappedBefore = crt::MappedBytes();
      crt::FailNthAllocation(n);
      RCfgObj* root = maker.LoadFromBuffer(xml.data(), static_cast<int32_t>(xml.size()), "");
      long made = crt::AllocationsSinceArmed();
      crt::FailNthAllocation(0);
      if (n <= made) {
        if (root) {
          root->Release();
          return 1;
        }
        return crt::MappedBytes() == mappedBefore ? kFailedCleanly : 2;
      }
      if (!root) return 3;
      bool mapped = crt::MappedBytes() > mappedBefore;
      int items = 0;
      RCfgObj* last = nullptr;
      for (RCfgObj* item = root->GetFirstChild(); item; item = item->GetNextSibling()) {
        ++items;
        last = item;
      }
      bool whole = items == kItems && std::strcmp(last->GetAttrValue("id"), "2999") == 0 &&
                   std::strcmp(last->GetText(), "text 2999") == 0;
      root->Release();
      if (!mapped) return 4;
      if (!whole) return 5;
      return crt::MappedBytes() == mappedBefore ? kWhole : 6;
    });
    if (child.signal == SIGABRT && child.err.find("config/msxmlsax:") != std::string::npos &&
        child.err.find("Assertion `") != std::string::npos) {
      continue;
    }
    ASSERT_EQ(child.signal, 0) << "allocation " << n << " crashed:\n" << child.err;
    if (child.exitCode == kWhole) break;
    ASSERT_EQ(child.exitCode, kFailedCleanly) << "allocation " << n << "\n" << child.err;
    ++points;
  }
  EXPECT_GT(points, 0);
}

}  // namespace
}  // namespace nodus
