// Deterministic inputs for the benchmarks, written once to /tmp.
#ifndef NODUS_BENCH_DOCUMENTS_H
#define NODUS_BENCH_DOCUMENTS_H

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nodus::bench {

// Configuration-like XML of about `bytes` bytes: services with nested
// endpoints, a few attributes each, short texts, two-space indentation.
inline std::string ConfigXml(std::size_t bytes) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cfg>\n";
  char block[768];
  for (int i = 0; d.size() < bytes; ++i) {
    std::snprintf(block, sizeof block,
                  "  <service name=\"svc%05d\" enabled=\"%s\" version=\"%d\">\n"
                  "    <endpoint host=\"host-%d.example.internal\" port=\"%d\" timeout=\"30\">\n"
                  "      <retry count=\"%d\" backoff=\"exponential\"/>\n"
                  "      <path>/api/v%d/items</path>\n"
                  "    </endpoint>\n"
                  "    <pool min=\"1\" max=\"%d\"/>\n"
                  "    <description>Service %d handles requests &amp; jobs</description>\n"
                  "  </service>\n",
                  i, i % 3 ? "true" : "false", i % 7, i % 97, 8000 + i % 1000, i % 5, i % 4,
                  4 + i % 60, i);
    d += block;
  }
  return d + "</cfg>\n";
}

// Configuration-like XML as ConfigXml, with about 30 % of the bytes of its
// texts and values Chinese, in UTF-8 with a UTF-8 declaration.
inline std::string ChineseXml(std::size_t bytes) {
  static const char* const kWords[] = {"服务", "配置", "数据库", "用户", "日志", "网络",
                                       "缓存", "队列", "任务",   "接口", "安全", "管理"};
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cfg>\n";
  char block[1024];
  for (std::size_t i = 0; d.size() < bytes; ++i) {
    const char* a = kWords[i % kWordCount];
    const char* b = kWords[(i * 7 + 3) % kWordCount];
    std::snprintf(block, sizeof block,
                  "  <service name=\"svc%05zu\" owner=\"%s%s\" enabled=\"%s\">\n"
                  "    <endpoint host=\"host-%zu.example.internal\" port=\"%zu\" zone=\"%s\">\n"
                  "      <path>/api/v%zu/items</path>\n"
                  "    </endpoint>\n"
                  "    <pool min=\"1\" max=\"%zu\"/>\n"
                  "    <description>%s%s service %zu for %s</description>\n"
                  "  </service>\n",
                  i, a, b, i % 3 ? "true" : "false", i % 97, 8000 + i % 1000, b, i % 4, 4 + i % 60,
                  a, b, i, a);
    d += block;
  }
  return d + "</cfg>\n";
}

// The same document in GBK, its declaration saying so.
inline std::string ToGbkXml(const std::string& utf8) {
  std::string body = utf8;
  const std::string from = "encoding=\"UTF-8\"";
  body.replace(body.find(from), from.size(), "encoding=\"GBK\"");
  std::string out(body.size(), '\0');
  iconv_t cd = iconv_open("GBK", "UTF-8");
  char* in = body.data();
  std::size_t inLeft = body.size();
  char* dst = out.data();
  std::size_t outLeft = out.size();
  if (cd == reinterpret_cast<iconv_t>(-1) ||
      iconv(cd, &in, &inLeft, &dst, &outLeft) == static_cast<std::size_t>(-1)) {
    std::fprintf(stderr, "no UTF-8 to GBK converter\n");
    std::exit(1);
  }
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// One document element with `count` empty sibling elements below it.
inline std::string SiblingsXml(std::size_t count) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cfg>\n";
  char line[128];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "  <item id=\"%zu\" value=\"v%zu\"/>\n", i, i * 31 % 1000);
    d += line;
  }
  return d + "</cfg>\n";
}

// An INI file of about `bytes` bytes: sections of a dozen keys with values of
// varied length, a comment and a blank line per section. Lines stay short
// and values have no spaces at their ends and no ';', so every INI reader
// reads the same sections, keys and values.
inline std::string IniText(std::size_t bytes) {
  std::string d;
  unsigned seed = 12345;
  for (std::size_t section = 0; d.size() < bytes; ++section) {
    d += "; settings of part " + std::to_string(section) + "\n[section_" + std::to_string(section) +
         "]\n";
    for (int k = 0; k < 12; ++k) {
      seed = seed * 1103515245u + 12345u;
      std::size_t length = 4 + (seed >> 16) % 90;
      d += "key_" + std::to_string(k) + "=";
      for (std::size_t i = 0; i < length; ++i) d += char('a' + (i * 7 + k + section) % 26);
      d += "\n";
    }
    d += "\n";
  }
  return d;
}

// Writes `bytes` to `path` (replacing it) and returns the path. The bytes go
// to a file of their own first and are renamed over `path` when whole, so a
// benchmark running at the same time and reading `path` never sees a part.
inline std::string WriteInput(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) written = false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) written = ::fchmod(fd, 0644) == 0 && ::close(fd) == 0 && written;
  if (written) written = std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    if (fd >= 0) ::unlink(temporary.c_str());
    std::exit(1);
  }
  return path;
}

}  // namespace nodus::bench

#endif  // NODUS_BENCH_DOCUMENTS_H
