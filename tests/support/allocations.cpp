// The allocation sweep.
#include "support/allocations.h"

#include <gtest/gtest.h>

#include <string>

namespace nodus::test {
namespace {

// Far more allocations than any operation under test makes: a sweep that
// gets here is looping.
constexpr long kMaxSteps = 1000000;

}  // namespace

long FailEachAllocation(const std::function<void(AllocationStep& step)>& body) {
  for (long n = 1; n <= kMaxSteps; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    AllocationStep step(n);
    body(step);
    if (step.ended() || ::testing::Test::HasFatalFailure()) return n - 1;
  }
  ADD_FAILURE() << "the operation never went through: no run ended the sweep";
  return kMaxSteps;
}

}  // namespace nodus::test
