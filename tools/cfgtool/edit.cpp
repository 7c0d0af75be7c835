// set, unset, add and rm: a load, one change through the write interface,
// and a save through SaveToFile for XML files, INI files edited by their
// lines; the whole of it under the file's edit lock, and refused when the
// save would lose anything but the change.
#include "capture.h"
#include "commands.h"
#include "editlock.h"
#include "iniedit.h"
#include "lossless.h"
#include "nodus/cfg.hpp"
#include "paths.h"
#include "save.h"
#include "terminal.h"

namespace cfgtool {
namespace {

// The node whose child list holds `node`, searched from `root`.
RCfgObj* ParentOf(RCfgObj* root, RCfgObj* node) {
  // Compares by pointer, and only children are compared, so the root itself gives null. Apply
  // relies on that to refuse removing the document element.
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

// Which fields matter depends on `change`; the unused ones are empty strings, which Apply still
// passes through the conversion.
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

// Where `edit` changes the tree, as the node of `before` it touches.
EditSpot SpotOf(const Edit& edit, RCfgObj* node, const std::string& name) {
  EditSpot spot;
  spot.edited = node;
  if (edit.change == Change::kSetAttr || edit.change == Change::kUnset) spot.attr = name;
  spot.text = edit.change == Change::kSetText;
  spot.added = edit.change == Change::kAdd;
  spot.removed = edit.change == Change::kRm;
  return spot;
}

// What saving the edited `tree` would lose beside the edit: it is saved as
// a file, as the edit saves it, and loaded back; `before` is the file's
// tree unedited.
std::string ProveSave(const Host& host, RCfgObj* before, RCfgObj* tree, const EditSpot& spot,
                      const std::string& codeset) {
  bool saved = false;
  nodus::Tree reloaded = SaveAndReload(host, tree, saved);
  if (!saved) return "";  // the save to the file says why
  // Strings of the reloaded tree are in the code page its load selected.
  return WhatReloadChanges(before, tree, reloaded.get(), spot, codeset, nodus::NarrowCodeset());
}

// The edit, done while the caller holds the file's edit lock.
int ApplyLocked(const Host& host, const Options& o, const Edit& edit) {
  const std::string& file = o.args[0];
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
  const std::string& codeset = loaded->codeset;
  std::vector<std::string> drops = WhatSavingDrops(bytes, codeset);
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
  // The file's tree as it is, for telling the edit from anything else.
  nodus::Tree before;
  {
    OutputCapture quiet;
    before = nodus::LoadBuffer(*host.maker, bytes);
    quiet.Finish();
  }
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
  RCfgObj* edited = before ? Resolve(before.get(), steps) : nullptr;
  std::string changed =
      ProveSave(host, edited ? before.get() : nullptr, root, SpotOf(edit, edited, name), codeset);
  if (!changed.empty()) drops.push_back(changed);
  if (!drops.empty() && !o.force) {
    SayAbout(file, "not changed: it holds " + JoinedList(drops) +
                       ", which saving would drop (--force saves all the same)");
    return kFailed;
  }
  if (!SaveFile(host, root, file, why, codeset)) {
    Say(file + " not written: " + why);
    return kFailed;
  }
  if (!drops.empty()) SayAbout(file, "saved with --force, without " + JoinedList(drops));
  return kOk;
}

int Apply(const Host& host, const Options& o, const Edit& edit) {
  const std::string& file = o.args[0];
  if (file == "-") return UsageError(o.command + " edits a file, not stdin");
  // Taken before the load: what is loaded is what no other edit changes
  // until this one has saved.
  EditLock lock;
  std::string why;
  if (!lock.Take(file, why)) {
    SayAbout(file, "not changed: " + why);
    return kFailed;
  }
  return ApplyLocked(host, o, edit);
}

}  // namespace

int Set(const Host& host, const Options& o) {
  // With --text the value comes from the option, leaving two arguments; otherwise attribute and
  // value make four.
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

// A path to the document element passes this check and is refused in Apply.
int Rm(const Host& host, const Options& o) {
  if (o.args.size() != 2) return UsageError("rm takes FILE PATH");
  return Apply(host, o, Edit{Change::kRm, o.args[1], "", ""});
}

}  // namespace cfgtool
