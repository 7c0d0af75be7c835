// A bump allocator for objects that are made together and die together: the
// nodes of one loaded tree and their strings. Pieces are never freed one by
// one; the blocks go back when the last holder lets go.
#ifndef NODUS_PLATFORM_CRT_ARENA_H
#define NODUS_PLATFORM_CRT_ARENA_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/crt/bytes.h"

namespace nodus::crt {

class Arena {
 public:
  // An empty arena with one hold (the maker's), or null when memory is short.
  static Arena* Make();

  // Adds or drops `count` holds; the arena and every piece it handed out go
  // when the last is dropped.
  void Hold(std::size_t count = 1) { holds_.fetch_add(count, std::memory_order_relaxed); }
  // Hold() while no other thread can reach the arena (a tree being built):
  // a plain increment, without the bus lock of an atomic one.
  void HoldUnshared() {
    holds_.store(holds_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void Drop(std::size_t count = 1);

  // Bytes of the heap blocks the calling thread keeps for its next arenas
  // once its last went: at most 126 KB, given back as the thread ends.
  static std::size_t KeptBytes();

  // What the arena's user records as its owner, found again from any piece
  // of it: blocks start at a multiple of their own size, a power of two,
  // and know their arena, so a piece needs no pointer back of its own.
  void SetOwner(void* owner) { owner_ = owner; }
  // The owner of the arena of `piece`, which Allocate placed in a block of
  // `blockShift` (not 0).
  static void* OwnerOf(const void* piece, unsigned blockShift) {
    auto start =
        reinterpret_cast<std::uintptr_t>(piece) & ~((std::uintptr_t{1} << blockShift) - 1);
    return reinterpret_cast<const Block*>(start)->arena->owner_;
  }

  // `size` bytes aligned for any object of `align` (a power of two up to
  // alignof(std::max_align_t)), or null when a block cannot be had. With
  // `blockShift`, it receives log2 of the alignment of the block that holds
  // the piece, for OwnerOf; 0 for a piece too large for any block, which
  // gets one of its own.
  void* Allocate(std::size_t size, std::size_t align, unsigned* blockShift = nullptr) {
    auto misalign = reinterpret_cast<std::uintptr_t>(next_) & (align - 1);
    std::size_t pad = misalign ? align - misalign : 0;
    std::size_t room = static_cast<std::size_t>(end_ - next_);
    if (!next_ || room < pad || room - pad < size) return AllocateInFreshBlock(size, blockShift);
    char* piece = next_ + pad;
    next_ = piece + size;
    if (blockShift) *blockShift = blockShift_;
    return piece;
  }
  // `size` bytes with no alignment, or null. They come from the top of the
  // current block, down, while aligned pieces fill it from the bottom up,
  // so that strings leave no padding between the objects.
  char* AllocateBytes(std::size_t size) {
    if (!next_ || static_cast<std::size_t>(end_ - next_) < size) return BytesInFreshBlock(size);
    end_ -= size;
    return end_;
  }
  // A NUL-terminated copy of `length` bytes (from AllocateBytes), or null.
  // Names and values are mostly a few bytes, which CopyInto moves inline.
  char* CopyBytes(const char* bytes, std::size_t length) {
    char* copy = length == SIZE_MAX ? nullptr : AllocateBytes(length + 1);
    if (!copy) return nullptr;
    CopyInto(copy, bytes, length);
    copy[length] = '\0';
    return copy;
  }

 private:
  // A block is this header followed by its room, which starts aligned for
  // any object.
  struct Block {
    Block* next;
    std::size_t mappedBytes;  // 0 for a block from the heap
    Arena* arena;
    unsigned keepShift;  // log2 of the size of a heap block a thread may keep, else 0
  };

  Arena() = default;
  ~Arena() = default;
  // Makes a fresh block the current one, or null when it cannot be had or
  // has no room for `size` bytes.
  bool Grow(std::size_t size);
  // A block of its own for a piece of `size` bytes, or null.
  void* AllocateApart(std::size_t size);
  // Whether the next block would be too small for `size` bytes.
  bool NeedsBlockApart(std::size_t size) const;
  // Allocate and AllocateBytes when the current block has no room left.
  void* AllocateInFreshBlock(std::size_t size, unsigned* blockShift);
  char* BytesInFreshBlock(std::size_t size);

  std::atomic<std::size_t> holds_{1};
  Block* blocks_ = nullptr;  // the current block first
  // The current block's free room: aligned pieces are taken at next_,
  // strings below end_.
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t nextBlockBytes_ = 0;  // header and room of the next block
  unsigned blockShift_ = 0;         // log2 of the current block's size
  void* owner_ = nullptr;
};

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_ARENA_H
