// Printing trees as XML, as lines and as JSON.
#include "output.h"

#include <cstdio>
#include <map>
#include <vector>

#include "nodus/cfg.hpp"
#include "terminal.h"

namespace cfgtool {
namespace {

std::string Of(const char* text) { return text ? text : ""; }

// The module's compact form: attributes escape & < > " TAB LF CR, texts & < > CR.
std::string XmlEscaped(const std::string& text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string LineEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JsonString(const char* narrow, const std::string& codeset) {
  std::string text = Recode(Of(narrow), codeset, "UTF-8");
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", u);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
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
      line += " " + shown(a.name) + "=\"" + XmlEscaped(shown(a.value), true) + "\"";
    }
    const char* text = node->GetText();
    RCfgObj* child = node->GetFirstChild();
    if (!child && !text) {
      line += "/>";
    } else {
      line += ">" + XmlEscaped(shown(text), false);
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

void PrintList(RCfgObj* root, const std::string& codeset) {
  // Each entry: a node and its path (in the tree's code page); children are
  // pushed last first so that they come out in document order.
  std::vector<std::pair<RCfgObj*, std::string>> pending = {{root, ""}};
  std::string line;
  while (!pending.empty()) {
    auto [node, path] = pending.back();
    pending.pop_back();
    std::string shownPath = LineEscaped(ForTerminal(path, codeset));
    for (nodus::Attribute a : nodus::Attributes(node)) {
      line = shownPath + "." + LineEscaped(ForTerminal(a.name, codeset)) + "=" +
             LineEscaped(ForTerminal(a.value, codeset)) + "\n";
      Put(line);
    }
    if (const char* text = node->GetText()) {
      Put(shownPath + ".#text=" + LineEscaped(ForTerminal(text, codeset)) + "\n");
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
