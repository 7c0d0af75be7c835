// Deterministic inputs for the benchmarks, written once to /tmp.
#ifndef NODUS_BENCH_DOCUMENTS_H
#define NODUS_BENCH_DOCUMENTS_H

#include <cstdio>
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

// Writes `bytes` to `path` (replacing it) and returns the path.
inline std::string WriteInput(const std::string& path, const std::string& bytes) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

}  // namespace nodus::bench

#endif  // NODUS_BENCH_DOCUMENTS_H
