// Forked children for tests.
#include "support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace nodus::test {

ChildResult InChild(const std::function<int()>& body) {
  ChildResult result;
  char name[] = "/tmp/nodus-child-XXXXXX";
  int err = mkstemp(name);
  if (err < 0) return result;
  unlink(name);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err, STDERR_FILENO);
    std::exit(body());
  }
  int status = 0;
  bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
  lseek(err, 0, SEEK_SET);
  char chunk[512];
  for (ssize_t n; (n = read(err, chunk, sizeof chunk)) > 0;)
    result.err.append(chunk, static_cast<size_t>(n));
  close(err);
  if (waited && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (waited && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace nodus::test
