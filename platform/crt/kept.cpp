// What a thread keeps, in one list per thread: the bound over all of it and
// the release at the thread's end are written here, once, for every kept
// object.
#include "platform/crt/kept.h"

#include <atomic>

namespace nodus::crt {
namespace {

// The calling thread's kept objects. Constant-initialised and without a
// destructor, like the objects themselves, so that it can still be asked
// after the thread's end released everything.
struct ThreadList {
  Kept* first = nullptr;
  std::size_t bytes = 0;
  bool releasing = false;  // the thread is ending: nothing more is kept
  bool listed = false;     // the thread counts in g_threads
};
thread_local ThreadList t_list;

std::atomic<std::size_t> g_threads{0};

}  // namespace

// The one thread-local object here with a destructor, made when the thread
// first keeps something: it runs as the thread ends.
struct KeptByThread::AtThreadEnd {
  bool made = false;
  ~AtThreadEnd() {
    ThreadList& list = t_list;
    list.releasing = true;
    for (Kept* kept = list.first; kept; kept = kept->next_) {
      kept->Release();
      kept->bytes_ = 0;
    }
    list.bytes = 0;
    g_threads.fetch_sub(1, std::memory_order_relaxed);
  }
};

thread_local KeptByThread::AtThreadEnd KeptByThread::t_atEnd;

bool KeptByThread::Admit(Kept& kept, std::size_t bytes) {
  ThreadList& list = t_list;
  if (list.releasing) return false;
  std::size_t others = list.bytes - kept.bytes_;
  if (bytes > kMaxKeptBytesPerThread - others) return false;
  if (!kept.listed_) {
    if (!list.listed) {
      t_atEnd.made = true;
      list.listed = true;
      g_threads.fetch_add(1, std::memory_order_relaxed);
    }
    kept.next_ = list.first;
    list.first = &kept;
    kept.listed_ = true;
  }
  list.bytes = others + bytes;
  kept.bytes_ = bytes;
  return true;
}

void KeptByThread::Dropped(Kept& kept) {
  t_list.bytes -= kept.bytes_;
  kept.bytes_ = 0;
}

std::size_t KeptByThread::Bytes() { return t_list.bytes; }

std::size_t KeptByThread::Threads() { return g_threads.load(std::memory_order_relaxed); }

}  // namespace nodus::crt
