// Captures what the process writes to its stdout file descriptor, C stdio
// included, between construction and Take().
#ifndef NODUS_TESTS_SUPPORT_CAPTURE_H
#define NODUS_TESTS_SUPPORT_CAPTURE_H

#include <string>

namespace nodus::test {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture (stdout is restored) and returns what was written.
  std::string Take();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_CAPTURE_H
