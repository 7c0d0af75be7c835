// Stdout capture through a temporary file, so that large output never blocks.
#include "support/capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace nodus::test {

StdoutCapture::StdoutCapture() {
  // Text buffered earlier must reach the old stdout before the descriptor changes.
  std::fflush(stdout);
  char name[] = "/tmp/nodus-stdout-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) return;
  unlink(name);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { Take(); }

std::string StdoutCapture::Take() {
  std::string text;
  // After an explicit Take(), the destructor's call finds file_ at -1 and stops here.
  if (file_ < 0) return text;
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  // Writes through the duplicate moved the shared offset to the end.
  lseek(file_, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = read(file_, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(file_);
  file_ = saved_ = -1;
  return text;
}

}  // namespace nodus::test
