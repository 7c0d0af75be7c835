// The arena's blocks come from crt::Allocate, crt::AllocateAligned and
// crt::MapPages, so an armed failure reaches them like any other allocation.
#include "platform/crt/arena.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/crt/alloc.h"
#include "platform/crt/kept.h"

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
// arena goes, so that nothing of a large load stays behind in the heap or
// in the thread (the thread keeps only a few heap blocks, below). Past the
// first mapped block a load is large, and its blocks are offered huge
// pages: the rest of it then takes a few dozen page faults instead of
// thousands, whatever the state of the host's heap. The first mapped block
// stays in small pages, so that a mid-sized load keeps only the pages it
// touches.
constexpr std::size_t kFirstBlockBytes = 2048;
constexpr std::size_t kLargestHeapBlockBytes = 64 * 1024;
constexpr std::size_t kLargestBlockBytes = 32u << 20;

}  // namespace

namespace {
constexpr std::size_t kHeaderBytes = 32;
static_assert(kHeaderBytes % alignof(std::max_align_t) == 0);

constexpr unsigned Log2(std::size_t power) {
  unsigned shift = 0;
  while ((std::size_t{1} << shift) < power) ++shift;
  return shift;
}

// Log2 of a block size, a power of two, at run time: its trailing zeros,
// without a loop over every bit below.
unsigned BlockShift(std::size_t power) { return static_cast<unsigned>(__builtin_ctzll(power)); }

// The heap blocks a thread keeps from one arena to the next, one of each
// size: a small load would otherwise spend more on taking its first blocks
// from the heap and giving them back than on filling them. They are what
// the thread's last arenas gave back, at most 126 KB, and go back to the
// heap when the thread ends.
constexpr unsigned kFirstKeptShift = Log2(kFirstBlockBytes);
constexpr unsigned kKeptSizes = Log2(kLargestHeapBlockBytes) - kFirstKeptShift + 1;
thread_local KeptSlot t_kept[kKeptSizes];

// A heap block of 2^shift bytes aligned to its size, the thread's kept one
// when it has one; null when it cannot be had, which an armed failure also
// gives for a kept block.
void* TakeHeapBlock(unsigned shift) {
  std::size_t bytes = std::size_t{1} << shift;
  KeptSlot& slot = t_kept[shift - kFirstKeptShift];
  return slot.Holds() ? slot.Take() : AllocateAligned(bytes, bytes);
}

// Keeps a heap block of 2^shift bytes for the thread's next arena, or frees it.
void GiveHeapBlock(void* block, unsigned shift) {
  if (!shift || !t_kept[shift - kFirstKeptShift].Keep(block, std::size_t{1} << shift)) Free(block);
}
}  // namespace

std::size_t Arena::KeptBytes() {
  std::size_t bytes = 0;
  for (const KeptSlot& slot : t_kept) bytes += slot.KeptBytes();
  return bytes;
}

Arena* Arena::Make() {
  // One is made for every load: the thread keeps the block for its next.
  void* block = KeptBlock<Arena>::Take();
  return block ? new (block) Arena() : nullptr;
}

void Arena::Drop(std::size_t count) {
  if (holds_.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  for (Block* block = blocks_; block;) {
    Block* next = block->next;
    if (block->mappedBytes) {
      UnmapPages(block, block->mappedBytes);
    } else {
      GiveHeapBlock(block, block->keepShift);
    }
    block = next;
  }
  this->~Arena();
  KeptBlock<Arena>::Give(this);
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
  unsigned shift = BlockShift(bytes);
  auto* block = static_cast<Block*>(mapped ? MapPages(bytes, bytes > kMappedAlignment, bytes)
                                           : TakeHeapBlock(shift));
  if (!block) return false;
  nextBlockBytes_ = NextBlockBytes(bytes);
  block->next = blocks_;
  block->mappedBytes = mapped ? bytes : 0;
  block->arena = this;
  block->keepShift = mapped ? 0 : shift;
  blocks_ = block;
  blockShift_ = shift;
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
  block->keepShift = 0;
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
