// cfgtool: the command-line host of the configuration service. It loads the
// module with dlopen and works only through its exports and interfaces.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "nodus/cfgsvr.h"
#include "text.h"
#include "unsaved.h"

namespace cfgtool {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage: cfgtool [--module PATH] COMMAND [ARGS] [--root PATH]\n"
    "\n"
    "commands:\n"
    "  info                   the module's registration record\n"
    "  show FILE [ROOTPATH]   the loaded tree as indented XML\n"
    "  get FILE PATH [ATTR]   the text of the node at PATH, or its attribute ATTR\n"
    "  convert IN OUT         load IN (XML or INI) and save it as the XML file OUT\n"
    "  convert IN --buffer    ... or print the compact XML on stdout\n"
    "  check FILE...          load each file and report which fail\n"
    "\n"
    "options:\n"
    "  --root PATH    the part of the file to load: for XML \"\" or \"/\" is the document\n"
    "                 element and /a/b the way down from it; for INI \"\" is the whole\n"
    "                 file and /name one section\n"
    "  --module PATH  the module to load (default: libcfgsvr.so beside cfgtool,\n"
    "                 then ../lib/libcfgsvr.so)\n"
    "  --help         this text (also after any command)\n"
    "\n"
    "exit status: 0 done, 1 a file, node or attribute missing or not loadable,\n"
    "2 usage error\n";

const char* const kCommandHelp[][2] = {
    {"info",
     "usage: cfgtool info\nPrints the id, version and build time of the module's record.\n"},
    {"show",
     "usage: cfgtool show FILE [ROOTPATH] [--root PATH]\n"
     "Loads FILE and prints the tree (or the part ROOTPATH selects) as indented\n"
     "XML, in the terminal's encoding.\n"},
    {"get",
     "usage: cfgtool get FILE PATH [ATTR] [--root PATH]\n"
     "Prints the text of the node that PATH designates below the loaded root, or\n"
     "the value of its attribute ATTR. Exit status 1, with a message on stderr,\n"
     "when the file, the node or the attribute is missing.\n"},
    {"convert",
     "usage: cfgtool convert IN OUT [--root PATH]\n"
     "       cfgtool convert IN --buffer [--root PATH]\n"
     "Loads IN (XML or INI) and saves it as the XML file OUT (.xml or .qcg), or\n"
     "prints the compact form on stdout. The bytes are the module's narrow code\n"
     "page (GBK for XML input), as the declaration says.\n"},
    {"check",
     "usage: cfgtool check FILE... [--root PATH]\n"
     "Loads each file, lets the module print its parse errors, and ends with one\n"
     "line per file. Exit status 1 when any failed.\n"},
};

struct Options {
  std::string command;
  std::vector<std::string> args;
  std::string module;
  std::string root;
  bool rootGiven = false;
  bool buffer = false;
  bool help = false;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "cfgtool: %s\n%s", message.c_str(), kUsageText);
  return kUsage;
}

// Options may stand before or after the command.
bool ParseArgs(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--module" || arg == "--root") {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      if (arg == "--module") {
        options.module = argv[++i];
      } else {
        options.root = argv[++i];
        options.rootGiven = true;
      }
    } else if (arg == "--buffer") {
      options.buffer = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      error = "unknown option " + arg;
      return false;
    } else if (options.command.empty()) {
      options.command = arg;
    } else {
      options.args.push_back(arg);
    }
  }
  return true;
}

std::string Display(const char* text) {
  if (!text) return "";
  std::string narrow = text;
  return ForTerminal(narrow, NarrowEncodingOf(narrow));
}

std::string Escaped(const std::string& text, bool attribute) {
  std::string out;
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
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Extension(const std::string& path) {
  std::string::size_type dot = path.rfind('.');
  return dot == std::string::npos || dot == 0 ? "" : path.substr(dot);
}

bool IsIniName(const std::string& path) { return Extension(path) == ".ini"; }
bool IsXmlName(const std::string& path) {
  return Extension(path) == ".xml" || Extension(path) == ".qcg";
}

// Loads `file`, and when the module only says null, works out why.
RCfgObj* Load(const Host& host, const std::string& file, const std::string& root,
              std::string& why) {
  if (!IsXmlName(file) && !IsIniName(file)) {
    why = "not an XML or INI file name (.xml, .qcg, .ini)";
    return nullptr;
  }
  if (access(file.c_str(), R_OK) != 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  RCfgObj* tree =
      WithModuleOutput([&] { return host.maker->LoadFromFile(file.c_str(), root.c_str()); });
  if (tree) return tree;
  bool ini = IsIniName(file);
  if (!root.empty() && (root[0] != '/' || (!ini && root.find("//") != std::string::npos))) {
    why = "invalid root path \"" + root + "\" (it starts with / and, for XML, has no //)";
    return nullptr;
  }
  if (!root.empty()) {
    // The whole file again, quietly: if it loads, only the root path failed.
    OutputCapture quiet;
    RCfgObj* whole = host.maker->LoadFromFile(file.c_str(), "");
    if (whole) {
      whole->Release();
      why = ini ? "no section [" + root.substr(1) + "]" : "nothing at root path " + root;
      return nullptr;
    }
  }
  why = ini ? "cannot be read" : "not well-formed XML (see the parser's messages above)";
  return nullptr;
}

// The tree as indented XML, walked without recursion so that any depth prints.
void PrintTree(RCfgObj* root) {
  std::vector<RCfgObj*> open;
  RCfgObj* node = root;
  for (;;) {
    std::string line(open.size() * 2, ' ');
    line += "<" + Display(node->GetName());
    for (int32_t i = 0; const char* name = node->GetAttrName(i); ++i) {
      line += " " + Display(name) + "=\"" + Escaped(Display(node->GetAttrValue(name)), true) + "\"";
    }
    const char* text = node->GetText();
    RCfgObj* child = node->GetFirstChild();
    if (!child && !text) {
      line += "/>";
    } else {
      line += ">" + Escaped(Display(text), false);
      if (!child) line += "</" + Display(node->GetName()) + ">";
    }
    std::puts(line.c_str());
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
      std::printf("%s</%s>\n", std::string(open.size() * 2, ' ').c_str(),
                  Display(node->GetName()).c_str());
    }
  }
}

int Info(const Host& host) {
  std::printf("id:         %s\n", host.info.id);
  std::printf("version:    %d\n", static_cast<int>(host.info.version));
  std::printf("build time: %s\n", host.info.buildTime);
  return kOk;
}

int Show(const Host& host, const Options& o) {
  if (o.args.empty() || o.args.size() > 2) return UsageError("show takes FILE [ROOTPATH]");
  std::string root = o.args.size() == 2 ? o.args[1] : o.root;
  std::string why;
  RCfgObj* tree = Load(host, o.args[0], root, why);
  if (!tree) {
    std::fprintf(stderr, "cfgtool: %s: %s\n", o.args[0].c_str(), why.c_str());
    return kFailed;
  }
  PrintTree(tree);
  tree->Release();
  return kOk;
}

int Get(const Host& host, const Options& o) {
  if (o.args.size() < 2 || o.args.size() > 3) return UsageError("get takes FILE PATH [ATTR]");
  std::string why;
  RCfgObj* tree = Load(host, o.args[0], o.root, why);
  if (!tree) {
    std::fprintf(stderr, "cfgtool: %s: %s\n", o.args[0].c_str(), why.c_str());
    return kFailed;
  }
  int status = kOk;
  RCfgObj* node = tree->FindChild(o.args[1].c_str());
  if (!node) {
    std::fprintf(stderr, "cfgtool: %s: no node at %s\n", o.args[0].c_str(), o.args[1].c_str());
    status = kFailed;
  } else if (o.args.size() == 3) {
    const char* value = node->GetAttrValue(o.args[2].c_str());
    if (value) {
      std::puts(Display(value).c_str());
    } else {
      std::fprintf(stderr, "cfgtool: %s: %s has no attribute %s\n", o.args[0].c_str(),
                   o.args[1].c_str(), o.args[2].c_str());
      status = kFailed;
    }
  } else {
    std::puts(Display(node->GetText()).c_str());
  }
  tree->Release();
  return status;
}

int Convert(const Host& host, const Options& o) {
  if (o.args.size() != (o.buffer ? 1u : 2u))
    return UsageError("convert takes IN OUT, or IN --buffer");
  std::string why;
  RCfgObj* tree = Load(host, o.args[0], o.root, why);
  if (!tree) {
    std::fprintf(stderr, "cfgtool: %s: %s\n", o.args[0].c_str(), why.c_str());
    return kFailed;
  }
  int status = kOk;
  if (o.buffer) {
    char* text = nullptr;
    int32_t length = 0;
    if (host.maker->SaveToBuffer(tree, &text, &length) == 0) {
      std::fwrite(text, 1, static_cast<size_t>(length), stdout);
      std::fputc('\n', stdout);
      host.maker->FreeBuffer(text);
    } else {
      std::string why = WhyNotSaved(*host.maker, tree, Display);
      std::fprintf(stderr, "cfgtool: not converted: %s\n",
                   why.empty() ? "out of memory while saving" : why.c_str());
      status = kFailed;
    }
  } else {
    const std::string& out = o.args[1];
    int32_t result = host.maker->SaveToFile(tree, out.c_str());
    if (result != 0) {
      std::string why = result == -1 ? WhyNotSaved(*host.maker, tree, Display) : "";
      std::string reason = result == -4   ? "INI files are read, never written"
                           : result == -5 ? "not an XML file name (.xml, .qcg)"
                           : result > 0   ? std::strerror(result)
                                          : "the write failed; the old file is untouched";
      if (!why.empty()) {
        std::fprintf(stderr, "cfgtool: %s not written: %s\n", out.c_str(), why.c_str());
      } else {
        std::fprintf(stderr, "cfgtool: %s: %s\n", out.c_str(), reason.c_str());
      }
      status = kFailed;
    }
  }
  tree->Release();
  return status;
}

int Check(const Host& host, const Options& o) {
  if (o.args.empty()) return UsageError("check takes FILE...");
  std::vector<std::string> lines;
  int status = kOk;
  for (const std::string& file : o.args) {
    std::string why;
    RCfgObj* tree = Load(host, file, o.root, why);
    if (tree) {
      tree->Release();
      lines.push_back(file + ": ok");
    } else {
      lines.push_back(file + ": FAILED: " + why);
      status = kFailed;
    }
  }
  for (const std::string& line : lines) std::puts(line.c_str());
  return status;
}

int CommandHelp(const std::string& command) {
  for (const auto& entry : kCommandHelp) {
    if (command == entry[0]) {
      std::fputs(entry[1], stdout);
      return kOk;
    }
  }
  std::fputs(kUsageText, stdout);
  return kOk;
}

}  // namespace
}  // namespace cfgtool

int main(int argc, char** argv) {
  using namespace cfgtool;
  Options options;
  std::string error;
  if (!ParseArgs(argc, argv, options, error)) return UsageError(error);
  if (options.help) return CommandHelp(options.command);
  if (options.command.empty()) return UsageError("no command given");
  using Command = int (*)(const Host&, const Options&);
  struct Entry {
    const char* name;
    Command run;
  };
  const Entry commands[] = {
      {"info", [](const Host& h, const Options&) { return Info(h); }},
      {"show", Show},
      {"get", Get},
      {"convert", Convert},
      {"check", Check},
  };
  for (const Entry& entry : commands) {
    if (options.command != entry.name) continue;
    if (options.command == "info" && !options.args.empty())
      return UsageError("info takes no arguments");
    ReadTerminalEncoding();
    Host host;
    if (!Connect(options.module.empty() ? DefaultModule() : options.module, host)) return kFailed;
    return entry.run(host, options);
  }
  return UsageError("unknown command " + options.command);
}
