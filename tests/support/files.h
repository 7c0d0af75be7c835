// Scratch files for tests: a temporary directory removed with its contents,
// and whole-file reads and writes.
#ifndef NODUS_TESTS_SUPPORT_FILES_H
#define NODUS_TESTS_SUPPORT_FILES_H

#include <string>

namespace nodus::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content; false when it cannot be written.
bool WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// Names in a directory, "." and ".." left out, sorted.
std::string ListDir(const std::string& path);

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_FILES_H
