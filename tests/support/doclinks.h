// The relative links of Markdown pages, and which of them lead nowhere.
#ifndef NODUS_TESTS_SUPPORT_DOCLINKS_H
#define NODUS_TESTS_SUPPORT_DOCLINKS_H

#include <string>
#include <vector>

namespace nodus::test {

struct DocLinks {
  std::vector<std::string> pages;   // every .md file below the directory
  std::vector<std::string> links;   // "page: target" for each relative link
  std::vector<std::string> broken;  // those whose file is missing or outside `root`
};

// Walks every .md file below `dir` and follows each [text](target) link that
// names no scheme (http:, mailto:...): its file, the part before any #, must
// exist and, with links and ".." resolved, lie inside `root`.
DocLinks WalkDocLinks(const std::string& dir, const std::string& root);

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_DOCLINKS_H
