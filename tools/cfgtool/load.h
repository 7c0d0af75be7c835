// Loading any file, or stdin, through the module: the format from --format,
// the name or the content; the module's printing captured and shown on
// stderr as FILE:LINE:COLUMN lines; and a true reason when nothing loads.
#ifndef NODUS_CFGTOOL_LOAD_H
#define NODUS_CFGTOOL_LOAD_H

#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "nodus/cfg.hpp"
#include "paths.h"

namespace cfgtool {

enum class Format { kXml, kIni };

struct LoadRequest {
  std::string file;              // as given; "-" is stdin
  std::optional<Format> format;  // --format, else found from the name or content
  std::string root;              // --root, in cfgtool's path syntax
  bool verbose = false;          // the module's markers to stderr too
  bool quiet = false;            // no parse errors on stderr
};

struct Loaded {
  nodus::Tree tree;  // holds the whole tree
  RCfgObj* node;     // what the root path selected, within it
  Format format;
  std::string codeset;  // of the tree's strings, as iconv names it
  std::string content;  // the bytes, when the tool read them whole
  bool haveContent = false;
};

// How the file is named in messages: "<stdin>" for "-".
std::string ShownName(const std::string& file);

// The file, or stdin, read whole; false with `why` when it cannot be.
bool ReadWhole(const std::string& file, std::string& bytes, std::string& why);

// Loads the request's file. On failure the module's parse errors have been
// shown (unless quiet) and `why` holds the reason.
std::optional<Loaded> Load(const Host& host, const LoadRequest& request, std::string& why);

// `text` from the terminal's encoding into `codeset` for comparing with and
// storing in a tree; nullopt names no character (see MissingCharacter).
std::optional<std::string> ForTree(const std::string& text, const std::string& codeset);
// The first character of the UTF-8 `text` that has no form in `codeset`,
// as "U+XXXX (c)"; empty when all convert.
std::string MissingCharacter(const std::string& text, const std::string& codeset);

// The steps with their names and selections turned into `codeset`; false
// when one has no form there.
bool StepsForTree(std::vector<Step>& steps, const std::string& codeset);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_LOAD_H
