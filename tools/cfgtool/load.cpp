// Loading files and stdin through the module, and the reasons when that fails.
#include "load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "capture.h"
#include "copy.h"
#include "terminal.h"
#include "unsaved.h"

namespace cfgtool {
namespace {

// Enough of a file's start to tell its format and whether it is binary.
constexpr std::size_t kHeadSize = 64 * 1024;
// The most cfgtool reads of one input: the longest buffer the module's
// LoadFromBuffer takes (its length is an int32_t).
constexpr std::size_t kMaxInput = INT32_MAX;

std::string LowerExtension(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string::size_type dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = base.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string Extension(const std::string& path) {
  std::string::size_type dot = path.rfind('.');
  std::string::size_type slash = path.rfind('/');
  if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot < slash))
    return "";
  return path.substr(dot);
}

// The module's extensions, in any case: the tool also reads "A.XML" as XML.
std::optional<Format> FormatOfName(const std::string& path) {
  std::string ext = LowerExtension(path);
  if (ext == CFGSVR_EXT_XML || ext == CFGSVR_EXT_QCG) return Format::kXml;
  if (ext == CFGSVR_EXT_INI) return Format::kIni;
  return std::nullopt;
}

// Whether the module's own file load takes this name as `format` (it
// compares extensions case-sensitively).
bool ModuleNames(const std::string& path, Format format) {
  std::string ext = Extension(path);
  return format == Format::kXml ? ext == CFGSVR_EXT_XML || ext == CFGSVR_EXT_QCG
                                : ext == CFGSVR_EXT_INI;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool HasUtf16Mark(const std::string& bytes) {
  return StartsWith(bytes, "\xFF\xFE") || StartsWith(bytes, "\xFE\xFF");
}

// NUL bytes do not occur in text files of the encodings an INI file or an
// XML document without a UTF-16 mark is written in.
bool IsBinary(const std::string& head) {
  return !HasUtf16Mark(head) && head.find('\0') != std::string::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// After a byte-order mark and white space, "<" is XML; a first line that
// counts (not blank, not a ";" or "#" comment) holding "[section]" or
// "key=value" is INI.
std::optional<Format> FormatOfContent(const std::string& head) {
  if (HasUtf16Mark(head)) return Format::kXml;
  std::size_t at = StartsWith(head, "\xEF\xBB\xBF") ? 3 : 0;
  while (at < head.size() && IsBlank(head[at])) ++at;
  if (at < head.size() && head[at] == '<') return Format::kXml;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    at = end + 1;
    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size() || line[first] == ';' || line[first] == '#') continue;
    if (line[first] == '[' && line.find(']', first) != std::string::npos) return Format::kIni;
    if (line.find('=') != std::string::npos) return Format::kIni;
    return std::nullopt;
  }
  return std::nullopt;
}

// The head of a file without a UTF-8 character that its end cut off.
std::string_view Complete(const std::string& head, bool whole) {
  if (whole) return head;
  std::size_t n = head.size();
  std::size_t limit = n > 4 ? n - 4 : 0;
  while (n > limit && (static_cast<unsigned char>(head[n - 1]) & 0xC0) == 0x80) --n;
  if (n > limit && static_cast<unsigned char>(head[n - 1]) >= 0xC0) --n;
  return std::string_view(head).substr(0, n);
}

// Nothing but blank lines and ";" or "#" comments.
bool OnlyComments(const std::string& head) {
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::size_t first = at;
    while (first < end && IsBlank(head[first])) ++first;
    if (first < end && head[first] != ';' && head[first] != '#') return false;
    at = end + 1;
  }
  return true;
}

// Reads up to `limit` bytes (all when 0) of an open descriptor; EFBIG when
// there are more than kMaxInput, ENOMEM when they do not fit in memory.
bool ReadFd(int fd, std::size_t limit, std::string& bytes, int& error) {
  char chunk[65536];
  // One byte past the bound tells a stream that is too long.
  std::size_t cap = limit ? limit : kMaxInput + 1;
  for (;;) {
    std::size_t want = sizeof chunk;
    if (cap - bytes.size() < want) want = cap - bytes.size();
    if (want == 0) return limit ? true : (error = EFBIG, false);
    ssize_t n = read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error = errno, false;
    if (n == 0) return true;
    try {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      std::string().swap(bytes);
      return error = ENOMEM, false;
    }
  }
}

std::string ReadError(int error) {
  if (error == EFBIG)
    return "larger than the " + std::to_string(kMaxInput) + " bytes cfgtool reads";
  if (error == ENOMEM) return "out of memory while reading it";
  return ErrorText(error);
}

// Opens `file` for reading and reads its head, or all of it; the reasons
// are the system's (no such file, permission denied, is a directory), or
// the bound on what cfgtool reads. A stream (stdin, a pipe, a device) is
// read whole, whatever the limit, and says so in `streamed`: it cannot be
// opened again for the rest.
bool ReadStart(const std::string& file, std::size_t limit, std::string& bytes, bool& whole,
               std::string& why, bool* streamed = nullptr) {
  int error = 0;
  if (streamed) *streamed = false;
  if (file == "-") {
    whole = true;
    if (streamed) *streamed = true;
    if (ReadFd(STDIN_FILENO, 0, bytes, error)) return true;
    why = ReadError(error);
    return false;
  }
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = ErrorText(errno);
    return false;
  }
  struct stat info;
  bool known = fstat(fd, &info) == 0;
  if (known && S_ISDIR(info.st_mode)) {
    close(fd);
    why = ErrorText(EISDIR);
    return false;
  }
  // Also for a file the module is to read itself.
  if (known && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > kMaxInput) {
    close(fd);
    why = ReadError(EFBIG);
    return false;
  }
  if (known && !S_ISREG(info.st_mode)) {
    limit = 0;
    if (streamed) *streamed = true;
  }
  bool ok = ReadFd(fd, limit, bytes, error);
  close(fd);
  if (!ok) {
    why = ReadError(error);
    return false;
  }
  whole = limit == 0 || bytes.size() < limit;
  return true;
}

// A private directory holding one name with the module's INI extension: a
// link to the user's file, or a copy of stdin. Removed with its content.
class IniAlias {
 public:
  IniAlias() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cfgtool-XXXXXX";
    if (mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~IniAlias() {
    if (dir_.empty()) return;
    unlink(Path().c_str());
    rmdir(dir_.c_str());
  }
  IniAlias(const IniAlias&) = delete;
  IniAlias& operator=(const IniAlias&) = delete;

  std::string Path() const { return dir_ + "/input" CFGSVR_EXT_INI; }

  bool LinkTo(const std::string& file) {
    if (dir_.empty()) return false;
    char* absolute = realpath(file.c_str(), nullptr);
    if (!absolute) return false;
    bool ok = symlink(absolute, Path().c_str()) == 0;
    std::free(absolute);
    return ok;
  }
  bool Hold(const std::string& bytes) {
    if (dir_.empty()) return false;
    int fd = open(Path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0 && done == bytes.size();
  }

 private:
  std::string dir_;
};

bool IsAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// How many leading steps of a root path the module can take itself: plain
// names in ASCII (the bytes mean the same in every code page); for INI one
// step at most, the section.
std::size_t ModulePrefix(const std::vector<Step>& steps, Format format) {
  std::size_t n = 0;
  while (n < steps.size() && steps[n].Plain() && IsAscii(steps[n].name)) ++n;
  return format == Format::kIni && n > 1 ? 1 : n;
}

// Shows what the module printed during one load: its parse errors always
// (unless quiet), its markers with --verbose.
void ShowModuleOutput(const LoadRequest& request, const std::string& printed,
                      const std::string& codeset) {
  if (printed.empty()) return;
  ModuleOutput output = SplitModuleOutput(printed);
  FlushOutput();
  if (request.verbose && !output.markers.empty()) {
    std::string shown = ForTerminal(output.markers, codeset);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
  }
  if (!request.quiet) {
    for (const ParseError& error : output.errors) {
      std::fprintf(stderr, "%s:%ld:%ld: %s\n", ShownName(request.file).c_str(), error.line,
                   error.column, ForTerminal(error.message, codeset).c_str());
    }
  }
  std::fflush(stderr);
}

// The node the steps of a root path that the module did not take lead to
// from what it loaded; `fromDocument` when the first of them names the
// document element itself.
RCfgObj* WalkRest(RCfgObj* loaded, std::vector<Step> rest, bool fromDocument,
                  const std::string& codeset) {
  if (rest.empty()) return loaded;
  if (!StepsForTree(rest, codeset)) return nullptr;
  if (!fromDocument) return Walk(loaded, rest);
  if (!Selects(loaded, rest[0])) return nullptr;
  return Walk(loaded, std::vector<Step>(rest.begin() + 1, rest.end()));
}

// The name of a whole INI file's root: the file's base name without its
// extension, every character an XML name cannot hold made "_", and a "_"
// first where the name could not start; "stdin" for stdin.
std::string RootNameFor(CfgObjMaker& maker, const std::string& file, const std::string& codeset) {
  if (file == "-") return "stdin";
  std::string::size_type slash = file.rfind('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  std::string::size_type dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  // Characters beyond ASCII stay when the tree's code page has them and
  // the module takes the name with them.
  std::string wide = ForTree(base, codeset).value_or("");
  for (bool keepWide : {true, false}) {
    const std::string& from = keepWide && !wide.empty() ? wide : base;
    std::string name;
    for (char c : from) {
      auto u = static_cast<unsigned char>(c);
      bool fits = std::isalnum(u) || c == '_' || c == '-' || c == '.' || (keepWide && u >= 0x80);
      name += fits ? c : '_';
    }
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_' ||
                          static_cast<unsigned char>(name[0]) >= 0x80)) {
      name.insert(0, "_");
    }
    if (IsElementName(maker, name.c_str())) return name;
  }
  return "ini";
}

}  // namespace

std::string ShownName(const std::string& file) { return file == "-" ? "<stdin>" : file; }

bool ReadWhole(const std::string& file, std::string& bytes, std::string& why) {
  bool whole = false;
  return ReadStart(file, 0, bytes, whole, why);
}

std::optional<std::string> ForTree(const std::string& text, const std::string& codeset) {
  if (IsAscii(text) || codeset == TerminalCodeset()) return text;
  return nodus::ConvertText(text, TerminalCodeset().c_str(), codeset.c_str());
}

std::string MissingCharacter(const std::string& text, const std::string& codeset) {
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::string one = text.substr(i, n);
    i += n;
    if (nodus::ConvertText(one, "UTF-8", codeset.c_str())) continue;
    auto wide = nodus::ConvertText(one, "UTF-8", "UTF-32BE");
    unsigned long code = 0;
    for (char c : wide.value_or("")) code = code << 8 | static_cast<unsigned char>(c);
    char name[16];
    std::snprintf(name, sizeof name, "U+%04lX", code);
    return std::string(name) + " (" + one + ")";
  }
  return "";
}

bool StepsForTree(std::vector<Step>& steps, const std::string& codeset) {
  auto convert = [&](std::string& text) {
    std::optional<std::string> converted = ForTree(text, codeset);
    if (converted) text = *converted;
    return converted.has_value();
  };
  for (Step& step : steps) {
    if (!convert(step.name)) return false;
    for (Pick& pick : step.picks) {
      if (!convert(pick.attr) || (pick.value && !convert(*pick.value))) return false;
    }
  }
  return true;
}

std::optional<Loaded> Load(const Host& host, const LoadRequest& request, std::string& why) {
  const std::string& file = request.file;
  bool fromStdin = file == "-";
  std::optional<Format> format = request.format;
  if (!format && !fromStdin) format = FormatOfName(file);
  bool byModuleName = !fromStdin && format && ModuleNames(file, *format);

  // Bytes: the head for what the module reads itself, all of it otherwise.
  std::string bytes;
  bool whole = false;
  bool needAll = !byModuleName && format != Format::kIni;
  bool streamed = false;
  if (!ReadStart(file, needAll ? 0 : kHeadSize, bytes, whole, why, &streamed)) {
    return std::nullopt;
  }
  // What was read is all there will be: the module loads these bytes, as
  // it does stdin's, and does not open the file again.
  if (streamed) byModuleName = false;
  if (!format) {
    format = IsBinary(bytes) ? std::nullopt : FormatOfContent(bytes);
    if (!format) {
      why = bytes.empty()         ? "empty file"
            : IsBinary(bytes)     ? "not XML or INI (binary data)"
            : OnlyComments(bytes) ? "only comments and blank lines (--format ini reads it as INI)"
                                  : "neither XML nor INI by its content: no \"<\" first, and the "
                                    "first line that counts is no [section] or key=value "
                                    "(--format says which)";
      return std::nullopt;
    }
    if (*format == Format::kXml && !whole) {
      bytes.clear();
      if (!ReadStart(file, 0, bytes, whole, why)) return std::nullopt;
    }
  }
  if (*format == Format::kXml && bytes.empty()) {
    why = "empty file";
    return std::nullopt;
  }
  if (*format == Format::kIni && IsBinary(bytes)) {
    why = "not INI (binary data)";
    return std::nullopt;
  }

  std::vector<Step> steps = ParsePath(request.root, *format == Format::kIni);
  std::size_t prefix = ModulePrefix(steps, *format);
  std::string rootPath = ModulePath(std::vector<Step>(steps.begin(), steps.begin() + prefix));

  Loaded loaded;
  loaded.format = *format;
  loaded.haveContent = whole;
  if (whole) loaded.content = bytes;
  IniAlias alias;
  std::string loadPath = file;
  if (*format == Format::kIni && !byModuleName) {
    if (!(streamed ? alias.Hold(bytes) : alias.LinkTo(file))) {
      why = "cannot make a private copy to load: " + ErrorText(errno);
      return std::nullopt;
    }
    loadPath = alias.Path();
  }
  auto loadWith = [&](const std::string& root) {
    if (*format == Format::kXml && !byModuleName) {
      return nodus::LoadBuffer(*host.maker, bytes, root.c_str());
    }
    return nodus::LoadFile(*host.maker, loadPath.c_str(), root.c_str());
  };

  OutputCapture capture;
  loaded.tree = loadWith(rootPath);
  std::string printed = capture.Finish();
  loaded.codeset = *format == Format::kXml               ? nodus::NarrowCodeset()
                   : IsValidUtf8(Complete(bytes, whole)) ? std::string("UTF-8")
                                                         : std::string("GBK");
  ShowModuleOutput(request, printed, loaded.codeset);

  if (!loaded.tree) {
    bool ini = *format == Format::kIni;
    if (!ini && request.root.find("//") != std::string::npos) {
      why = "invalid root path \"" + request.root + "\" (an empty step)";
    } else if (!rootPath.empty()) {
      OutputCapture quiet;
      if (loadWith("")) {
        why = ini ? "no section [" + steps[0].name + "]" : "nothing at root path " + request.root;
      } else {
        why = ini ? "cannot be read" : "not well-formed XML";
      }
    } else if (ini) {
      why = "cannot be read";
    } else {
      why = IsBinary(bytes) ? "not XML (binary data)" : "not well-formed XML";
    }
    return std::nullopt;
  }

  // A whole INI file: the module names its root after the path it was given
  // (a private one, or "./a.ini"), which is seldom an XML name; the tool
  // names it after the file instead, so that show and convert print XML.
  if (*format == Format::kIni && prefix == 0) {
    std::string refused;
    nodus::Tree renamed = CopyTree(
        *host.maker, loaded.tree.get(), RootNameFor(*host.maker, file, loaded.codeset),
        [](const char* text, std::string& out) { return out = text, true; }, refused);
    if (!renamed) {
      why = "out of memory";
      return std::nullopt;
    }
    loaded.tree = renamed;
  }

  // The rest of the root path, walked by the tool.
  loaded.node = WalkRest(loaded.tree.get(), std::vector<Step>(steps.begin() + prefix, steps.end()),
                         prefix == 0 && *format == Format::kXml, loaded.codeset);
  if (!loaded.node) {
    why = "nothing at root path " + request.root;
    return std::nullopt;
  }
  return loaded;
}

}  // namespace cfgtool
