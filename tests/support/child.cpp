// Forked children for tests.
#include "support/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace nodus::test {
namespace {

// Forks a child that runs `body` with stderr going to a temporary file,
// ending it with `end(body())`, and waits for it; after `seconds` (when not
// negative) the child is killed.
ChildResult RunChild(const std::function<int()>& body, void (*end)(int), int seconds) {
  ChildResult result;
  char name[] = "/tmp/nodus-child-XXXXXX";
  int err = mkstemp(name);
  if (err < 0) return result;
  unlink(name);
  // Empties the stdio buffers first; otherwise the child would inherit pending text and std::exit
  // would write it a second time.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err, STDERR_FILENO);
    // Neither end function returns, so the child cannot run on into the parent's waiting code.
    end(body());
  }
  int status = 0;
  bool waited = false;
  if (pid > 0 && seconds < 0) {
    waited = waitpid(pid, &status, 0) == pid;
  } else if (pid > 0) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        waited = true;
        break;
      }
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (got < 0 || now.tv_sec - start.tv_sec >= seconds) {
        // WNOHANG gives 0 while the child still runs, so a timeout sets this and a waitpid error
        // (-1) does not.
        result.timedOut = got == 0;
        kill(pid, SIGKILL);
        // Reaps the killed child; waited stays false, so its SIGKILL is not reported in
        // result.signal.
        waitpid(pid, &status, 0);
        break;
      }
      timespec pause{0, 1'000'000};
      nanosleep(&pause, nullptr);
    }
  }
  // The child wrote through the same open file, which left the shared offset at the end.
  lseek(err, 0, SEEK_SET);
  char chunk[512];
  for (ssize_t n; (n = read(err, chunk, sizeof chunk)) > 0;)
    result.err.append(chunk, static_cast<size_t>(n));
  close(err);
  if (waited && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (waited && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

[[noreturn]] void ExitNormally(int code) { std::exit(code); }
// Skips the atexit handlers and stdio flushing that ExitNormally runs.
[[noreturn]] void ExitAtOnce(int code) { _exit(code); }

}  // namespace

ChildResult InChild(const std::function<int()>& body) { return RunChild(body, ExitNormally, -1); }

ChildResult InForkedChild(const std::function<int()>& body, int seconds) {
  return RunChild(body, ExitAtOnce, seconds);
}

}  // namespace nodus::test
