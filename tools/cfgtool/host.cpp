// Loading the module through dlopen and the registration record.
#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace cfgtool {
namespace {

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
  return dir + "/" NODUS_INSTALLED_MODULE;
}

bool Connect(const std::string& module, Host& host) {
  host.handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!host.handle) {
    std::fprintf(stderr, "cfgtool: cannot load %s: %s\n", module.c_str(), dlerror());
    return false;
  }
  auto getInfo = reinterpret_cast<GetCfgSvrInfoFn>(dlsym(host.handle, "GetCfgSvrInfo"));
  if (!getInfo || getInfo(0, &host.info) != 1 || !host.info.getInstance) {
    std::fprintf(stderr, "cfgtool: %s is not a configuration service module\n", module.c_str());
    return false;
  }
  host.service = host.info.getInstance();
  host.maker = host.service ? host.service->GetCfgObjMaker() : nullptr;
  if (!host.maker) {
    std::fprintf(stderr, "cfgtool: the module gave no object maker (out of memory?)\n");
    return false;
  }
  return true;
}

}  // namespace cfgtool
