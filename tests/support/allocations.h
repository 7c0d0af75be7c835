// Failing each allocation of an operation in turn, so that a test can show
// what the operation does when any one of them is refused.
#ifndef NODUS_TESTS_SUPPORT_ALLOCATIONS_H
#define NODUS_TESTS_SUPPORT_ALLOCATIONS_H

#include <functional>
#include <type_traits>

#include "platform/crt/alloc.h"

namespace nodus::test {

// One run of a sweep: the operation with its n-th allocation armed to fail.
class AllocationStep {
 public:
  explicit AllocationStep(long n) : n_(n) {}

  // The allocation that fails in this run (1 = the first).
  long n() const { return n_; }

  // Runs `op` with the n-th allocation armed, disarms, and gives what `op`
  // gives. Only what runs inside is counted, so set-up and checks stay out.
  template <class Op>
  auto Armed(Op op) {
    crt::FailNthAllocation(n_);
    if constexpr (std::is_void_v<decltype(op())>) {
      op();
      Disarm();
    } else {
      auto result = op();
      Disarm();
      return result;
    }
  }

  // Allocations the armed operation made, the failed one included.
  long made() const { return made_; }
  // The armed operation reached its n-th allocation, which failed; false
  // when it went through with every allocation granted.
  bool failed() const { return armed_ && made_ >= n_; }

  // For an operation armed where this process cannot see its count (in a
  // child): it went through with nothing failed, so the sweep ends here.
  void EndSweep() { ended_ = true; }
  bool ended() const { return ended_ || (armed_ && !failed()); }

 private:
  void Disarm() {
    made_ = crt::AllocationsSinceArmed();
    crt::FailNthAllocation(0);
    armed_ = true;
  }

  long n_;
  long made_ = 0;
  bool armed_ = false;
  bool ended_ = false;
};

// Calls `body` for n = 1, 2, ..., each time with a fresh step; `body` sets
// up, runs the operation through step.Armed, and asserts the outcome the
// step shows (step.failed() or not). The sweep ends after the first run
// that met no failure, after a fatal failure in `body`, or (as a fault of
// the test) when an operation seems never to run out of allocations. Gives
// the number of runs in which an allocation failed, each under a trace
// naming it.
long FailEachAllocation(const std::function<void(AllocationStep& step)>& body);

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_ALLOCATIONS_H
