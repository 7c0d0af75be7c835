// The yardstick for our INI load: the plainest loop that builds the same
// tree through the same node calls. stdio's fgets with its own buffering
// gives the lines; each is trimmed at its end, headers make a child of the
// root in the arena, key/value lines an attribute of the current child.
// It skips what a general reader must get right (a byte-order mark, lines
// longer than its buffer, NUL bytes, blanks inside a header's brackets,
// single-section loads), which the benchmark inputs do not have.
#ifndef NODUS_BENCH_PLAININI_H
#define NODUS_BENCH_PLAININI_H

#include <cstdio>
#include <cstring>

#include "config/cfgobj.h"

namespace nodus::bench {

// The root of the whole-file tree of the INI file at `path` (count 0, for
// CfgObj::Destroy), or null.
inline CfgObj* PlainIniLoad(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return nullptr;
  CfgTreeStore* store = CfgTreeStore::Make();
  CfgObj* root = store ? CfgObj::MakeIn(store, path, std::strlen(path)) : nullptr;
  CfgObj* cursor = root;
  char line[4096];
  while (cursor && std::fgets(line, sizeof line, file)) {
    std::size_t length = std::strlen(line);
    while (length && (line[length - 1] == '\n' || line[length - 1] == '\r' ||
                      line[length - 1] == ' ')) {
      --length;
    }
    line[length] = '\0';
    if (length == 0 || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[' && length >= 2 && line[length - 1] == ']') {
      CfgObj* child = CfgObj::MakeIn(store, line + 1, length - 2);
      if (child) root->AppendLoadedChild(child, cursor != root ? cursor : nullptr);
      cursor = child;
      continue;
    }
    auto* equals = static_cast<char*>(std::memchr(line, '=', length));
    if (!equals) continue;
    std::size_t keyLength = static_cast<std::size_t>(equals - line);
    while (keyLength && line[keyLength - 1] == ' ') --keyLength;
    line[keyLength] = '\0';
    cursor->AddLoadedAttr(line, equals + 1, static_cast<std::size_t>(line + length - equals - 1),
                          keyLength);
  }
  std::fclose(file);
  if (store) store->Release();
  if (root && !cursor) {
    CfgObj::Destroy(root);
    return nullptr;
  }
  return root;
}

}  // namespace nodus::bench

#endif  // NODUS_BENCH_PLAININI_H
