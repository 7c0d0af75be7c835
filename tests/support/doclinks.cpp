// Following the relative links of Markdown pages.
#include "support/doclinks.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "support/files.h"

namespace nodus::test {
namespace {

// The canonical path, or "" when nothing is there.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool HasScheme(const std::string& target) {
  std::size_t colon = target.find(':');
  std::size_t slash = target.find('/');
  return colon != std::string::npos && (slash == std::string::npos || colon < slash);
}

// The targets of the [text](target) links in `text`; code spans and fenced
// blocks are not links, so they are skipped.
std::vector<std::string> LinkTargets(const std::string& text) {
  std::vector<std::string> targets;
  bool fenced = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Steps over the newline. On the last line end is text.size(), so start passes it and the loop
    // ends.
    start = end + 1;
    std::size_t indent = line.find_first_not_of(' ');
    // A blank line has indent npos, which compare would reject by throwing, so it is tested first.
    // The same test opens and closes a block.
    if (indent != std::string::npos && line.compare(indent, 3, "```") == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    bool code = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '`') code = !code;
      // At the last character compare sees one character against two and reports a difference, so
      // no bounds check is needed.
      if (code || line.compare(i, 2, "](") != 0) continue;
      std::size_t close = line.find(')', i + 2);
      if (close == std::string::npos) break;
      targets.push_back(line.substr(i + 2, close - i - 2));
      i = close;
    }
  }
  return targets;
}

}  // namespace

DocLinks WalkDocLinks(const std::string& dir, const std::string& root) {
  DocLinks walk;
  std::string realRoot = RealPath(root) + "/";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
    std::string page = entry.path().string();
    walk.pages.push_back(page);
    for (const std::string& target : LinkTargets(ReadFile(page))) {
      if (HasScheme(target)) continue;
      // Without a # the whole target is kept; "#part" leaves an empty name, which stands for the
      // page itself.
      std::string file = target.substr(0, target.find('#'));
      std::string where = file.empty() ? page : entry.path().parent_path().string() + "/" + file;
      std::string real = RealPath(where);
      walk.links.push_back(page + ": " + target);
      // Both sides end in a slash, so root "/a/doc" does not accept "/a/docs/x" but does accept
      // itself.
      if (real.empty() || (real + "/").compare(0, realRoot.size(), realRoot) != 0)
        walk.broken.push_back(page + ": " + target);
    }
  }
  return walk;
}

}  // namespace nodus::test
