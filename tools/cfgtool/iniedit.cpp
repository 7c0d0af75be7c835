// INI edits as changes of lines, checked by a load of the result.
#include "iniedit.h"

#include <algorithm>
#include <optional>

#include "atomicwrite.h"
#include "inilines.h"
#include "nodus/cfg.hpp"
#include "options.h"
#include "paths.h"
#include "terminal.h"

namespace cfgtool {
namespace {

// The settings of a tree the module loaded from an INI file, as SettingsOf
// gives them for its lines: the root's keys, then each section's.
std::vector<IniSection> SettingsOf(RCfgObj* root) {
  std::vector<IniSection> sections;
  auto add = [&](RCfgObj* node, const char* name) {
    IniSection section{name ? name : "", {}};
    for (nodus::Attribute a : nodus::Attributes(node)) section.keys.emplace_back(a.name, a.value);
    // An INI section holds no sections and no text; a node that does is no
    // INI load and matches nothing.
    if (node->GetText() || (node != root && node->GetFirstChild())) section.name += '\0';
    sections.push_back(section);
  };
  add(root, "");
  for (RCfgObj* child : nodus::Children(root)) add(child, child->GetName());
  return sections;
}

bool EndsTrimmed(const std::string& text) {
  return !text.empty() && (text.back() == ' ' || text.back() == '\r');
}

bool HoldsLineBreak(const std::string& text) {
  return text.find('\n') != std::string::npos || text.find('\0') != std::string::npos;
}

// Why the line "key=value" would not read back as that key and value, or "".
std::string KeyLineProblem(const std::string& key, const std::string& value) {
  if (HoldsLineBreak(key)) return "a key cannot hold a line feed or NUL byte";
  if (key.find_first_not_of(' ') == std::string::npos) {
    return "an empty key, or one of spaces only, is no key: the module skips its line";
  }
  if (key.find('=') != std::string::npos) {
    return "a key cannot hold \"=\": the first \"=\" of a line ends its key";
  }
  if (EndsTrimmed(key)) return "the module trims spaces and CR at the end of a key";
  if (key[0] == ';' || key[0] == '#') return "a line that starts with ; or # is a comment";
  if (HoldsLineBreak(value)) return "a value cannot hold a line feed or NUL byte";
  if (EndsTrimmed(value)) return "the module trims spaces and CR at the end of a value";
  IniMeaning meaning = ReadIniLine(key + "=" + value);
  if (meaning.kind == IniKind::kHeader) return "the line would be a [section] header";
  if (meaning.kind != IniKind::kKey || meaning.name != key || meaning.value != value) {
    return "the module would read the line otherwise";
  }
  return "";
}

std::string HeaderProblem(const std::string& name) {
  if (name.empty()) return "a section needs a name";
  if (HoldsLineBreak(name)) return "a section name cannot hold a line feed or NUL byte";
  if (EndsTrimmed(name)) return "the module trims spaces and CR at the end of a section name";
  IniMeaning meaning = ReadIniLine("[" + name + "]");
  if (meaning.kind != IniKind::kHeader || meaning.name != name) {
    return "the module would read the header otherwise";
  }
  return "";
}

// One change of the file's bytes: [from, to) becomes `bytes`.
struct Splice {
  std::size_t from, to;
  std::string bytes;
};

std::string Spliced(const std::string& old, std::vector<Splice> splices) {
  std::sort(splices.begin(), splices.end(),
            [](const Splice& a, const Splice& b) { return a.from < b.from; });
  std::string out;
  out.reserve(old.size() + 256);
  std::size_t at = 0;
  for (const Splice& s : splices) {
    out.append(old, at, s.from - at);
    out += s.bytes;
    at = s.to;
  }
  out.append(old, at, std::string::npos);
  return out;
}

class IniEditor {
 public:
  IniEditor(const std::string& bytes, const IniText& text) : bytes_(bytes), text_(text) {}

  // The line end that a line inserted after `line` takes: that line's own.
  std::string EndAfter(const IniLine& line) const {
    bool cr = line.length > 0 && bytes_[line.start + line.length - 1] == '\r';
    return cr ? "\r\n" : "\n";
  }

  // `line` (no line end) inserted after the line `after`, or at the start
  // of the file (after a byte-order mark) when `after` is -1. After a last
  // line without a line end, that line gets one and the new line has none.
  Splice InsertAfter(int after, const std::string& line) const {
    if (after < 0) return Splice{text_.bom, text_.bom, line + text_.lineEnd};
    const IniLine& anchor = text_.lines[after];
    if (anchor.ended) return Splice{anchor.End(), anchor.End(), line + EndAfter(anchor)};
    std::size_t end = anchor.start + anchor.length;
    bool cr = anchor.length > 0 && bytes_[end - 1] == '\r';
    return Splice{end, end, (cr ? "\n" : text_.lineEnd) + line};
  }

  // New lines at the end of the file: a section's header and its lines,
  // after a blank line where the file puts one before its headers.
  Splice Append(const std::vector<std::string>& lines) const {
    const std::string& eol = text_.lineEnd;
    if (text_.lines.empty()) {
      std::string all;
      for (const std::string& line : lines) all += line + "\n";
      return Splice{bytes_.size(), bytes_.size(), all};
    }
    const IniLine& last = text_.lines.back();
    std::string added;
    if (!last.ended) {
      bool cr = last.length > 0 && bytes_[last.start + last.length - 1] == '\r';
      added = cr ? "\n" : eol;
    }
    if (last.kind != IniKind::kBlank && SeparatesSections()) added += eol;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      added += lines[i];
      if (i + 1 < lines.size() || last.ended) added += eol;
    }
    return Splice{bytes_.size(), bytes_.size(), added};
  }

  // The whole of line `index`, its line end with it; a byte-order mark
  // before the first line stays.
  Splice Remove(int from, int through) const {
    return Splice{text_.lines[from].start, text_.lines[through].End(), ""};
  }

 private:
  // Whether a header past the first line has a blank line before it.
  bool SeparatesSections() const {
    for (std::size_t b = 1; b < text_.blocks.size(); ++b) {
      int header = text_.blocks[b].header;
      if (header > 0 && text_.lines[header - 1].kind == IniKind::kBlank) return true;
    }
    return false;
  }

  const std::string& bytes_;
  const IniText& text_;
};

}  // namespace

int EditIni(const Host& host, const std::string& file, const Loaded& loaded, const IniEdit& edit) {
  auto refuse = [&](const std::string& why) {
    SayAbout(file, "not changed: " + why);
    return kFailed;
  };
  std::string bytes = loaded.content;
  std::string why;
  if (!loaded.haveContent && !ReadWhole(file, bytes, why)) {
    SayAbout(file, why);
    return kFailed;
  }
  if (bytes.find('\0') != std::string::npos) {
    return refuse("it holds NUL bytes, where the module ends a line early");
  }
  IniText text = SplitIni(bytes);
  std::vector<IniSection> expected = SettingsOf(bytes, text);
  RCfgObj* root = loaded.tree.get();
  if (expected != SettingsOf(root)) {
    return refuse("its lines do not read here as the module reads them");
  }

  // Names and values in the file's own code page.
  std::string name, value;
  for (auto [from, to] : {std::pair{&edit.name, &name}, std::pair{&edit.value, &value}}) {
    std::optional<std::string> converted = ForTree(*from, loaded.codeset);
    if (!converted) {
      return refuse(MissingCharacter(*from, loaded.codeset) + " has no form in " + loaded.codeset);
    }
    *to = *converted;
  }

  // The block the path names: 0 for the keys before any section, -1 for a
  // section that is not there.
  std::vector<Step> steps = ParsePath(edit.path, true);
  RCfgObj* node = StepsForTree(steps, loaded.codeset) ? Resolve(root, steps) : nullptr;
  int block = -1;
  if (node == root) {
    block = 0;
  } else if (node) {
    int index = 1;
    for (RCfgObj* child = root->GetFirstChild(); child && child != node;
         child = child->GetNextSibling()) {
      ++index;
    }
    block = index;
  }
  bool creates = edit.change == IniChange::kSet && steps.size() == 1 && steps[0].Plain();
  if (block < 0 && !creates) {
    SayAbout(file, "no section at " + edit.path);
    return kFailed;
  }

  IniEditor editor(bytes, text);
  std::vector<Splice> splices;
  switch (edit.change) {
    case IniChange::kSet: {
      std::string problem = KeyLineProblem(name, value);
      if (!problem.empty()) return refuse(problem);
      if (block < 0) {
        std::string section = steps[0].name;
        problem = HeaderProblem(section);
        if (!problem.empty()) return refuse(problem);
        splices.push_back(editor.Append({"[" + section + "]", name + "=" + value}));
        expected.push_back(IniSection{section, {{name, value}}});
        break;
      }
      const IniBlock& b = text.blocks[block];
      // A repeated key keeps its last value: that line is the one to change.
      int last = -1;
      for (int i = b.first; i < b.end; ++i) {
        if (text.lines[i].kind == IniKind::kKey && text.lines[i].name == name) last = i;
      }
      if (last >= 0) {
        const IniLine& line = text.lines[last];
        splices.push_back(Splice{line.valueStart, line.valueEnd, value});
      } else {
        int after = b.lastSetting >= 0 ? b.lastSetting : b.header;
        splices.push_back(editor.InsertAfter(after, name + "=" + value));
      }
      SetKey(expected[block], name, value);
      break;
    }
    case IniChange::kUnset: {
      const IniBlock& b = text.blocks[block];
      for (int i = b.first; i < b.end; ++i) {
        if (text.lines[i].kind == IniKind::kKey && text.lines[i].name == name) {
          splices.push_back(editor.Remove(i, i));
        }
      }
      if (splices.empty()) {
        SayAbout(file, (edit.path.empty() ? "/" : edit.path) + " has no key " + edit.name);
        return kFailed;
      }
      auto& keys = expected[block].keys;
      keys.erase(std::remove_if(keys.begin(), keys.end(),
                                [&](const auto& key) { return key.first == name; }),
                 keys.end());
      break;
    }
    case IniChange::kAddSection: {
      if (block != 0) return refuse("an INI section holds keys, not sections");
      std::string problem = HeaderProblem(name);
      if (!problem.empty()) return refuse(problem);
      if (std::any_of(expected.begin() + 1, expected.end(),
                      [&](const IniSection& s) { return s.name == name; })) {
        return refuse("it has a section [" + edit.name + "] already");
      }
      splices.push_back(editor.Append({"[" + name + "]"}));
      expected.push_back(IniSection{name, {}});
      break;
    }
    case IniChange::kRmSection: {
      if (block == 0) {
        return refuse("the keys before the first section are no section (unset removes them)");
      }
      const IniBlock& b = text.blocks[block];
      splices.push_back(editor.Remove(b.header, std::max(b.header, b.lastSetting)));
      expected.erase(expected.begin() + block);
      break;
    }
  }

  std::string edited = Spliced(bytes, splices);
  if (edited == bytes) return kOk;
  auto readsBack = [&](const std::string& path, std::string& reason) {
    nodus::Tree tree = nodus::LoadFile(*host.maker, path.c_str(), "");
    if (tree && SettingsOf(tree.get()) == expected) return true;
    reason = "the edited lines would not read back through the module as exactly this change";
    return false;
  };
  if (!ReplaceFileBytes(file, edited, CFGSVR_EXT_INI, readsBack, why)) {
    Say(file + " not written: " + why);
    return kFailed;
  }
  return kOk;
}

}  // namespace cfgtool
