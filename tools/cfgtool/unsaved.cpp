// Why a tree cannot be saved. Each piece (a name, a value, a text) is put
// alone into a small tree that is saved to a buffer: the module's own
// answer, so that the tool holds no second copy of its rules.
#include "unsaved.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "nodus/cfg.hpp"

namespace cfgtool {
namespace {

class Probe {
 public:
  explicit Probe(CfgObjMaker& maker) : maker_(maker) {}

  // Whether a tree of one element `name` with the attributes `attrs` saves.
  bool Saves(const char* name, const std::vector<std::pair<const char*, const char*>>& attrs,
             const char* text = nullptr) {
    nodus::Writer node = nodus::Create(maker_, name);
    if (!node) return true;
    for (const auto& attr : attrs) node->SetAttr(attr.first, attr.second);
    if (text) node->SetText(text, 0);
    char* out = nullptr;
    int32_t length = 0;
    if (maker_.SaveToBuffer(nodus::ReaderOf(node.get()), &out, &length) != 0) return false;
    maker_.FreeBuffer(out);
    return true;
  }

  // Whether `name` (an element's with `element`, else an attribute's)
  // saves, its prefix declared if it has one.
  bool NameSaves(const char* name, bool element) {
    std::string declaration;
    if (const char* colon = std::strchr(name, ':')) {
      declaration = "xmlns:" + std::string(name, static_cast<std::size_t>(colon - name));
    }
    std::vector<std::pair<const char*, const char*>> attrs;
    if (!declaration.empty() && declaration != "xmlns:xmlns") {
      attrs.emplace_back(declaration.c_str(), "urn:x");
    }
    if (element) return Saves(name, attrs);
    attrs.emplace_back(name, "v");
    return Saves("e", attrs);
  }

  // Whether the attributes save together on one element, each prefix they
  // use declared unless they declare it themselves.
  bool TogetherSave(const std::vector<std::pair<const char*, const char*>>& attrs) {
    std::vector<std::string> declarations;
    for (const auto& attr : attrs) {
      const char* colon = std::strchr(attr.first, ':');
      if (!colon || std::strncmp(attr.first, "xmlns:", 6) == 0) continue;
      std::string declaration =
          "xmlns:" + std::string(attr.first, static_cast<std::size_t>(colon - attr.first));
      bool present = declaration == "xmlns:xml";
      for (const auto& other : attrs) present = present || declaration == other.first;
      for (const std::string& d : declarations) present = present || declaration == d;
      if (!present) declarations.push_back(declaration);
    }
    std::vector<std::pair<const char*, const char*>> all = attrs;
    for (const std::string& d : declarations) all.emplace_back(d.c_str(), "urn:x");
    return Saves("e", all);
  }

 private:
  CfgObjMaker& maker_;
};

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "%s0x%02X", out.empty() ? "" : " ", c);
    out += piece;
  }
  return out;
}

// The first character of `text` that does not save alone as a value, as
// "the byte(s) ... which ...", or empty.
std::string BadBytes(Probe& probe, const char* text) {
  std::size_t n = std::strlen(text);
  for (std::size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Printable ASCII always saves.
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = c >= 0x80 && i + 1 < n ? 2 : 1;
    std::string one(text + i, length);
    if (!probe.Saves("e", {{"v", one.c_str()}})) {
      // A pair that does not save may still start with a character that does.
      if (length == 2 && probe.Saves("e", {{"v", one.substr(0, 1).c_str()}})) {
        ++i;
        continue;
      }
      bool control = c < 0x20;
      return "the byte" + std::string(length == 2 && !control ? "s " : " ") +
             Hex(control ? one.substr(0, 1) : one) + " at offset " + std::to_string(i) +
             (control ? ", which XML cannot carry" : ", which is not a GBK character");
    }
    i += length;
  }
  return "";
}

std::string Quoted(const std::function<std::string(const char*)>& show, const char* text) {
  return "\"" + show(text) + "\"";
}

// The prefix of `name`, or empty; "xml" is always declared.
std::string PrefixOf(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon ? std::string(name, static_cast<std::size_t>(colon - name)) : std::string();
}

bool Declared(const std::vector<std::string>& scope, const std::string& prefix) {
  if (prefix.empty() || prefix == "xml") return true;
  for (const std::string& p : scope) {
    if (p == prefix) return true;
  }
  return false;
}

}  // namespace

std::string WhyNotSaved(CfgObjMaker& maker, RCfgObj* tree,
                        const std::function<std::string(const char*)>& show) {
  Probe probe(maker);
  struct Pending {
    RCfgObj* node;
    int depth;
    std::vector<std::string> scope;  // prefixes declared above it
  };
  // Depth first, as the writers go.
  std::vector<Pending> pending{{tree, 1, {}}};
  int deepest = 0;
  while (!pending.empty()) {
    Pending at = std::move(pending.back());
    pending.pop_back();
    RCfgObj* node = at.node;
    if (at.depth > deepest) deepest = at.depth;
    const char* name = node->GetName() ? node->GetName() : "";
    std::string element = "element " + Quoted(show, name);
    if (!probe.NameSaves(name, true)) {
      return "element name " + Quoted(show, name) + " is not an XML name";
    }
    std::vector<std::pair<const char*, const char*>> attrs;
    for (int32_t i = 0; const char* attr = node->GetAttrName(i); ++i) {
      const char* value = node->GetAttrValue(attr);
      if (!value) value = "";
      attrs.emplace_back(attr, value);
      if (std::strncmp(attr, "xmlns:", 6) == 0) at.scope.emplace_back(attr + 6);
    }
    std::string prefix = PrefixOf(name);
    if (!Declared(at.scope, prefix)) {
      return "element name " + Quoted(show, name) + " uses the prefix " +
             Quoted(show, prefix.c_str()) + ", which is not declared";
    }
    for (const auto& [attr, value] : attrs) {
      bool declaration = std::strcmp(attr, "xmlns") == 0 || std::strncmp(attr, "xmlns:", 6) == 0;
      if (declaration) {
        if (!probe.Saves("e", {{attr, value}})) {
          return element + ": namespace declaration " + show(attr) + "=" + Quoted(show, value) +
                 " is refused";
        }
        continue;
      }
      if (!probe.NameSaves(attr, false)) {
        return element + ": attribute name " + Quoted(show, attr) + " is not an XML name";
      }
      if (!Declared(at.scope, PrefixOf(attr))) {
        return element + ": attribute name " + Quoted(show, attr) + " uses the prefix " +
               Quoted(show, PrefixOf(attr).c_str()) + ", which is not declared";
      }
      std::string bytes = BadBytes(probe, value);
      if (!bytes.empty()) return element + ": the value of " + Quoted(show, attr) + " holds " + bytes;
    }
    if (const char* text = node->GetText()) {
      std::string bytes = BadBytes(probe, text);
      if (!bytes.empty()) return element + ": its text holds " + bytes;
    }
    // Each attribute saves alone; two that cannot stand together (names
    // that load as one) are found by asking about pairs. Only a prefixed
    // name loads as a name other than its own, so each pair holds one: the
    // questions grow with the number of those, not with the square of all.
    if (!probe.TogetherSave(attrs)) {
      std::size_t first = attrs.size(), second = attrs.size();
      for (std::size_t i = 0; i < attrs.size(); ++i) {
        if (!std::strchr(attrs[i].first, ':')) continue;
        for (std::size_t j = 0; j < attrs.size(); ++j) {
          std::size_t a = j < i ? j : i, b = j < i ? i : j;
          if (j == i || (b > second || (b == second && a >= first))) continue;
          if (!probe.TogetherSave({attrs[a], attrs[b]})) {
            first = a;
            second = b;
          }
        }
      }
      if (second < attrs.size()) {
        return element + ": attributes " + Quoted(show, attrs[first].first) + " and " +
               Quoted(show, attrs[second].first) + " would load as one";
      }
      return element + ": its " + std::to_string(attrs.size()) +
             " attributes together are more than a load reads back";
    }
    std::vector<RCfgObj*> children;
    for (RCfgObj* child : nodus::Children(node)) children.push_back(child);
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      pending.push_back({*child, at.depth + 1, at.scope});
    }
  }
  if (deepest > CFGSVR_MAX_DEPTH) {
    return "elements nested " + std::to_string(deepest) + " levels deep, more than the " +
           std::to_string(CFGSVR_MAX_DEPTH) + " a load reads";
  }
  return "";
}

bool IsElementName(CfgObjMaker& maker, const char* name) { return Probe(maker).Saves(name, {}); }

}  // namespace cfgtool
