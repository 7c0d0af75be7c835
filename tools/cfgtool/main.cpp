// cfgtool: the command-line host of the configuration service. It loads the
// module with dlopen and works only through its exports and interfaces.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "host.h"
#include "options.h"
#include "paths.h"
#include "terminal.h"

namespace cfgtool {
namespace {

// Printed on stdout by Run for --help without a command; a usage error prints only a short pointer
// to it. It goes out through fputs, so a percent sign in it would stay literal. No code ties this
// text to kCommands or ParseArgs, so a new command or option has to be written here by hand as
// well.
const char kUsageText[] =
    "usage: cfgtool COMMAND [ARGS] [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  info                       the module's registration record\n"
    "  show FILE [PATH] [--json]  the tree (or the node at PATH) as indented XML, or JSON\n"
    "  get FILE PATH [ATTR]       the text of the node at PATH, or its attribute ATTR\n"
    "  list FILE [PATH]           one line per attribute and text: a/b[2].port=8080\n"
    "  check FILE...              load each file; errors as FILE:LINE:COLUMN, then a verdict\n"
    "  convert IN OUT             load IN (XML or INI) and save it as the XML file OUT\n"
    "  convert IN --buffer        ... or print the compact XML on stdout\n"
    "  set FILE PATH ATTR VALUE   set an attribute in an XML file, a key in an INI file\n"
    "  set FILE PATH --text VALUE set the text of a node\n"
    "  unset FILE PATH ATTR       remove an attribute (INI: every line of the key)\n"
    "  add FILE PATH NAME         add a child NAME to the node at PATH (INI: a section)\n"
    "  rm FILE PATH               remove the node at PATH with everything below it\n"
    "\n"
    "FILE may be any name; \"-\" is stdin. PATH: steps joined by \"/\", a leading\n"
    "slash optional, name[N] for the N-th child of that name (from 1),\n"
    "name[@attr=value] (value bare, \"...\" or '...') for those whose attr is value,\n"
    "name[@attr] for those that have it; in any number, applied left to right:\n"
    "svc[@name=b][2] is the second svc named b. INI files are edited by their lines.\n"
    "\n"
    "options (anywhere after the program name):\n"
    "  --root PATH          the part of the file to load; its first step names the\n"
    "                       document element (XML) or the section (INI)\n"
    "  --format xml|ini     read FILE as this format, whatever its name\n"
    "  --json               show: UTF-8 JSON instead of XML\n"
    "  --buffer             convert: the compact XML on stdout instead of a file\n"
    "  --text VALUE         set: the text of the node instead of an attribute\n"
    "  --verbose            also show the module's declaration and instruction markers\n"
    "  --quiet              check: print nothing, answer by exit status\n"
    "  --force              set, unset, add, rm: save even when the file holds what a\n"
    "                       save drops (comments, instructions, DOCTYPE, prefixes)\n"
    "  --trim               get, list: keys and values without the white space at\n"
    "                       their ends (INI that other tools wrote: \"name = Ada\")\n"
    "  --ini-encoding raw   convert: keep INI bytes as they are (default: UTF-8 INI\n"
    "                       text turned into the GBK that the XML declares)\n"
    "  --module PATH        the module to load (default: libcfgsvr.so beside cfgtool,\n"
    "                       then the installed one)\n"
    "  --help, -h           this text; after a command, that command's usage\n"
    "  --version            the version of cfgtool and the module's record\n"
    "  --                   the end of the options: every word after it is an argument\n"
    "\n"
    "exit status: 0 done; 1 a file, node or attribute missing or not loadable, a\n"
    "file not written, or output that cannot be written (a full disk, a closed\n"
    "stdout), with a one-line reason on stderr; 2 usage error\n";

// One row serves four steps of Run: finding the command by name, printing its help, refusing
// options it does not take, and dispatching through `run`, whose result becomes the status of Run.
struct Command {
  const char* name;
  int (*run)(const Host&, const Options&);
  // Long names separated by single spaces, as Takes matches them; an empty string admits none. An
  // option missing here is refused even though ParseArgs knows it.
  const char* options;  // the options it takes beyond --module and --help
  const char* help;
};

// Names must be distinct, since Find stops at the first match; the order of the rows has no other
// effect. A new command whose second argument is a PATH must also be named in TakesPath, or its
// path is not checked before the module is loaded.
const Command kCommands[] = {
    {"info", Info, "",
     "usage: cfgtool info\nPrints the id, version and build time of the module's record.\n"},
    {"show", Show, "--root --format --verbose --json",
     "usage: cfgtool show FILE [PATH] [--json] [--root PATH] [--format xml|ini]\n"
     "Loads FILE and prints the tree, or the node at PATH, as indented XML in the\n"
     "terminal's encoding, or with --json as UTF-8 JSON:\n"
     "{\"name\":...,\"attributes\":{...},\"text\":...,\"children\":[...]}.\n"},
    {"get", Get, "--root --format --verbose --trim",
     "usage: cfgtool get FILE PATH [ATTR] [--root PATH] [--format xml|ini] [--trim]\n"
     "Prints the text of the node that PATH designates below the loaded root, or\n"
     "the value of its attribute ATTR; nothing else reaches stdout. Exit status 1,\n"
     "with a message on stderr, when the file, the node or the attribute is missing.\n"
     "With --trim, ATTR matches an attribute whose name is ATTR once both lose the\n"
     "white space at their ends, and the value is printed without it.\n"},
    {"list", List, "--root --format --verbose --trim",
     "usage: cfgtool list FILE [PATH] [--root PATH] [--format xml|ini] [--trim]\n"
     "Prints one line per attribute (path.name=value) and per text (path.#text=value)\n"
     "in document order, paths as get takes them, with [N] where siblings share a\n"
     "name; \\n, \\t, \\r and \\\\ escaped in values. --trim: names and values without\n"
     "the white space at their ends.\n"},
    {"check", Check, "--root --format --verbose --quiet",
     "usage: cfgtool check FILE... [--quiet] [--root PATH] [--format xml|ini]\n"
     "Loads each file in turn: its parse errors on stderr as FILE:LINE:COLUMN: message,\n"
     "then its verdict on stdout, \"FILE: ok\" or \"FILE: FAILED: reason\". Exit status 1\n"
     "when any failed; with --quiet nothing is printed.\n"},
    {"convert", Convert, "--root --format --verbose --buffer --ini-encoding",
     "usage: cfgtool convert IN OUT [--root PATH] [--format xml|ini] [--ini-encoding raw]\n"
     "       cfgtool convert IN --buffer [--root PATH]\n"
     "Loads IN (XML or INI) and saves it as the XML file OUT (.xml or .qcg), or\n"
     "prints the compact form on stdout. The bytes are GBK, as the declaration says;\n"
     "UTF-8 INI text is turned into GBK first, unless --ini-encoding raw.\n"},
    {"set", Set, "--format --verbose --force --text",
     "usage: cfgtool set FILE PATH ATTR VALUE [--force]\n"
     "       cfgtool set FILE PATH --text VALUE [--force]\n"
     "Sets an attribute, or the text, of the node at PATH in the XML file FILE and\n"
     "saves it in place (atomically). A file holding comments, processing\n"
     "instructions, a DOCTYPE or namespace prefixes is refused unless --force.\n"
     "In an INI file PATH is the section (\"\" the keys before any section) and ATTR\n"
     "the key: its line is changed, or KEY=VALUE added after the section's last\n"
     "setting (the section at the end of the file when missing); every other line\n"
     "stays as it is. An edit the module would read back otherwise is refused.\n"},
    {"unset", Unset, "--format --verbose --force",
     "usage: cfgtool unset FILE PATH ATTR [--force]\nRemoves an attribute (in an INI "
     "file every line of the key); as set.\n"},
    {"add", Add, "--format --verbose --force",
     "usage: cfgtool add FILE PATH NAME [--force]\nAdds a child NAME at the end of the "
     "children of the node at PATH; as set.\nIn an INI file: add FILE / NAME adds the empty "
     "section [NAME] at the end.\n"},
    {"rm", Rm, "--format --verbose --force",
     "usage: cfgtool rm FILE PATH [--force]\nRemoves the node at PATH and everything "
     "below it; as set.\nIn an INI file: the section's header and its lines up to its last "
     "setting.\n"},
};

// Matches the whole name, case included, and gives nullptr for an unknown one. The pointer leads
// into the constant table, so it stays valid for the whole run and nobody frees it.
const Command* Find(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// The commands whose second argument is a PATH.
bool TakesPath(const std::string& command) {
  // check and convert are left out because their second argument is another file name, which need
  // not follow the PATH syntax; info takes no arguments at all.
  for (const char* name : {"show", "get", "list", "set", "unset", "add", "rm"}) {
    if (command == name) return true;
  }
  return false;
}

bool Takes(const Command& command, const std::string& option) {
  // The spaces around both the list and the option make the search match whole words: "--form" is
  // not found in " --root --format ", while the first and last names of the list still are.
  std::string list = std::string(" ") + command.options + " ";
  return list.find(" " + option + " ") != std::string::npos;
}

// Options may stand anywhere after the program name; "--" ends them.
bool ParseArgs(int argc, char** argv, Options& o, std::string& error) {
  // Once set it stays set, so every later word is positional, a second "--" included.
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next word as the option's value and moves `i` past it, so the loop does not see
    // that word again. The word is taken whatever it looks like: in "set f.xml a --text --force"
    // the text becomes "--force" and no force is set. On the last word it fills `error` and
    // returns false, which ParseArgs passes on.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return error = arg + " needs a value", false;
      into = argv[++i];
      return true;
    };
    // "-" is stdin and "-5" a value; "--" ends the options.
    bool positional =
        arg.size() < 2 || arg[0] != '-' || std::isdigit(static_cast<unsigned char>(arg[1]));
    if (optionsEnd || positional) {
      // The first positional word is the command and the later ones its arguments, wherever
      // options stand between them: "--json show f.xml" gives the command show and the argument
      // f.xml. An empty word counts as positional too, which lets "" be passed as a PATH.
      if (o.command.empty()) {
        o.command = arg;
      } else {
        o.args.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    // Put into the long form before it is recorded, because `given` is compared with long names
    // only.
    if (arg == "-h") arg = "--help";
    // Recorded once per occurrence, without its value; Run checks this list against the command's
    // options and counts it for --version.
    o.given.push_back(arg);
    std::string v;
    if (arg == "--help") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--module") {
      if (!value(o.module)) return false;
    } else if (arg == "--root") {
      if (!value(o.root)) return false;
    } else if (arg == "--text") {
      if (!value(v)) return false;
      // Assigning even an empty value makes the optional engaged, so --text "" differs from no
      // --text.
      o.text = v;
    } else if (arg == "--format") {
      if (!value(v)) return false;
      if (v != "xml" && v != "ini") return error = "--format takes xml or ini", false;
      // The line above lets only two words through, so whatever is not xml here is ini. When the
      // option is repeated, the last one counts.
      o.format = v == "xml" ? Format::kXml : Format::kIni;
    } else if (arg == "--ini-encoding") {
      if (!value(v)) return false;
      if (v != "raw" && v != "utf-8") return error = "--ini-encoding takes raw or utf-8", false;
      o.rawIni = v == "raw";
    } else if (arg == "--buffer") {
      o.buffer = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--force") {
      o.force = true;
    } else if (arg == "--trim") {
      o.trim = true;
    } else {
      return error = "unknown option " + arg, false;
    }
  }
  return true;
}

int Version(const Options& o) {
  // Printed before the module is loaded, so the tool's own version appears even when Connect fails
  // and the status is kFailed.
  std::printf("cfgtool (nodus-config) %s\n", NODUS_VERSION);
  Host host;
  if (!Connect(o.module.empty() ? DefaultModule() : o.module, host)) return kFailed;
  std::printf("module: %s version %d, built %s\n", host.info.id,
              static_cast<int>(host.info.version), host.info.buildTime);
  return kOk;
}

// The order of the checks decides which message wins: parsing, an unknown command, --help,
// --version, a missing command, options, then paths. The module is loaded only after all of them,
// so these usage errors are reported without needing one.
int Run(int argc, char** argv) {
  Options o;
  std::string error;
  if (!ParseArgs(argc, argv, o, error)) return UsageError(error);
  const Command* command = o.command.empty() ? nullptr : Find(o.command);
  if (!o.command.empty() && !command) return UsageError("unknown command " + o.command);
  // Comes before the option check, so "show --force --help" still prints the help of show,
  // although show takes no --force.
  if (o.help) {
    std::fputs(command ? command->help : kUsageText, stdout);
    return kOk;
  }
  if (o.version) {
    // Only --module may accompany --version. Alone it makes one entry in `given`, with --module
    // two; "--version --json" has two entries but no module, so 2 > 1 refuses it.
    if (command || !o.args.empty() || o.given.size() > (o.module.empty() ? 1u : 2u)) {
      return UsageError("--version stands alone");
    }
    return Version(o);
  }
  if (!command) return UsageError("no command given");
  // Goes through the options in command-line order, so the first one that does not fit is named.
  // --module is exempt because it is in no row of the table.
  for (const std::string& option : o.given) {
    if (option != "--module" && !Takes(*command, option)) {
      return UsageError(o.command + " takes no " + option);
    }
  }
  if (o.command == "info" && !o.args.empty()) return UsageError("info takes no arguments");
  if (o.command != "convert" && o.buffer) return UsageError(o.command + " takes no --buffer");
  // An empty result means the path is acceptable. The root is judged first, and the PATH argument
  // only when the root passed, so one message is reported at a time.
  std::string badPath = PathError(o.root);
  // args[0] is the file, so the path is args[1]; the size test covers commands given without one,
  // as in "show FILE".
  if (badPath.empty() && TakesPath(o.command) && o.args.size() >= 2) badPath = PathError(o.args[1]);
  if (!badPath.empty()) return UsageError(badPath);
  // Lives in this frame, so it outlasts the command that receives it by reference.
  Host host;
  if (!Connect(o.module.empty() ? DefaultModule() : o.module, host)) return kFailed;
  return command->run(host, o);
}

}  // namespace

// Outside the unnamed namespace because options.h declares it for other sources. Returning kUsage
// lets a caller report and leave in one statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr,
               "cfgtool: %s\nusage: cfgtool COMMAND [ARGS] [OPTIONS] (cfgtool --help lists "
               "them)\n",
               message.c_str());
  return kUsage;
}

// The file is a parameter instead of being read from `o.args`, so one set of options can serve
// loads of several files. Only the settings that concern loading are carried over; output choices
// such as --json and --trim stay with the command.
LoadRequest RequestFor(const Options& o, const std::string& file) {
  LoadRequest request;
  request.file = file;
  request.format = o.format;
  request.root = o.root;
  request.verbose = o.verbose;
  return request;
}

}  // namespace cfgtool

int main(int argc, char** argv) {
  cfgtool::OpenTerminal();
  // Nothing the tool throws ends it uncaught: a one-line reason and 1.
  int status = cfgtool::kFailed;
  try {
    // Overwrites the initial kFailed only when Run returns, so an exception caught below leaves
    // the status at 1.
    status = cfgtool::Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // This handler must precede the one for std::exception, the base class of std::bad_alloc,
    // which would otherwise catch it first.
    cfgtool::Say("out of memory");
  } catch (const std::exception& e) {
    cfgtool::Say(std::string("failed: ") + e.what());
  }
  // Reached after a normal return and after either handler. Output to stdout may be buffered, so a
  // write error can show up only at the end; that is why the status passes through here last.
  return cfgtool::FinishOutput(status);
}
