// The arena's blocks come from crt::Allocate, crt::AllocateAligned and
// crt::MapPages, so an armed failure reaches them like any other allocation.
#include "platform/crt/arena.h"

#include <cstdint>
#include <new>

#include "platform/crt/alloc.h"

namespace nodus::crt {
namespace {

// The first block is small, so that loading a tiny file stays cheap; blocks
// double up to the largest size, past which a bigger block saves no time.
// Every such block is a power of two in size and starts at a multiple of its
// size; a piece too large for the next one gets a block of its own, which
// never serves other pieces.
// Blocks up to kLargestHeapBlockBytes come from the heap, below the size at
// which the allocator would map them itself page by page; larger ones are
// mapped on their own, a multiple of 2 MB, and given back whole when the
// arena goes, so that nothing of a load stays behind in the heap or in the
// thread. Past the first mapped block a load is large, and its blocks are
// offered huge pages: the rest of it then takes a few dozen page faults
// instead of thousands, whatever the state of the host's heap. The first
// mapped block stays in small pages, so that a mid-sized load keeps only
// the pages it touches.
constexpr std::size_t kFirstBlockBytes = 2048;
constexpr std::size_t kLargestHeapBlockBytes = 64 * 1024;
constexpr std::size_t kLargestBlockBytes = 32u << 20;

}  // namespace

namespace {
constexpr std::size_t kHeaderBytes =
    (2 * sizeof(void*) + sizeof(std::size_t) + alignof(std::max_align_t) - 1) /
    alignof(std::max_align_t) * alignof(std::max_align_t);

unsigned Log2(std::size_t power) {
  unsigned shift = 0;
  while ((std::size_t{1} << shift) < power) ++shift;
  return shift;
}
}  // namespace


Arena* Arena::Make() {
  void* block = crt::Allocate(sizeof(Arena));
  return block ? new (block) Arena() : nullptr;
}

void Arena::Drop(std::size_t count) {
  if (holds_.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  for (Block* block = blocks_; block;) {
    Block* next = block->next;
    if (block->mappedBytes) {
      UnmapPages(block, block->mappedBytes);
    } else {
      Free(block);
    }
    block = next;
  }
  this->~Arena();
  crt::Free(this);
}

namespace {
// The size of the block after one of `bytes`: the sizes are powers of two.
std::size_t NextBlockBytes(std::size_t bytes) {
  if (bytes >= kLargestBlockBytes) return kLargestBlockBytes;
  bytes *= 2;
  return bytes > kLargestHeapBlockBytes && bytes < kMappedAlignment ? kMappedAlignment : bytes;
}
}  // namespace

bool Arena::Grow(std::size_t size) {
  static_assert(sizeof(Block) <= kHeaderBytes);
  std::size_t bytes = nextBlockBytes_ ? nextBlockBytes_ : kFirstBlockBytes;
  if (bytes - kHeaderBytes < size) return false;
  bool mapped = bytes > kLargestHeapBlockBytes;
  // Aligned to its size, so that its header is found from any piece.
  auto* block = static_cast<Block*>(mapped ? MapPages(bytes, bytes > kMappedAlignment, bytes)
                                           : AllocateAligned(bytes, bytes));
  if (!block) return false;
  nextBlockBytes_ = NextBlockBytes(bytes);
  block->next = blocks_;
  block->mappedBytes = mapped ? bytes : 0;
  block->arena = this;
  blocks_ = block;
  blockShift_ = Log2(bytes);
  next_ = reinterpret_cast<char*>(block) + kHeaderBytes;
  end_ = reinterpret_cast<char*>(block) + bytes;
  return true;
}

void* Arena::AllocateApart(std::size_t size) {
  if (size > SIZE_MAX - kHeaderBytes - kMappedAlignment) return nullptr;
  std::size_t bytes = kHeaderBytes + size;
  bool mapped = bytes > kLargestHeapBlockBytes;
  if (mapped) bytes = (bytes + kMappedAlignment - 1) / kMappedAlignment * kMappedAlignment;
  auto* block = static_cast<Block*>(mapped ? MapPages(bytes, bytes > kMappedAlignment)
                                           : crt::Allocate(bytes));
  if (!block) return nullptr;
  block->mappedBytes = mapped ? bytes : 0;
  block->arena = this;
  // Behind the current block, which goes on serving.
  if (blocks_) {
    block->next = blocks_->next;
    blocks_->next = block;
  } else {
    block->next = nullptr;
    blocks_ = block;
  }
  return reinterpret_cast<char*>(block) + kHeaderBytes;
}

bool Arena::NeedsBlockApart(std::size_t size) const {
  std::size_t bytes = nextBlockBytes_ ? nextBlockBytes_ : kFirstBlockBytes;
  return size > bytes - kHeaderBytes;
}

void* Arena::AllocateInFreshBlock(std::size_t size, unsigned* blockShift) {
  if (NeedsBlockApart(size)) {
    if (blockShift) *blockShift = 0;
    return AllocateApart(size);
  }
  // A fresh block starts aligned for any object.
  if (!Grow(size)) return nullptr;
  char* piece = next_;
  next_ = piece + size;
  if (blockShift) *blockShift = blockShift_;
  return piece;
}

char* Arena::BytesInFreshBlock(std::size_t size) {
  if (NeedsBlockApart(size)) return static_cast<char*>(AllocateApart(size));
  if (!Grow(size)) return nullptr;
  end_ -= size;
  return end_;
}

}  // namespace nodus::crt
