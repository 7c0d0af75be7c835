// A bump allocator for objects that are made together and die together: the
// nodes of one loaded tree and their strings. Pieces are never freed one by
// one; the blocks go back when the last holder lets go.
#ifndef NODUS_PLATFORM_CRT_ARENA_H
#define NODUS_PLATFORM_CRT_ARENA_H

#include <atomic>
#include <cstddef>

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

  // `size` bytes aligned for any object of `align` (a power of two up to
  // alignof(std::max_align_t)), or null when a block cannot be had.
  void* Allocate(std::size_t size, std::size_t align);
  // A NUL-terminated copy of `length` bytes, or null.
  char* CopyBytes(const char* bytes, std::size_t length);

 private:
  struct Block;

  Arena() = default;
  ~Arena() = default;
  // Makes a block with room for at least `size` bytes the current one.
  bool Grow(std::size_t size);

  std::atomic<std::size_t> holds_{1};
  Block* blocks_ = nullptr;  // the current block first
  char* next_ = nullptr;     // free room in the current block
  char* end_ = nullptr;
  std::size_t nextBlockBytes_ = 0;  // header and room of the next block
};

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_ARENA_H
