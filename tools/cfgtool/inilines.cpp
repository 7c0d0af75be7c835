// Reading INI lines by the module's rules.
#include "inilines.h"

#include <algorithm>
#include <unordered_map>

namespace cfgtool {
namespace {

// Splits the bytes of an INI file into lines and blocks, with byte offsets, so that an edit can
// replace one value and leave the rest. SplitIni walks the bytes once and takes the meaning of
// each line from ReadIniLine; SettingsOf then folds each block into a section of keys, cutting the
// values out of the bytes by offset. It therefore needs the same bytes that the IniText was split
// from. Block 0 is the part before any header, even when empty, so a block and its section share
// one index.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsTrimmed(char c) { return c == ' ' || c == '\r' || c == '\n'; }

std::size_t TrimmedLength(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && IsTrimmed(text[n - 1])) --n;
  return n;
}

bool UsableKey(std::string_view key) {
  return std::any_of(key.begin(), key.end(), [](char c) { return c != ' '; });
}

}  // namespace

IniMeaning ReadIniLine(std::string_view line) {
  IniMeaning meaning;
  // The module reads a line up to its first NUL.
  line = line.substr(0, line.find('\0'));
  std::string_view text = line.substr(0, TrimmedLength(line));
  if (text.empty()) return meaning;
  // Tested before the search for "=", so "[a=b]" is a header named "a=b", while "[a]=1" does not
  // end in "]" and is a key line.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    std::string_view inside = text.substr(1, text.size() - 2);
    meaning.kind = IniKind::kHeader;
    meaning.name = std::string(inside.substr(0, TrimmedLength(inside)));
    return meaning;
  }
  if (text.front() == ';' || text.front() == '#') {
    meaning.kind = IniKind::kComment;
    return meaning;
  }
  // The first "=" ends the key and only trailing blanks go: "a = b=c " gives the key "a" and the
  // value " b=c".
  std::size_t equals = text.find('=');
  std::string_view key = equals == std::string_view::npos ? "" : text.substr(0, equals);
  key = key.substr(0, TrimmedLength(key));
  if (equals == std::string_view::npos || !UsableKey(key)) {
    meaning.kind = IniKind::kOther;
    return meaning;
  }
  meaning.kind = IniKind::kKey;
  meaning.name = std::string(key);
  meaning.value = std::string(text.substr(equals + 1));
  return meaning;
}

IniText SplitIni(const std::string& bytes) {
  IniText text;
  if (bytes.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0)
    text.bom = kByteOrderMark.size();
  text.blocks.push_back(IniBlock{});
  for (std::size_t at = text.bom; at < bytes.size();) {
    std::size_t lf = bytes.find('\n', at);
    IniLine line;
    line.start = at;
    line.ended = lf != std::string::npos;
    line.length = (line.ended ? lf : bytes.size()) - at;
    std::string_view view(bytes.data() + at, line.length);
    IniMeaning meaning = ReadIniLine(view);
    line.kind = meaning.kind;
    line.name = meaning.name;
    if (line.kind == IniKind::kKey) {
      line.valueStart = at + view.find('=') + 1;
      // Trimmed bytes stay outside the range: for "a=b \r\n" at offset 0 it is [2, 3), and a new
      // value leaves " \r\n" in place.
      line.valueEnd = line.valueStart + meaning.value.size();
    }
    if (text.lineEnd.empty() && line.ended) {
      text.lineEnd = line.length > 0 && view.back() == '\r' ? "\r\n" : "\n";
    }
    int index = static_cast<int>(text.lines.size());
    if (line.kind == IniKind::kHeader) {
      text.blocks.back().end = index;
      text.blocks.push_back(IniBlock{index, index + 1, index + 1, -1});
    } else if (line.kind == IniKind::kKey || line.kind == IniKind::kOther) {
      // Blank lines and comments do not count, so a key inserted after this line goes above a
      // block's trailing comments.
      text.blocks.back().lastSetting = index;
    }
    text.lines.push_back(line);
    at = line.End();
  }
  text.blocks.back().end = static_cast<int>(text.lines.size());
  if (text.lineEnd.empty()) text.lineEnd = "\n";
  return text;
}

void SetKey(IniSection& section, const std::string& key, const std::string& value) {
  for (auto& [name, old] : section.keys) {
    if (name == key) {
      old = value;
      return;
    }
  }
  section.keys.emplace_back(key, value);
}

std::vector<IniSection> SettingsOf(const std::string& bytes, const IniText& text) {
  std::vector<IniSection> sections;
  for (const IniBlock& block : text.blocks) {
    IniSection section;
    if (block.header >= 0) section.name = text.lines[block.header].name;
    // Where each key is in `section.keys`: a section of many keys is read
    // in one pass.
    std::unordered_map<std::string_view, std::size_t> at;
    for (int i = block.first; i < block.end; ++i) {
      const IniLine& line = text.lines[i];
      if (line.kind != IniKind::kKey) continue;
      std::string value = bytes.substr(line.valueStart, line.valueEnd - line.valueStart);
      // A repeated key keeps its first place and takes its last value: a=1, b=2, a=3 gives a=3,
      // b=2. The map's views point into `text.lines`, which does not change here.
      auto [place, added] = at.try_emplace(line.name, section.keys.size());
      if (added) {
        section.keys.emplace_back(line.name, std::move(value));
      } else {
        section.keys[place->second].second = std::move(value);
      }
    }
    sections.push_back(section);
  }
  return sections;
}

}  // namespace cfgtool
