// Running a piece of a test in a forked child, for work that may end the
// process by design or that must start from the parent's state every time.
#ifndef NODUS_TESTS_SUPPORT_CHILD_H
#define NODUS_TESTS_SUPPORT_CHILD_H

#include <functional>
#include <string>

namespace nodus::test {

struct ChildResult {
  int exitCode = -1;  // the body's result, or -1 when the child did not exit
  int signal = 0;     // the signal that ended it, when one did
  std::string err;    // what it wrote on stderr
  bool timedOut = false;  // still running at its deadline, and killed
};

// Runs `body` in a forked child that ends with exit(body()), so that the
// leak check of a sanitizer build runs at its end and turns a leak into a
// non-zero exit code.
ChildResult InChild(const std::function<int()>& body);

// Runs `body` in a forked child that ends with _exit(body()), without exit
// handlers or leak check: for a child forked while other threads of the
// test run, whose memory belongs to the parent. A child still running after
// `seconds` is killed and reported as timed out.
ChildResult InForkedChild(const std::function<int()>& body, int seconds);

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_CHILD_H
