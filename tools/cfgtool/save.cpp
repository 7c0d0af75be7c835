// SaveToFile results as reasons, and saving through a private link.
#include "save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "capture.h"
#include "terminal.h"
#include "unsaved.h"

namespace cfgtool {
namespace {

std::string Reason(int32_t result) {
  return result == CFGSVR_SAVE_INI_PATH          ? "INI files are read, never written"
         : result == CFGSVR_SAVE_OTHER_EXTENSION ? "not an XML file name (" CFGSVR_EXT_XML
                                                   ", " CFGSVR_EXT_QCG ")"
         : result == CFGSVR_SAVE_NO_MEMORY ? "out of memory"
         : result > 0                      ? ErrorText(result)
                                           : "the write failed; the old file is untouched";
}

// A directory of the tool's own under TMPDIR, removed with the one name in
// it when done.
class PrivateDir {
 public:
  PrivateDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cfgtool-XXXXXX";
    if (mkdtemp(pattern.data())) dir_ = pattern;
    error_ = errno;
  }
  ~PrivateDir() {
    if (dir_.empty()) return;
    unlink(Name().c_str());
    rmdir(dir_.c_str());
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  bool made() const { return !dir_.empty(); }
  int error() const { return error_; }
  // The one name it holds, with the module's XML extension.
  std::string Name() const { return dir_ + "/output" CFGSVR_EXT_XML; }

 private:
  std::string dir_;
  int error_ = 0;
};

// `path` with its directory's links followed, for a file that may not exist
// yet; empty (errno set) when the directory does not resolve.
std::string RealTarget(const std::string& path) {
  if (char* target = realpath(path.c_str(), nullptr)) {
    std::string real = target;
    std::free(target);
    return real;
  }
  if (errno != ENOENT) return "";
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return "";
  std::string result = std::string(real) + (std::string(real) == "/" ? "" : "/") + name;
  std::free(real);
  return result;
}

}  // namespace

// The reason for `result`; for CFGSVR_SAVE_FAILED the name or byte that
// stops the save, where one does.
std::string ReasonFor(const Host& host, RCfgObj* tree, int32_t result, const std::string& codeset) {
  if (result == CFGSVR_SAVE_FAILED) {
    std::string stopped = WhyNotSaved(*host.maker, tree, [&](const char* text) {
      return ForTerminal(text ? text : "", codeset);
    });
    if (!stopped.empty()) return stopped;
  }
  return Reason(result);
}

bool SaveFile(const Host& host, RCfgObj* tree, const std::string& path, std::string& why,
              const std::string& codeset) {
  // The module says which names it saves under.
  int32_t result = host.maker->SaveToFile(tree, path.c_str());
  if (result != CFGSVR_SAVE_OTHER_EXTENSION) {
    if (result != CFGSVR_SAVED) why = ReasonFor(host, tree, result, codeset);
    return result == CFGSVR_SAVED;
  }
  // Any other name: the module follows a link to the file it replaces, and
  // makes it when it is not there yet.
  PrivateDir dir;
  if (!dir.made()) {
    why = ErrorText(dir.error());
    return false;
  }
  std::string target = RealTarget(path);
  if (target.empty() || symlink(target.c_str(), dir.Name().c_str()) != 0) {
    why = ErrorText(errno);
    return false;
  }
  result = host.maker->SaveToFile(tree, dir.Name().c_str());
  if (result != CFGSVR_SAVED) why = ReasonFor(host, tree, result, codeset);
  return result == CFGSVR_SAVED;
}

nodus::Tree SaveAndReload(const Host& host, RCfgObj* tree, bool& saved) {
  PrivateDir dir;
  saved = dir.made() && host.maker->SaveToFile(tree, dir.Name().c_str()) == CFGSVR_SAVED;
  if (!saved) return nullptr;
  OutputCapture quiet;
  nodus::Tree reloaded = nodus::LoadFile(*host.maker, dir.Name().c_str());
  quiet.Finish();
  return reloaded;
}

}  // namespace cfgtool
