// SaveToFile results as reasons, and saving through a private link.
#include "save.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "terminal.h"
#include "unsaved.h"

namespace cfgtool {
namespace {

// Saves a tree through the module's SaveToFile and turns a nonzero result into a message. A path
// goes to the module directly when its extension fits or anyName is false. Otherwise SaveFile
// makes a temporary directory, puts a link with an .xml name in it that points at the real file,
// saves to that link and removes both.
bool HasModuleXmlName(const std::string& path) {
  auto ends = [&](const char* ext) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, ext) == 0;
  };
  return ends(".xml") || ends(".qcg");
}

std::string Reason(int32_t result) {
  return result == -4   ? "INI files are read, never written"
         : result == -5 ? "not an XML file name (.xml, .qcg)"
         : result > 0   ? ErrorText(result)
                        : "the write failed; the old file is untouched";
}

}  // namespace

// The reason for `result`; for -1 the name or byte that stops the save,
// where one does.
std::string ReasonFor(const Host& host, RCfgObj* tree, int32_t result, const std::string& codeset) {
  if (result == -1) {
    std::string stopped = WhyNotSaved(*host.maker, tree, [&](const char* text) {
      return ForTerminal(text ? text : "", codeset);
    });
    if (!stopped.empty()) return stopped;
  }
  return Reason(result);
}

bool SaveFile(const Host& host, RCfgObj* tree, const std::string& path, bool anyName,
              std::string& why, const std::string& codeset) {
  if (!anyName || HasModuleXmlName(path)) {
    int32_t result = host.maker->SaveToFile(tree, path.c_str());
    if (result != 0) why = ReasonFor(host, tree, result, codeset);
    return result == 0;
  }
  // The module follows a link to the file it replaces.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/cfgtool-XXXXXX";
  // mkdtemp overwrites the X's in place, so dir holds the real directory name afterwards.
  if (!mkdtemp(dir.data())) {
    why = ErrorText(errno);
    return false;
  }
  std::string link = dir + "/output.xml";
  // The absolute path matters: a relative link target would be resolved from the temporary
  // directory, not from the current one.
  char* target = realpath(path.c_str(), nullptr);
  bool linked = target && symlink(target, link.c_str()) == 0;
  // Read before free and the cleanup calls below, which may change errno.
  if (!linked) why = ErrorText(errno);
  std::free(target);
  int32_t result = linked ? host.maker->SaveToFile(tree, link.c_str()) : -1;
  if (linked && result != 0) why = ReasonFor(host, tree, result, codeset);
  // The link goes first because rmdir removes only an empty directory.
  unlink(link.c_str());
  rmdir(dir.c_str());
  return linked && result == 0;
}

}  // namespace cfgtool
