// convert: a load, the INI text turned into the code page the written XML
// declares, and a save to a file or to stdout.
#include <cstdio>

#include "commands.h"
#include "copy.h"
#include "nodus/cfg.hpp"
#include "save.h"
#include "terminal.h"
#include "unsaved.h"

namespace cfgtool {
namespace {

// What every XML document the module writes declares.
const char kXmlCodeset[] = "GBK";

bool IsAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The 1-based line of the first line of `ini` that is not a comment and
// holds `text`; 0 when none does.
long LineOf(const std::string& ini, const std::string& text) {
  long number = 1;
  for (std::size_t at = 0; at < ini.size(); ++number) {
    std::size_t end = ini.find('\n', at);
    if (end == std::string::npos) end = ini.size();
    std::string line = ini.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && (line[0] == ';' || line[0] == '#')) continue;
    if (line.find(text) != std::string::npos) return number;
  }
  return 0;
}

// The tree with its UTF-8 strings in the code page the XML declares; null
// after saying which character has no form there, and where.
nodus::Tree IniTextForXml(const Host& host, const std::string& file, const std::string& ini,
                          RCfgObj* node) {
  Recoder toXml = [](const char* text, std::string& out) {
    std::optional<std::string> converted = nodus::ConvertText(text, "UTF-8", kXmlCodeset);
    if (converted) out = *converted;
    return converted.has_value();
  };
  std::string refused;
  std::string rootName;
  const char* name = node->GetName();
  if (!toXml(name ? name : "", rootName)) refused = name;
  nodus::Tree copy;
  if (refused.empty()) copy = CopyTree(*host.maker, node, rootName, toXml, refused);
  if (copy) return copy;
  if (refused.empty()) {
    SayAbout(file, "out of memory");
    return nullptr;
  }
  long line = LineOf(ini, refused);
  std::string where = ShownName(file) + (line ? ":" + std::to_string(line) : "");
  Say(where + ": " + ForTerminal(MissingCharacter(refused, kXmlCodeset), "UTF-8") +
      " has no form in " + kXmlCodeset +
      ", which the XML declares; not converted "
      "(--ini-encoding raw keeps the bytes as they are)");
  return nullptr;
}

}  // namespace

int Convert(const Host& host, const Options& o) {
  if (o.args.size() != (o.buffer ? 1u : 2u)) {
    return UsageError("convert takes IN OUT, or IN --buffer");
  }
  const std::string& in = o.args[0];
  std::string why;
  std::optional<Loaded> loaded = Load(host, RequestFor(o, in), why);
  if (!loaded) {
    SayAbout(in, why);
    return kFailed;
  }
  RCfgObj* tree = loaded->node;
  nodus::Tree converted;
  if (loaded->format == Format::kIni && !o.rawIni) {
    std::string ini = loaded->content;
    if (!loaded->haveContent && !ReadWhole(in, ini, why)) {
      SayAbout(in, why);
      return kFailed;
    }
    // INI bytes reach the tree as they are; most INI files here are UTF-8.
    if (!IsAscii(ini) && IsValidUtf8(ini)) {
      converted = IniTextForXml(host, in, ini, tree);
      if (!converted) return kFailed;
      tree = converted.get();
    }
  }
  const std::string codeset = converted ? kXmlCodeset : loaded->codeset;
  if (o.buffer) {
    std::optional<std::string> text = nodus::SaveToString(*host.maker, tree);
    if (!text) {
      std::string stopped = WhyNotSaved(*host.maker, tree, [&](const char* s) {
        return ForTerminal(s ? s : "", codeset);
      });
      Say(stopped.empty() ? "out of memory while saving" : "not converted: " + stopped);
      return kFailed;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
    return kOk;
  }
  const std::string& out = o.args[1];
  if (!SaveFile(host, tree, out, why, codeset)) {
    Say(out + " not written: " + why);
    return kFailed;
  }
  return kOk;
}

}  // namespace cfgtool
