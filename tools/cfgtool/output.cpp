// Printing trees as XML, as lines and as JSON.
#include "output.h"

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "nodus/cfg.hpp"
#include "terminal.h"
#include "unsaved.h"

namespace cfgtool {
namespace {

std::string Of(const char* text) { return text ? text : ""; }

// `text` with each character that `rule` gives a replacement for replaced.
template <class Rule>
std::string Escaped(std::string_view text, Rule rule) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (const char* replacement = rule(c)) {
      out += replacement;
    } else {
      out += c;
    }
  }
  return out;
}

// list: one line per value, and a backslash that stays readable as itself.
const char* LineRule(char c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}
const char* JsonRule(char c) {
  static const auto kControls = [] {
    std::array<std::array<char, 7>, 0x20> names{};
    for (int i = 0; i < 0x20; ++i) std::snprintf(names[i].data(), 7, "\\u%04x", i);
    return names;
  }();
  if (c == '"') return "\\\"";
  if (const char* common = LineRule(c)) return common;
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 ? kControls[u].data() : nullptr;
}

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD, one
// for each maximal start of a character that cannot be completed (as
// Unicode recommends): overlong forms, surrogates, code points past
// U+10FFFF and stray bytes never reach the JSON.
std::string StrictUtf8(std::string_view text) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += text[i++];
      continue;
    }
    // The length of the character and the range its second byte must be in.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t good = length ? 1 : 0;
    while (good && good < length && i + good < n) {
      unsigned char next = byte(i + good);
      bool fits = good == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
      if (!fits) break;
      ++good;
    }
    if (length && good == length) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      i += good ? good : 1;
    }
  }
  return out;
}

std::string JsonString(const char* narrow, const std::string& codeset) {
  return "\"" + Escaped(StrictUtf8(Recode(Of(narrow), codeset, "UTF-8")), JsonRule) + "\"";
}

void Put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Children of `node` with the step each takes in a path: the name, and
// "[N]" when a sibling shares it.
std::vector<std::pair<RCfgObj*, std::string>> NamedChildren(RCfgObj* node) {
  std::map<std::string, int> count;
  for (RCfgObj* child : nodus::Children(node)) ++count[Of(child->GetName())];
  std::map<std::string, int> seen;
  std::vector<std::pair<RCfgObj*, std::string>> named;
  for (RCfgObj* child : nodus::Children(node)) {
    std::string name = Of(child->GetName());
    if (count[name] > 1) name += "[" + std::to_string(++seen[name]) + "]";
    named.emplace_back(child, name);
  }
  return named;
}

}  // namespace

bool PrintXml(CfgObjMaker& maker, RCfgObj* root, const std::string& codeset, std::string& why) {
  std::optional<std::string> saved = nodus::SaveToString(maker, root);
  if (!saved) {
    std::string stopped =
        WhyNotSaved(maker, root, [&](const char* text) { return ForTerminal(Of(text), codeset); });
    why = "not shown as XML: " +
          (stopped.empty() ? std::string("the module does not save it") : stopped) +
          " (list and show --json show it)";
    return false;
  }
  // The compact form, one element a line: every '<' and '>' in it is
  // markup, since the module escapes them in values and texts.
  std::string_view xml(*saved);
  std::size_t at = xml.find("?>");
  at = at == std::string_view::npos ? 0 : at + 2;
  std::size_t depth = 0;
  std::string line;
  auto tagAt = [&](std::size_t from) {
    std::size_t end = xml.find('>', from);
    return xml.substr(from, end == std::string_view::npos ? xml.size() - from : end + 1 - from);
  };
  auto put = [&](std::string_view piece) {
    line.assign(depth * 2, ' ');
    line += ForTerminal(piece, codeset);
    line += '\n';
    Put(line);
  };
  while (at < xml.size()) {
    std::string_view tag = tagAt(at);
    at += tag.size();
    if (tag.compare(0, 2, "</") == 0) {
      --depth;
      put(tag);
    } else if (tag.size() >= 2 && tag[tag.size() - 2] == '/') {
      put(tag);
    } else {
      // A start tag with its text, and its end tag when no child follows.
      std::size_t textEnd = xml.find('<', at);
      if (textEnd == std::string_view::npos) textEnd = xml.size();
      std::size_t end = textEnd;
      if (xml.compare(textEnd, 2, "</") == 0) end += tagAt(textEnd).size();
      put(xml.substr(at - tag.size(), end - (at - tag.size())));
      if (end == textEnd) ++depth;
      at = end;
    }
  }
  return true;
}

std::string ListEscaped(const std::string& text) { return Escaped(text, LineRule); }

std::string Trimmed(const std::string& text) {
  const char* kSpace = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void PrintList(RCfgObj* root, const std::string& codeset, bool trim) {
  // Each entry: a node and its path (in the tree's code page); children are
  // pushed last first so that they come out in document order.
  std::vector<std::pair<RCfgObj*, std::string>> pending = {{root, ""}};
  std::string line;
  while (!pending.empty()) {
    auto [node, path] = pending.back();
    pending.pop_back();
    auto shown = [&](const char* text) {
      return Escaped(ForTerminal(Of(text), codeset), LineRule);
    };
    auto setting = [&](const char* text) {
      return trim ? shown(Trimmed(Of(text)).c_str()) : shown(text);
    };
    std::string shownPath = shown(path.c_str());
    for (nodus::Attribute a : nodus::Attributes(node)) {
      line = shownPath + "." + setting(a.name) + "=" + setting(a.value) + "\n";
      Put(line);
    }
    if (const char* text = node->GetText()) {
      Put(shownPath + ".#text=" + setting(text) + "\n");
    }
    auto children = NamedChildren(node);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      pending.emplace_back(it->first, path.empty() ? it->second : path + "/" + it->second);
    }
  }
}

void PrintJson(RCfgObj* root, const std::string& codeset) {
  // A node is opened when reached and closed ("]}") when its last child is
  // done; `open` holds the nodes still open.
  std::vector<RCfgObj*> open;
  RCfgObj* node = root;
  std::string out;
  for (;;) {
    out = "{\"name\":" + JsonString(node->GetName(), codeset) + ",\"attributes\":{";
    bool first = true;
    for (nodus::Attribute a : nodus::Attributes(node)) {
      if (!first) out += ",";
      first = false;
      out += JsonString(a.name, codeset) + ":" + JsonString(a.value, codeset);
    }
    out += "},\"text\":";
    out += node->GetText() ? JsonString(node->GetText(), codeset) : "null";
    out += ",\"children\":[";
    Put(out);
    if (RCfgObj* child = node->GetFirstChild()) {
      open.push_back(node);
      node = child;
      continue;
    }
    Put("]}");
    for (;;) {
      if (open.empty()) {
        Put("\n");
        return;
      }
      if (RCfgObj* next = node->GetNextSibling()) {
        Put(",");
        node = next;
        break;
      }
      node = open.back();
      open.pop_back();
      Put("]}");
    }
  }
}

}  // namespace cfgtool
