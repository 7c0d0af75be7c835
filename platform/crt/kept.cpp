// What a thread keeps, in one list per thread: the bound over all of it and
// the release at the thread's end are written here, once, for every kept
// object.
#include "platform/crt/kept.h"

#include <atomic>

namespace nodus::crt {
namespace {

// The calling thread's kept objects.
thread_local KeptList t_list;

std::atomic<std::size_t> g_threads{0};

}  // namespace

// The one thread-local object here with a destructor, made when the thread
// first keeps something: it runs as the thread ends.
struct KeptByThread::AtThreadEnd {
  bool made = false;
  ~AtThreadEnd() {
    KeptList& list = t_list;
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

bool KeptByThread::AdmitFirst(Kept& kept, std::size_t bytes) {
  KeptList& list = t_list;
  if (list.releasing || bytes > kMaxKeptBytesPerThread - list.bytes) return false;
  if (!list.listed) {
    t_atEnd.made = true;
    list.listed = true;
    g_threads.fetch_add(1, std::memory_order_relaxed);
  }
  kept.next_ = list.first;
  list.first = &kept;
  kept.list_ = &list;
  list.bytes += bytes;
  kept.bytes_ = bytes;
  return true;
}

std::size_t KeptByThread::Bytes() { return t_list.bytes; }

std::size_t KeptByThread::Threads() { return g_threads.load(std::memory_order_relaxed); }

}  // namespace nodus::crt
