// How many of this machine's XML files the reader's own scanner reads.
#include "scannershare.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "config/cfgobjmaker.h"
#include "platform/sax/saxreader.h"

namespace nodus::bench {
namespace {

// Whether the document's type declaration has an internal subset: '['
// before the '>' that ends it, in its first 64 KB.
bool HasInternalSubset(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(64 * 1024, '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t doctype = head.find("<!DOCTYPE");
  if (doctype == std::string::npos) return false;
  std::size_t end = head.find_first_of("[>", doctype);
  return end != std::string::npos && head[end] == '[';
}

}  // namespace

// The XML files of this machine that load, and how many of them the
// reader's own scanner read: a load through the module's maker in this
// process (the benchmarks' copy of the module, whose count is readable
// here), parse errors sent to /dev/null.
void PrintScannerShare() {
  namespace fs = std::filesystem;
  const char* const kRoots[] = {"/usr/share", "/etc"};
  // The names a load takes as XML.
  const char* const kExtensions[] = {".xml", ".qcg"};
  constexpr std::size_t kMaxFiles = 20000;
  constexpr std::uintmax_t kMaxFileBytes = 16u << 20;
  std::vector<std::string> files;
  for (const char* root : kRoots) {
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator() && files.size() < kMaxFiles;
         it.increment(error)) {
      std::error_code e;
      if (!it->is_regular_file(e) || it->is_symlink(e) || it->file_size(e) > kMaxFileBytes) continue;
      std::string name = it->path().filename().string();
      for (const char* ext : kExtensions) {
        std::size_t n = std::strlen(ext);
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) {
          files.push_back(it->path().string());
          break;
        }
      }
    }
  }
  CfgObjMaker maker;
  std::size_t loaded = 0, scanned = 0, subset = 0;
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0) return;
  dup2(null, STDOUT_FILENO);
  for (const std::string& file : files) {
    if (HasInternalSubset(file)) {
      ++subset;
      continue;
    }
    unsigned long before = sax::ScannedDocumentCount();
    RCfgObj* root = maker.LoadFromFile(file.c_str(), "");
    if (!root) continue;
    root->Release();
    ++loaded;
    scanned += sax::ScannedDocumentCount() != before;
  }
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null);
  std::printf("\n==== The reader's own scanner on this machine's XML files ====\n"
              "  %zu files under /usr/share and /etc (%zu with an internal subset left out):\n"
              "  %zu load, %zu of them (%.1f %%) read by the scanner\n",
              files.size(), subset, loaded, scanned,
              loaded ? 100.0 * static_cast<double>(scanned) / static_cast<double>(loaded) : 0.0);
}

}  // namespace nodus::bench
