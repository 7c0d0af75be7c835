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

// Counts the forks this process came out of as a child, starting at 0.
// State a thread keeps from one load to the next that the parent's work may
// have left in any condition (the parser context) records the count it was
// kept under and is not used under another.
uint64_t ForkGeneration();

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_FORKGUARD_H
