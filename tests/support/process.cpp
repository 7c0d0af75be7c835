// Running programs for tests, with their output in temporary files.
#include "support/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace nodus::test {
namespace {

// Runs a program by fork and execv with its output going to two temporary files, which are read
// back here once it has ended. Files, unlike pipes, let the child write more than a pipe buffer
// holds while the parent only waits. Both public functions end in RunFrom and differ in the stdin
// they give it.
std::string Drain(int fd) {
  std::string text;
  // The child wrote through a duplicate of this descriptor, which shares its offset, so reading
  // must go back to the start.
  lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(n));
  close(fd);
  return text;
}

int TempFile() {
  char name[] = "/tmp/nodus-run-XXXXXX";
  int fd = mkstemp(name);
  // The nameless file lives until its last descriptor is closed, so nothing is left to clean up.
  if (fd >= 0) unlink(name);
  return fd;
}

// Runs with stdin from `input`, or from /dev/null when it is -1.
RunResult RunFrom(int input, const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
  RunResult result;
  int out = TempFile();
  int err = TempFile();
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    int in = input >= 0 ? input : open("/dev/null", 0);
    dup2(in, STDIN_FILENO);
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stream flushes inherited
    // from the parent.
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  result.out = Drain(out);
  result.err = Drain(err);
  return result;
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env) {
  return RunFrom(-1, program, args, env);
}

RunResult RunWithInput(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input, const std::vector<std::string>& env) {
  int in = TempFile();
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from done.
  while (in >= 0 && done < input.size()) {
    ssize_t n = write(in, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The child inherits this offset and would otherwise read end of file at once.
  if (in >= 0) lseek(in, 0, SEEK_SET);
  RunResult result = RunFrom(in, program, args, env);
  if (in >= 0) close(in);
  return result;
}

}  // namespace nodus::test
