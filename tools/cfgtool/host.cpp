// Module discovery and the connection through nodus/cfg.hpp.
#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "nodus/cfg.hpp"
#include "terminal.h"

namespace cfgtool {
namespace {

// readlink adds no terminator, hence the byte kept free for it. For /opt/bin/cfgtool the result is
// /opt/bin; on failure it is the current directory.
std::string ExecutableDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  if (char* slash = std::strrchr(path, '/')) *slash = '\0';
  return path;
}

}  // namespace

std::string DefaultModule() {
  std::string dir = ExecutableDir();
  std::string beside = dir + "/libcfgsvr.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  // Returned without an existence check, so a missing module shows up as Connect's load error.
  return dir + "/" NODUS_INSTALLED_MODULE;
}

bool Connect(const std::string& module, Host& host) {
  // Clears any older error, so that the dlerror below reports on this attempt only.
  dlerror();
  host.maker = nodus::OpenMaker(module.c_str(), &host.info);
  if (host.maker) return true;
  if (const char* why = dlerror()) {
    Say("cannot load " + module + ": " + why);
  } else if (!host.info.id) {
    Say(module + " is not a configuration service module");
  } else {
    Say("the module gave no object maker (out of memory?)");
  }
  return false;
}

}  // namespace cfgtool
