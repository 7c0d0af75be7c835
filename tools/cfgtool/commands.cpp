// The reading commands: info, show, get, list and check.
#include "commands.h"

#include <cstdio>

#include "nodus/cfg.hpp"
#include "output.h"
#include "paths.h"
#include "terminal.h"

namespace cfgtool {
namespace {

// The node PATH names below what `loaded` selected; says why when none.
RCfgObj* NodeAt(const Loaded& loaded, const std::string& file, const std::string& path) {
  // An INI path is parsed by its own rules, chosen by the loaded format. Resolve runs only if
  // StepsForTree succeeds, so a path that fails there gets the same message as one that names no
  // node.
  std::vector<Step> steps = ParsePath(path, loaded.format == Format::kIni);
  RCfgObj* node = StepsForTree(steps, loaded.codeset) ? Resolve(loaded.node, steps) : nullptr;
  if (!node) SayAbout(file, "no node at " + path);
  return node;
}

// An empty result means the reason has already been said, so callers just return kFailed.
std::optional<Loaded> LoadOrSay(const Host& host, const Options& o, const std::string& file) {
  std::string why;
  std::optional<Loaded> loaded = Load(host, RequestFor(o, file), why);
  if (!loaded) SayAbout(ShownName(file), why);
  return loaded;
}

// --trim: the trimmed value of the attribute whose trimmed name is `name`.
// Names that differ only in white space are different attributes to the
// module; when more than one matches and their values differ, there is no
// one answer, and `clash` lists their names, quoted as list shows them.
std::optional<std::string> TrimmedAttr(RCfgObj* node, const std::string& name,
                                       const std::string& codeset, std::string& clash) {
  // `name` must come in already trimmed, since only the attribute's side is trimmed here. The
  // first match sets the value and later ones are only compared with it: " a"="1" and "a "="1 "
  // both give "1", while values "1" and "2" set `differ`.
  std::optional<std::string> value;
  std::string names;
  bool differ = false;
  for (nodus::Attribute a : nodus::Attributes(node)) {
    if (Trimmed(a.name) != name) continue;
    std::string trimmed = Trimmed(a.value);
    differ = differ || (value && *value != trimmed);
    if (!value) value = trimmed;
    // Every match is collected, equal values included, because a clash may show only at a later
    // attribute.
    names += (names.empty() ? "\"" : ", \"") + ListEscaped(ForTerminal(a.name, codeset)) + "\"";
  }
  // `clash` is filled only here, which lets the caller tell an ambiguous name from an absent one;
  // both return nullopt.
  if (differ) {
    clash = names;
    return std::nullopt;
  }
  return value;
}

// Written by length, so a percent sign or a zero byte in the text goes out as it is.
void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int Info(const Host& host, const Options&) {
  std::printf("id:         %s\n", host.info.id);
  std::printf("version:    %d\n", static_cast<int>(host.info.version));
  std::printf("build time: %s\n", host.info.buildTime);
  return kOk;
}

int Show(const Host& host, const Options& o) {
  if (o.args.empty() || o.args.size() > 2) return UsageError("show takes FILE [PATH]");
  std::optional<Loaded> loaded = LoadOrSay(host, o, o.args[0]);
  if (!loaded) return kFailed;
  RCfgObj* node = o.args.size() == 2 ? NodeAt(*loaded, o.args[0], o.args[1]) : loaded->node;
  if (!node) return kFailed;
  // `why` exists only in the XML branch, the one that can fail here.
  if (o.json) {
    PrintJson(node, loaded->codeset);
  } else if (std::string why; !PrintXml(*host.maker, node, loaded->codeset, why)) {
    SayAbout(o.args[0], why);
    return kFailed;
  }
  return kOk;
}

int Get(const Host& host, const Options& o) {
  if (o.args.size() < 2 || o.args.size() > 3) return UsageError("get takes FILE PATH [ATTR]");
  std::optional<Loaded> loaded = LoadOrSay(host, o, o.args[0]);
  if (!loaded) return kFailed;
  RCfgObj* node = NodeAt(*loaded, o.args[0], o.args[1]);
  if (!node) return kFailed;
  if (o.args.size() == 2) {
    // A node without text prints an empty line and succeeds, unlike a missing attribute, which
    // fails below.
    std::string text = nodus::Text(node).value_or("");
    PrintLine(ForTerminal(o.trim ? Trimmed(text) : text, loaded->codeset));
    return kOk;
  }
  // A name that ForTree cannot turn into the tree's code page skips both lookups and ends as "has
  // no attribute".
  std::optional<std::string> name = ForTree(o.args[2], loaded->codeset);
  std::optional<std::string> value;
  if (name && o.trim) {
    std::string clash;
    value = TrimmedAttr(node, Trimmed(*name), loaded->codeset, clash);
    // Tested before `value`, which a clash also leaves empty; otherwise the ambiguity would be
    // reported as a missing attribute.
    if (!clash.empty()) {
      SayAbout(o.args[0], o.args[1] + ": with --trim, " + clash + " all read as " +
                              Trimmed(o.args[2]) +
                              ", with different values (get one of them "
                              "without --trim)");
      return kFailed;
    }
  } else if (name) {
    value = nodus::Attr(node, name->c_str());
  }
  if (!value) {
    SayAbout(o.args[0], o.args[1] + " has no attribute " + o.args[2]);
    return kFailed;
  }
  PrintLine(ForTerminal(*value, loaded->codeset));
  return kOk;
}

int List(const Host& host, const Options& o) {
  if (o.args.empty() || o.args.size() > 2) return UsageError("list takes FILE [PATH]");
  std::optional<Loaded> loaded = LoadOrSay(host, o, o.args[0]);
  if (!loaded) return kFailed;
  RCfgObj* node = o.args.size() == 2 ? NodeAt(*loaded, o.args[0], o.args[1]) : loaded->node;
  if (!node) return kFailed;
  PrintList(node, loaded->codeset, o.trim);
  return kOk;
}

int Check(const Host& host, const Options& o) {
  if (o.args.empty()) return UsageError("check takes FILE...");
  int status = kOk;
  // A failed file doesn't stop the loop, and no later success resets `status`, so one bad file
  // among many still gives kFailed.
  for (const std::string& file : o.args) {
    std::string why;
    LoadRequest request = RequestFor(o, file);
    request.quiet = o.quiet;
    // The loaded document is a temporary, released at the end of this statement before the next
    // file is read; only the verdict and `why` remain.
    bool ok = Load(host, request, why).has_value();
    if (!ok) status = kFailed;
    // With --quiet the verdict shows only in the exit status.
    if (o.quiet) continue;
    // Each verdict right after that file's own errors on stderr.
    std::fflush(stderr);
    std::printf("%s: %s\n", ShownName(file).c_str(), ok ? "ok" : ("FAILED: " + why).c_str());
    // Pushes the verdict out now, so that the next file's errors on stderr come after it even when
    // stdout is buffered.
    FlushOutput();
  }
  return status;
}

}  // namespace cfgtool
