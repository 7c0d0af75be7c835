// Running a program as a user would, and collecting what it said.
#ifndef NODUS_TESTS_SUPPORT_PROCESS_H
#define NODUS_TESTS_SUPPORT_PROCESS_H

#include <string>
#include <vector>

namespace nodus::test {

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` and an environment of `env` (NAME=value
// entries added to the current one), waiting for it to end.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {});
// The same with `input` as its stdin (instead of /dev/null).
RunResult RunWithInput(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input, const std::vector<std::string>& env = {});

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_PROCESS_H
