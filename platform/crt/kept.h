// Memory a thread keeps for its next use instead of freeing it: while kept,
// it is off limits to the address sanitizer's checks, as if it had been
// freed, so that a stale pointer into it is still caught.
#ifndef NODUS_PLATFORM_CRT_KEPT_H
#define NODUS_PLATFORM_CRT_KEPT_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "platform/crt/alloc.h"

namespace nodus::crt {

inline void HideKept(void* block, std::size_t bytes) {
  (void)block;
  (void)bytes;
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(block, bytes);
#endif
}

// Before the kept memory serves again.
inline void ShowKept(void* block, std::size_t bytes) {
  (void)block;
  (void)bytes;
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(block, bytes);
#endif
}

// The most a thread keeps between its loads, everything together: what a
// load leaves for the next one is worth keeping only while it is small
// beside what an idle thread may be asked to hold.
constexpr std::size_t kMaxKeptBytesPerThread = std::size_t{1} << 20;

class KeptByThread;
class Kept;

// One thread's kept objects and their bytes, everything together.
// Constant-initialised and without a destructor, like the objects
// themselves, so that it can still be asked after the thread's end
// released everything.
struct KeptList {
  Kept* first = nullptr;
  std::size_t bytes = 0;
  bool releasing = false;  // the thread is ending: nothing more is kept
  bool listed = false;     // the thread counts in KeptByThread::Threads()
};

// Something a thread keeps for its next use instead of freeing it (a heap
// block, a parser, a table), declared thread_local, without a destructor of
// its own: KeptByThread, which it tells what it keeps, holds the thread to
// its bound and releases it as the thread ends. Once the thread is ending
// nothing more is kept (other thread-local objects may still give memory
// back as they end); what was not kept, its owner frees as it would
// without a thread to keep it.
class Kept {
 public:
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  // What it keeps now, in bytes.
  std::size_t KeptBytes() const { return bytes_; }

 protected:
  constexpr Kept() = default;
  // Never run for a thread_local one: KeptByThread releases it.
  ~Kept() = default;
  // Counts what it keeps from now on, `bytes` in all (0 for what has no
  // size we can tell): false, counting nothing, when the thread is ending
  // or the bytes would take the thread past kMaxKeptBytesPerThread.
  bool Admit(std::size_t bytes);
  // Keeps nothing any more.
  void Dropped();
  // Frees what it keeps, if anything, as the thread ends: once, for each
  // object that Admitted anything in the thread's life.
  virtual void Release() = 0;

 private:
  friend class KeptByThread;
  Kept* next_ = nullptr;
  std::size_t bytes_ = 0;
  // The list of the object's thread once it counted anything: the object
  // is that thread's own, so the list is found without a thread-local
  // lookup from then on, which a load would otherwise make a few dozen
  // times.
  KeptList* list_ = nullptr;
};

// What the calling thread keeps, everything together.
class KeptByThread {
 public:
  // The bytes the calling thread keeps now.
  static std::size_t Bytes();
  // Threads of the process that keep something now or have kept something
  // and not yet ended.
  static std::size_t Threads();

 private:
  friend class Kept;
  // The thread-local object whose destructor releases the thread's list.
  struct AtThreadEnd;
  static thread_local AtThreadEnd t_atEnd;
  // Kept::Admit for an object not yet in its thread's list.
  static bool AdmitFirst(Kept& kept, std::size_t bytes);
};

inline bool Kept::Admit(std::size_t bytes) {
  KeptList* list = list_;
  if (!list) return KeptByThread::AdmitFirst(*this, bytes);
  if (list->releasing) return false;
  std::size_t others = list->bytes - bytes_;
  if (bytes > kMaxKeptBytesPerThread - others) return false;
  list->bytes = others + bytes;
  bytes_ = bytes;
  return true;
}

// An object that never counted anything has nothing to take back.
inline void Kept::Dropped() {
  if (list_) list_->bytes -= bytes_;
  bytes_ = 0;
}

// Where a thread keeps one heap block (from Allocate or AllocateAligned)
// for its next use; declared thread_local.
class KeptSlot final : public Kept {
 public:
  constexpr KeptSlot() = default;

  bool Holds() const { return block_ != nullptr; }
  // The kept block (the slot must hold one), or null when an armed failure
  // hits: taking it counts as an allocation, and it stays kept.
  void* Take() {
    if (ArmedFailureHits()) return nullptr;
    void* block = block_;
    block_ = nullptr;
    ShowKept(block, KeptBytes());
    Dropped();
    return block;
  }
  // Keeps `block` of `bytes` bytes, unless the slot holds one already or
  // the thread may not keep it: false, and the caller frees it.
  bool Keep(void* block, std::size_t bytes) {
    if (!block || block_ || !Admit(bytes)) return false;
    HideKept(block, bytes);
    block_ = block;
    return true;
  }

 private:
  void Release() override {
    ShowKept(block_, KeptBytes());
    Free(block_);
    block_ = nullptr;
  }

  void* block_ = nullptr;
};

// The heap block of an object of type T: a thread keeps the block of its
// last such object for its next, so that objects made once per load cost a
// small load nothing in the heap.
template <class T>
class KeptBlock {
 public:
  // Room for a T, or null when memory is short.
  static void* Take() {
    KeptSlot& slot = t_slot;
    return slot.Holds() ? slot.Take() : Allocate(sizeof(T));
  }
  // Keeps `block` (from Take, its object ended), or frees it.
  static void Give(void* block) {
    if (!t_slot.Keep(block, sizeof(T))) Free(block);
  }

 private:
  static thread_local KeptSlot t_slot;
};

template <class T>
thread_local KeptSlot KeptBlock<T>::t_slot;

// The blocks of objects that are not kept: the heap's own.
struct HeapBlock {
  static void Give(void* block) { Free(block); }
};

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_KEPT_H
