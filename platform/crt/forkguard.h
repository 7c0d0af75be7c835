// Keeping the host's fork out of the module's work, so that a child of a
// fork never finds a lock of ours, of libxml2, of iconv or of the locale
// held by a thread that the child does not have.
#ifndef NODUS_PLATFORM_CRT_FORKGUARD_H
#define NODUS_PLATFORM_CRT_FORKGUARD_H

#include <cstdint>

namespace nodus::crt {

// Held around every load and save, and around whatever else takes such
// locks outside one (a thread's kept state freed as it ends). Guards on
// different threads do not wait for each other; a fork waits until those
// in progress have ended and holds new ones until it is done, in the parent
// and the child alike. Guards nest on a thread.
class ForkGuard {
 public:
  ForkGuard();
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;
};

// Steps the calling thread out of its guards for a call that may wait on
// something outside the process (an open or a read of a pipe, a write to
// one, a sync) and holds no lock meanwhile, so that a fork elsewhere goes
// ahead instead of waiting for the other end, which may be the very child
// the fork would make. The thread steps back in as the pause ends, after any
// fork under way. Nothing happens on a thread outside any guard.
class ForkGuardPause {
 public:
  ForkGuardPause();
  ~ForkGuardPause();
  ForkGuardPause(const ForkGuardPause&) = delete;
  ForkGuardPause& operator=(const ForkGuardPause&) = delete;

 private:
  long depth_;
};

// Runs `call` (a system call, as a rule) in a pause and returns its result,
// with errno as the call left it.
template <class Call>
auto Paused(Call&& call) {
  ForkGuardPause pause;
  return call();
}

// Counts the forks this process came out of as a child, starting at 0.
// State a thread keeps from one load to the next that the parent's work may
// have left in any condition (the parser context) records the count it was
// kept under and is not used under another.
uint64_t ForkGeneration();

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_FORKGUARD_H
