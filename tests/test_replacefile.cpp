// Replacing a file: what a replacement leaves on disk when it succeeds, when
// its writer fails part-way, and when the target or its directory refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/crt/replacefile.h"
#include "support/files.h"

namespace nodus::test {
namespace {

// Replaces `path` with `content`, written in pieces of `piece` bytes; the
// writer fails after `failAfter` pieces when that is not negative.
int Replace(const std::string& path, const std::string& content, std::size_t piece = 4096,
            int failAfter = -1) {
  return crt::ReplaceFile(path.c_str(), [&](crt::ReplacementSink& sink) {
    int pieces = 0;
    for (std::size_t at = 0; at < content.size(); at += piece) {
      if (pieces++ == failAfter) return false;
      std::size_t n = content.size() - at < piece ? content.size() - at : piece;
      if (!sink.Write(content.data() + at, n)) return false;
    }
    return true;
  });
}

TEST(ReplaceFile, ReplacesTheWholeContentAndLeavesNothingBeside) {
  const std::string contents[] = {"", "x", std::string(10000, 'n'), std::string(3 << 20, 'b')};
  TempDir dir;
  std::string path = dir.File("cfg.xml");
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    ASSERT_TRUE(WriteFile(path, std::string(5000, 'o')));
    ASSERT_EQ(Replace(path, content), 0);
    EXPECT_TRUE(ReadFile(path) == content);
    EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
  }
}

TEST(ReplaceFile, AFailingWriterLeavesTheTargetAsItWas) {
  const std::string old = "old content";
  const std::string content(1 << 20, 'n');
  for (int failAfter : {0, 1, 100, 255}) {
    SCOPED_TRACE(failAfter);
    TempDir dir;
    std::string path = dir.File("cfg.xml");
    ASSERT_TRUE(WriteFile(path, old));
    EXPECT_EQ(Replace(path, content, 4096, failAfter), -1);
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
    // A target that did not exist is not created.
    std::string fresh = dir.File("new.xml");
    EXPECT_EQ(Replace(fresh, content, 4096, failAfter), -1);
    EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
  }
}

TEST(ReplaceFile, RefusalsGiveTheirErrno) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  struct Case {
    const char* path;
    int error;
  };
  const Case cases[] = {{"absent/x.xml", ENOENT}, {"sub", EISDIR}, {"sub/", EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Replace(dir.File(c.path), "new"), c.error);
    EXPECT_EQ(ListDir(dir.path()), "sub");
    EXPECT_EQ(ListDir(dir.File("sub")), "");
  }
}

}  // namespace
}  // namespace nodus::test
