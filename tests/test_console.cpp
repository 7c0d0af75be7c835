// Output to stdout keeps its order whatever orientation the host gave the
// stream: glibc refuses bytes on a wide-oriented stream.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/crt/console.h"
#include "support/capture.h"
#include "support/files.h"

namespace nodus {
namespace {

TEST(Console, BytesOnAByteStream) {
  test::StdoutCapture capture;
  std::fputs("host ", stdout);
  crt::PrintToStdout("instruction\n");
  crt::PrintToStdout("del\nrest", 4);
  EXPECT_EQ(capture.Take(), "host instruction\ndel\n");
}

// In a child process whose stdout is a fresh stream, made wide before
// anything is written to it.
TEST(Console, BytesOnAWideStream) {
  test::TempDir dir;
  std::string path = dir.File("out");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(path.c_str(), "w", stdout) || !std::setlocale(LC_ALL, "C.UTF-8") ||
        std::fwide(stdout, 1) <= 0) {
      _exit(2);
    }
    std::fputws(L"host ", stdout);
    crt::PrintToStdout("elementdecl\n!");
    // UTF-8 bytes, decoded under the locale and written as wide characters.
    crt::PrintToStdout("\xE4\xB8\xAD\n");
    std::fputws(L"end", stdout);
    _exit(std::fclose(stdout) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::ReadFile(path), "host elementdecl\n!\xE4\xB8\xAD\nend");
}

}  // namespace
}  // namespace nodus
