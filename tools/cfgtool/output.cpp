// Printing trees as XML, as lines and as JSON.
#include "output.h"

#include <array>
#include <cstdio>
#include <map>
#include <string_view>
#include <vector>

#include "nodus/cfg.hpp"
#include "terminal.h"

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

// As the module's compact form: attributes escape & < > " TAB LF CR, texts
// & < > CR.
const char* XmlTextRule(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\r':
      return "&#13;";
    default:
      return nullptr;
  }
}
const char* XmlAttrRule(char c) {
  switch (c) {
    case '"':
      return "&quot;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    default:
      return XmlTextRule(c);
  }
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

std::string JsonString(const char* narrow, const std::string& codeset) {
  return "\"" + Escaped(Recode(Of(narrow), codeset, "UTF-8"), JsonRule) + "\"";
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

void PrintXml(RCfgObj* root, const std::string& codeset) {
  auto shown = [&](const char* text) { return ForTerminal(Of(text), codeset); };
  std::vector<RCfgObj*> open;
  RCfgObj* node = root;
  std::string line;
  for (;;) {
    line.assign(open.size() * 2, ' ');
    line += "<" + shown(node->GetName());
    for (nodus::Attribute a : nodus::Attributes(node)) {
      line += " " + shown(a.name) + "=\"" + Escaped(shown(a.value), XmlAttrRule) + "\"";
    }
    const char* text = node->GetText();
    RCfgObj* child = node->GetFirstChild();
    if (!child && !text) {
      line += "/>";
    } else {
      line += ">" + Escaped(shown(text), XmlTextRule);
      if (!child) line += "</" + shown(node->GetName()) + ">";
    }
    line += '\n';
    Put(line);
    if (child) {
      open.push_back(node);
      node = child;
      continue;
    }
    for (;;) {
      if (open.empty()) return;
      if (RCfgObj* next = node->GetNextSibling()) {
        node = next;
        break;
      }
      node = open.back();
      open.pop_back();
      Put(std::string(open.size() * 2, ' ') + "</" + shown(node->GetName()) + ">\n");
    }
  }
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
