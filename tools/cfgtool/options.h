// The command line as parsed: the command, its arguments and the options,
// which may stand anywhere after the program name.
#ifndef NODUS_CFGTOOL_OPTIONS_H
#define NODUS_CFGTOOL_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "load.h"

namespace cfgtool {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Options {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> given;  // the options given, by their long names
  std::string module;
  std::string root;
  std::optional<std::string> text;  // set --text VALUE
  std::optional<Format> format;
  bool rawIni = false;  // convert --ini-encoding raw
  bool buffer = false;
  bool help = false;
  bool verbose = false;
  bool quiet = false;
  bool json = false;
  bool force = false;
  bool trim = false;  // get, list: keys and values without surrounding white space
  bool version = false;
};

// Prints "cfgtool: message" and the usage text on stderr; returns kUsage.
int UsageError(const std::string& message);

// A load of `file` as the options ask for it.
LoadRequest RequestFor(const Options& options, const std::string& file);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_OPTIONS_H
