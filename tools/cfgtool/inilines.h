// The lines of an INI file as the module reads them, with where each lies in
// the file's bytes, so that an edit can change one line and nothing else.
// The rules are the module's (docs/loading.md): a line ends at LF; only
// trailing spaces, CR and LF are trimmed; "[" first and "]" last make a
// header, whose name loses its trailing spaces; ";" or "#" first make a
// comment; otherwise the first "=" splits the key from the value, and a key
// that is empty or only spaces is no key. A UTF-8 byte-order mark at the
// very start is skipped.
#ifndef NODUS_CFGTOOL_INILINES_H
#define NODUS_CFGTOOL_INILINES_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cfgtool {

enum class IniKind { kBlank, kComment, kHeader, kKey, kOther };

struct IniLine {
  std::size_t start = 0;   // the first byte (after a byte-order mark)
  std::size_t length = 0;  // the bytes before the LF, a CR among them
  bool ended = false;      // an LF follows
  IniKind kind = IniKind::kBlank;
  std::string name;                          // a header's section or a key line's key
  std::size_t valueStart = 0, valueEnd = 0;  // a key line's value bytes

  std::size_t End() const { return start + length + (ended ? 1 : 0); }
};

// What the module reads from one line: its kind, and the section name, or
// the key and value.
struct IniMeaning {
  IniKind kind = IniKind::kBlank;
  std::string name;
  std::string value;
};

// A section's lines, or (the first) the lines before the first header.
struct IniBlock {
  int header = -1;       // the header's line; -1 for the lines before it
  int first = 0;         // the block's first line after the header
  int end = 0;           // one past its last line
  int lastSetting = -1;  // its last key or other line that is no comment or blank
};

struct IniText {
  std::size_t bom = 0;  // 3 after a byte-order mark
  std::vector<IniLine> lines;
  std::vector<IniBlock> blocks;  // blocks[0]: before the first header
  std::string lineEnd;           // "\r\n" or "\n", as the file's first ended line has it
};

IniMeaning ReadIniLine(std::string_view line);
IniText SplitIni(const std::string& bytes);

// The settings as the module builds them: each block's name (the root's
// empty) and its keys in first-appearance order, each with its last value.
struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;

  bool operator==(const IniSection& other) const {
    return name == other.name && keys == other.keys;
  }
};
std::vector<IniSection> SettingsOf(const std::string& bytes, const IniText& text);
// Sets `key` as a repeated key line does: the value replaced in place, or
// the key added last.
void SetKey(IniSection& section, const std::string& key, const std::string& value);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_INILINES_H
