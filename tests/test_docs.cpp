// The documentation's samples: each builds (the CMake makes them), runs and
// prints what its .out file says, and the pages quote the files exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/doclinks.h"
#include "support/files.h"
#include "support/process.h"

namespace nodus::test {
namespace {

const std::string kDocs = std::string(NODUS_SOURCE_DIR) + "/docs/";
const std::string kExamples = std::string(NODUS_SOURCE_DIR) + "/examples";

// The second argument each sample takes, if any: "examples" or "scratch".
struct Sample {
  const char* name;
  const char* argument;
};
const Sample kSamples[] = {
    {"loading", "examples"}, {"trees", ""},        {"holders", "examples"},
    {"saving", "scratch"},   {"text", "examples"}, {"keeps", ""},
    {"inirules", "scratch"},
};

TEST(DocSamples, RunAndPrintTheirOutFiles) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.name);
    TempDir scratch;
    std::vector<std::string> args = {NODUS_MODULE_PATH};
    if (std::string(s.argument) == "examples") args.push_back(kExamples);
    if (std::string(s.argument) == "scratch") args.push_back(scratch.path());
    RunResult r = nodus::test::Run(std::string(NODUS_DOC_SAMPLE_DIR) + "/doc_" + s.name, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadFile(kDocs + "samples/" + s.name + ".out"));
  }
}

// A page quotes a file as
//   <!-- quote: samples/NAME -->
//   ```lang
//   ...the file, byte for byte...
//   ```
struct Quote {
  std::string page;
  std::string file;
  std::string text;
};

std::vector<Quote> QuotesIn(const std::string& page) {
  std::vector<Quote> quotes;
  const std::string marker = "<!-- quote: ";
  std::string text = ReadFile(kDocs + page);
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    std::size_t nameEnd = text.find(" -->", at);
    std::size_t open = text.find("```", nameEnd);
    std::size_t body = text.find('\n', open) + 1;
    std::size_t close = text.find("\n```", body - 1);
    if (nameEnd == std::string::npos || open == std::string::npos || close == std::string::npos) {
      ADD_FAILURE() << page << ": a quote marker without a fenced block";
      break;
    }
    quotes.push_back({page, text.substr(at + marker.size(), nameEnd - at - marker.size()),
                      text.substr(body, close + 1 - body)});
  }
  return quotes;
}

const char* const kPages[] = {"index.md",  "loading.md", "trees.md",
                              "saving.md", "text.md",    "cfgtool.md"};

TEST(DocSamples, PagesQuoteEverySampleExactly) {
  std::vector<std::string> quoted;
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(FileExists(kDocs + page));
    for (const Quote& q : QuotesIn(page)) {
      SCOPED_TRACE(q.file);
      EXPECT_EQ(q.text, ReadFile(kDocs + q.file));
      quoted.push_back(q.file);
    }
  }
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.name);
    std::string source = std::string("samples/") + s.name + ".cpp";
    EXPECT_NE(std::find(quoted.begin(), quoted.end(), source), quoted.end()) << "never quoted";
  }
  // Every sample source is in the table above, so that it runs.
  std::istringstream listed(ListDir(kDocs + "samples"));
  for (std::string file; listed >> file;) {
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".cpp") != 0) continue;
    bool known = false;
    for (const Sample& s : kSamples) known = known || file == std::string(s.name) + ".cpp";
    EXPECT_TRUE(known) << file << " is not run";
  }
}

// The pages link only to what is installed with them, so the links that
// hold here hold in an installation too (test_install walks those).
TEST(DocLinks, ResolveInsideTheDocumentation) {
  DocLinks walk = WalkDocLinks(kDocs, kDocs);
  EXPECT_EQ(walk.pages.size(), std::size(kPages));
  EXPECT_FALSE(walk.links.empty());
  for (const std::string& link : walk.broken) ADD_FAILURE() << "broken link " << link;
}

}  // namespace
}  // namespace nodus::test
