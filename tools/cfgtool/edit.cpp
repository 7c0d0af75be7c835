// set, unset, add and rm: a load, one change through the write interface,
// and a save through SaveToFile for XML files; INI files go to iniedit.
#include <algorithm>
#include <cstring>

#include "commands.h"
#include "iniedit.h"
#include "nodus/cfg.hpp"
#include "paths.h"
#include "save.h"
#include "terminal.h"

namespace cfgtool {
namespace {

bool IsNameEnd(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '=';
}

void Note(std::vector<std::string>& found, const char* what) {
  if (std::find(found.begin(), found.end(), what) == found.end()) found.push_back(what);
}

// The node whose child list holds `node`, searched from `root`.
RCfgObj* ParentOf(RCfgObj* root, RCfgObj* node) {
  std::vector<RCfgObj*> pending = {root};
  while (!pending.empty()) {
    RCfgObj* at = pending.back();
    pending.pop_back();
    for (RCfgObj* child : nodus::Children(at)) {
      if (child == node) return at;
      pending.push_back(child);
    }
  }
  return nullptr;
}

enum class Change { kSetAttr, kSetText, kUnset, kAdd, kRm };

struct Edit {
  Change change;
  std::string path;
  std::string name;   // attribute or new child
  std::string value;  // attribute value or text
};

// The module writes no INI: INI files are edited by their lines.
int EditIniFile(const Host& host, const std::string& file, const Loaded& loaded, const Edit& edit) {
  IniChange change = IniChange::kSet;
  switch (edit.change) {
    case Change::kSetText:
      SayAbout(file, "not changed: INI has keys and values, no texts");
      return kFailed;
    case Change::kSetAttr:
      break;
    case Change::kUnset:
      change = IniChange::kUnset;
      break;
    case Change::kAdd:
      change = IniChange::kAddSection;
      break;
    case Change::kRm:
      change = IniChange::kRmSection;
      break;
  }
  return EditIni(host, file, loaded, IniEdit{change, edit.path, edit.name, edit.value});
}

int Apply(const Host& host, const Options& o, const Edit& edit) {
  const std::string& file = o.args[0];
  if (file == "-") return UsageError(o.command + " edits a file, not stdin");
  std::string why;
  std::optional<Loaded> loaded = Load(host, RequestFor(o, file), why);
  if (!loaded) {
    SayAbout(file, why);
    return kFailed;
  }
  if (loaded->format == Format::kIni) return EditIniFile(host, file, *loaded, edit);
  std::string bytes = loaded->content;
  if (!loaded->haveContent && !ReadWhole(file, bytes, why)) {
    SayAbout(file, why);
    return kFailed;
  }
  std::vector<std::string> drops = WhatSavingDrops(bytes);
  if (!drops.empty() && !o.force) {
    std::string list;
    for (std::size_t i = 0; i < drops.size(); ++i) {
      list += (i == 0 ? "" : i + 1 == drops.size() ? " and " : ", ") + drops[i];
    }
    SayAbout(file, "not changed: it holds " + list +
                       ", which saving would drop (--force saves all the same)");
    return kFailed;
  }
  const std::string& codeset = loaded->codeset;
  auto forTree = [&](const std::string& text, std::string& out) {
    std::optional<std::string> converted = ForTree(text, codeset);
    if (converted) return out = *converted, true;
    SayAbout(file,
             "not changed: " + MissingCharacter(text, codeset) + " has no form in " + codeset);
    return false;
  };
  RCfgObj* root = loaded->tree.get();
  std::vector<Step> steps = ParsePath(edit.path);
  RCfgObj* node = StepsForTree(steps, codeset) ? Resolve(root, steps) : nullptr;
  if (!node) {
    SayAbout(file, "no node at " + edit.path);
    return kFailed;
  }
  std::string name, value;
  if (!forTree(edit.name, name) || !forTree(edit.value, value)) return kFailed;
  nodus::Writer writer = nodus::WriterOf(node);
  switch (edit.change) {
    case Change::kSetAttr:
      if (writer->SetAttr(name.c_str(), value.c_str()) != 0) {
        SayAbout(file, "not changed: \"" + edit.name + "\" is not a usable attribute name");
        return kFailed;
      }
      break;
    case Change::kSetText:
      writer->SetText(value.c_str(), static_cast<int32_t>(value.size()));
      break;
    case Change::kUnset: {
      int32_t result = writer->RemoveAttr(name.c_str());
      if (result != 0) {
        SayAbout(file, result == 1
                           ? edit.path + " has no attribute " + edit.name
                           : "not changed: \"" + edit.name + "\" is not a usable attribute name");
        return kFailed;
      }
      break;
    }
    case Change::kAdd:
      if (!writer->AddChild(name.c_str())) {
        SayAbout(file, "not changed: out of memory");
        return kFailed;
      }
      break;
    case Change::kRm: {
      RCfgObj* parent = ParentOf(root, node);
      if (!parent) {
        SayAbout(file, "not changed: the document element cannot be removed");
        return kFailed;
      }
      writer.reset();
      nodus::WriterOf(parent)->RemoveChild(node);
      break;
    }
  }
  writer.reset();
  if (!SaveFile(host, root, file, true, why)) {
    Say(file + " not written: " + why);
    return kFailed;
  }
  return kOk;
}

}  // namespace

std::vector<std::string> WhatSavingDrops(const std::string& xml) {
  std::string text = xml;
  if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
    text = nodus::ConvertText(text, "UTF-16", "UTF-8").value_or("");
  }
  std::vector<std::string> found;
  bool first = true;  // the XML declaration may only come first
  for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at)) {
    auto starts = [&](const char* what) { return text.compare(at, std::strlen(what), what) == 0; };
    if (starts("<!--")) {
      Note(found, "comments");
      at = text.find("-->", at + 4);
    } else if (starts("<![CDATA[")) {
      at = text.find("]]>", at);
    } else if (starts("<!DOCTYPE")) {
      Note(found, "a DOCTYPE");
      // Past the internal subset, whose declarations hold '<' and '>'.
      std::size_t open = text.find_first_of("[>", at);
      at = open != std::string::npos && text[open] == '[' ? text.find("]", open) : open;
    } else if (starts("<?")) {
      if (!(first &&
            (starts("<?xml ") || starts("<?xml\t") || starts("<?xml\r") || starts("<?xml\n")))) {
        Note(found, "processing instructions");
      }
      at = text.find("?>", at);
    } else {
      // A tag: its name and its attribute names, values skipped.
      std::size_t p = at + 1;
      if (p < text.size() && text[p] == '/') ++p;
      std::size_t nameStart = p;
      while (p < text.size() && !IsNameEnd(text[p])) ++p;
      if (text.find(':', nameStart) < p) Note(found, "namespace prefixes");
      while (p < text.size() && text[p] != '>') {
        char c = text[p];
        if (c == '"' || c == '\'') {
          std::size_t close = text.find(c, p + 1);
          p = close == std::string::npos ? text.size() : close + 1;
          continue;
        }
        if (!IsNameEnd(c)) {
          std::size_t start = p;
          while (p < text.size() && !IsNameEnd(text[p])) ++p;
          std::string attr = text.substr(start, p - start);
          if (attr.find(':') != std::string::npos) Note(found, "namespace prefixes");
          if (attr == "xmlns") Note(found, "namespace declarations");
          continue;
        }
        ++p;
      }
      at = p;
    }
    first = false;
    if (at == std::string::npos) break;
  }
  return found;
}

int Set(const Host& host, const Options& o) {
  if (o.text ? o.args.size() != 2 : o.args.size() != 4) {
    return UsageError("set takes FILE PATH ATTR VALUE, or FILE PATH --text VALUE");
  }
  if (o.text) return Apply(host, o, Edit{Change::kSetText, o.args[1], "", *o.text});
  return Apply(host, o, Edit{Change::kSetAttr, o.args[1], o.args[2], o.args[3]});
}

int Unset(const Host& host, const Options& o) {
  if (o.args.size() != 3) return UsageError("unset takes FILE PATH ATTR");
  return Apply(host, o, Edit{Change::kUnset, o.args[1], o.args[2], ""});
}

int Add(const Host& host, const Options& o) {
  if (o.args.size() != 3) return UsageError("add takes FILE PATH NAME");
  return Apply(host, o, Edit{Change::kAdd, o.args[1], o.args[2], ""});
}

int Rm(const Host& host, const Options& o) {
  if (o.args.size() != 2) return UsageError("rm takes FILE PATH");
  return Apply(host, o, Edit{Change::kRm, o.args[1], "", ""});
}

}  // namespace cfgtool
