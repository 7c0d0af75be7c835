// cfgtool: the command-line host of the configuration service. It loads the
// module with dlopen and works only through its exports and interfaces.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "nodus/cfgsvr.h"

namespace {

constexpr int kUsage = 2;

void PrintUsage(FILE* to) {
  std::fputs(
      "usage: cfgtool [--module PATH] COMMAND [ARGS]\n"
      "\n"
      "commands:\n"
      "  info    print the module's registration record\n"
      "\n"
      "options:\n"
      "  --module PATH  the module to load (default: libcfgsvr.so next to cfgtool,\n"
      "                 then ../lib/libcfgsvr.so)\n"
      "  --help         this text\n",
      to);
}

std::string ExecutableDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash) *slash = '\0';
  return path;
}

// The module a user means when naming none: the build tree puts it beside
// cfgtool, an installation in ../lib.
std::string DefaultModule() {
  std::string dir = ExecutableDir();
  std::string beside = dir + "/libcfgsvr.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return dir + "/../lib/libcfgsvr.so";
}

struct Host {
  void* handle = nullptr;
  CfgSvrInfo info{};
  CfgService* service = nullptr;
  CfgObjMaker* maker = nullptr;
};

// Loads the module and follows the record to the service and the maker.
bool Connect(const std::string& module, Host& host) {
  host.handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!host.handle) {
    std::fprintf(stderr, "cfgtool: cannot load %s: %s\n", module.c_str(), dlerror());
    return false;
  }
  auto getInfo = reinterpret_cast<GetCfgSvrInfoFn>(dlsym(host.handle, "GetCfgSvrInfo"));
  if (!getInfo || getInfo(0, &host.info) != 1) {
    std::fprintf(stderr, "cfgtool: %s is not a configuration service module\n", module.c_str());
    return false;
  }
  host.service = host.info.getInstance ? host.info.getInstance() : nullptr;
  host.maker = host.service ? host.service->GetCfgObjMaker() : nullptr;
  if (!host.maker) {
    std::fprintf(stderr, "cfgtool: the module gave no object maker\n");
    return false;
  }
  return true;
}

int Info(const Host& host) {
  std::printf("id:         %s\n", host.info.id);
  std::printf("version:    %d\n", static_cast<int>(host.info.version));
  std::printf("build time: %s\n", host.info.buildTime);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string module;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (option == "--module" && i + 1 < argc) {
      module = argv[++i];
    } else {
      std::fprintf(stderr, "cfgtool: unknown option %s\n", option.c_str());
      PrintUsage(stderr);
      return kUsage;
    }
  }
  if (i >= argc) {
    PrintUsage(stderr);
    return kUsage;
  }
  std::string command = argv[i];
  if (command != "info") {
    std::fprintf(stderr, "cfgtool: unknown command %s\n", command.c_str());
    PrintUsage(stderr);
    return kUsage;
  }
  Host host;
  if (!Connect(module.empty() ? DefaultModule() : module, host)) return 1;
  return Info(host);
}
