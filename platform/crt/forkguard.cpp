// The fork guard: a count of guards in progress that a fork waits to see
// fall to nothing, and a lock the fork holds while it copies the process.
//
// A guard costs two atomic operations and no lock while nobody forks. The
// fork's handlers run before the C library takes its own locks for the
// fork, so that guards in progress can still allocate and print.
#include "platform/crt/forkguard.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace nodus::crt {
namespace {

// Guards in progress on all threads (outermost ones only).
std::atomic<long> g_active{0};
// Set from the fork's start until its end, in parent and child.
std::atomic<bool> g_forking{false};
// Held by the forking thread from the fork's start until its end; a guard
// that meets a fork waits for it here.
pthread_mutex_t g_forkLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint64_t> g_generation{0};
pthread_once_t g_handlersOnce = PTHREAD_ONCE_INIT;

// Nesting depth of the calling thread's guards.
thread_local long t_depth = 0;

// How long a fork sleeps between looks at the guards still in progress: a
// load ends in microseconds to seconds, and polling needs nothing of the
// guards' way out.
constexpr long kPollNanoseconds = 50'000;

void BeforeFork() {
  pthread_mutex_lock(&g_forkLock);
  g_forking.store(true, std::memory_order_seq_cst);
  // A thread that forks from inside a guard of its own (nothing of ours
  // does) must not wait for itself.
  long own = t_depth > 0 ? 1 : 0;
  while (g_active.load(std::memory_order_seq_cst) != own) {
    timespec pause{0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

void AfterForkInParent() {
  g_forking.store(false, std::memory_order_seq_cst);
  pthread_mutex_unlock(&g_forkLock);
}

void AfterForkInChild() {
  // The child has only the forking thread, which holds the lock; the
  // guards of the parent's other threads were all over before the copy.
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_forking.store(false, std::memory_order_seq_cst);
  pthread_mutex_unlock(&g_forkLock);
}

void RegisterHandlers() { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); }

// Counts the calling thread in, after any fork under way.
void Enter() {
  for (;;) {
    g_active.fetch_add(1, std::memory_order_seq_cst);
    if (!g_forking.load(std::memory_order_seq_cst)) return;
    // A fork is under way: step back and wait for its end.
    g_active.fetch_sub(1, std::memory_order_seq_cst);
    pthread_mutex_lock(&g_forkLock);
    pthread_mutex_unlock(&g_forkLock);
  }
}

void Leave() { g_active.fetch_sub(1, std::memory_order_seq_cst); }

}  // namespace

ForkGuard::ForkGuard() {
  if (t_depth++ > 0) return;
  pthread_once(&g_handlersOnce, RegisterHandlers);
  Enter();
}

ForkGuard::~ForkGuard() {
  if (--t_depth == 0) Leave();
}

ForkGuardPause::ForkGuardPause() : depth_(t_depth) {
  if (depth_ == 0) return;
  t_depth = 0;
  Leave();
}

ForkGuardPause::~ForkGuardPause() {
  if (depth_ == 0) return;
  // The paused call's errno is its caller's to read.
  int error = errno;
  Enter();
  t_depth = depth_;
  errno = error;
}

uint64_t ForkGeneration() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace nodus::crt
