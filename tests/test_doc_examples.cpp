// What the README, docs/cfgtool.md and the manual page show cfgtool doing,
// run as written, and --help against the options cfgtool parses.
//
// The examples are found by their markers: in Markdown, the lines of ```sh
// blocks that start with "cfgtool ", and the "$ " lines of ```console
// blocks, whose following lines are the exact output; in the manual page,
// the lines of the .nf block of EXAMPLES. Each runs with bash (pipefail) in a
// fresh copy of examples/, with the built cfgtool first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace nodus::test {
namespace {

const std::string kSource = NODUS_SOURCE_DIR;
const std::string kCfgtool = NODUS_CFGTOOL_PATH;

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

RunResult Shell(const std::string& command, const std::vector<std::string>& env = {}) {
  return nodus::test::Run("/bin/bash", {"-o", "pipefail", "-c", command}, env);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string LeftTrimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first);
}

struct Example {
  int line = 0;
  std::string command;
  std::optional<std::string> output;  // stdout exactly, where the page shows it
};

std::vector<Example> MarkdownExamples(const std::string& text) {
  std::vector<Example> examples;
  std::string fence;  // the open block's language; empty outside blocks
  bool inBlock = false;
  int number = 0;
  for (const std::string& raw : Lines(text)) {
    ++number;
    std::string line = LeftTrimmed(raw);
    if (StartsWith(line, "```")) {
      inBlock = !inBlock;
      fence = inBlock ? line.substr(3) : "";
      continue;
    }
    if (fence == "sh" && StartsWith(line, "cfgtool ")) {
      examples.push_back({number, line, std::nullopt});
    } else if (fence == "console" && StartsWith(raw, "$ ")) {
      examples.push_back({number, raw.substr(2), std::string()});
    } else if (fence == "console" && !examples.empty() && examples.back().output) {
      *examples.back().output += raw + "\n";
    }
  }
  return examples;
}

// The manual page's escapes that its examples use, as the shell reads them.
std::string Unescaped(const std::string& roff) {
  static const std::pair<const char*, const char*> kEscapes[] = {
      {"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}, {"\\&", ""}};
  std::string out;
  for (std::size_t i = 0; i < roff.size();) {
    bool replaced = false;
    for (const auto& [escape, text] : kEscapes) {
      if (roff.compare(i, std::string(escape).size(), escape) == 0) {
        out += text;
        i += std::string(escape).size();
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (roff[i] == '\\') ADD_FAILURE() << "an escape this test does not read: " << roff;
    out += roff[i++];
  }
  return out;
}

std::vector<Example> ManualExamples(const std::string& text) {
  std::vector<Example> examples;
  bool inSection = false, inBlock = false;
  int number = 0;
  for (const std::string& line : Lines(text)) {
    ++number;
    if (StartsWith(line, ".SH")) inSection = line == ".SH EXAMPLES";
    if (!inSection) continue;
    if (line == ".nf" || line == ".fi") {
      inBlock = line == ".nf";
    } else if (inBlock && !line.empty() && line[0] != '.') {
      examples.push_back({number, Unescaped(line), std::nullopt});
    }
  }
  return examples;
}

// A config as git writes it: keys indented by a TAB, " = " between key and
// value. The examples that read .git/config read this one.
const char kGitConfig[] =
    "[core]\n"
    "\trepositoryformatversion = 0\n"
    "\tfilemode = true\n"
    "\tbare = false\n"
    "[remote \"origin\"]\n"
    "\turl = https://example.org/app.git\n"
    "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
    "[branch \"feature/x\"]\n"
    "\tremote = origin\n"
    "\tmerge = refs/heads/feature/x\n";

enum class Kind { kMarkdown, kManual };

struct Page {
  const char* file;
  Kind kind;
  const char* dir;      // where its examples run, in the scratch copy
  std::size_t minimum;  // examples it holds at least, so that a lost marker shows
};

const Page kPages[] = {
    {"README.md", Kind::kMarkdown, "", 13},
    {"docs/cfgtool.md", Kind::kMarkdown, "", 18},
    {"tools/cfgtool/cfgtool.1", Kind::kManual, "examples", 8},
};

// The options `cfgtool --help` lists: "  --root PATH   ..." and
// "  --help, -h   ..." lines of its options paragraph.
std::set<std::string> HelpOptions() {
  RunResult help = nodus::test::Run(kCfgtool, {"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  std::set<std::string> options;
  bool inOptions = false;
  for (const std::string& line : Lines(help.out)) {
    if (StartsWith(line, "options")) inOptions = true;
    if (line.empty()) inOptions = false;
    if (!inOptions || !StartsWith(line, "  -")) continue;
    std::string forms = line.substr(2, line.find("  ", 2) - 2);
    for (std::size_t at = 0; at != std::string::npos;) {
      std::size_t comma = forms.find(", ", at);
      std::string one = forms.substr(at, comma == std::string::npos ? comma : comma - at);
      options.insert(one.substr(0, one.find(' ')));
      at = comma == std::string::npos ? comma : comma + 2;
    }
  }
  return options;
}

// The options main.cpp's parser compares arguments with: arg == "--name".
std::set<std::string> ParsedOptions() {
  std::string source = ReadFile(kSource + "/tools/cfgtool/main.cpp");
  const std::string compared = "arg == \"";
  std::set<std::string> options;
  for (std::size_t at = source.find(compared); at != std::string::npos;
       at = source.find(compared, at + 1)) {
    std::size_t begin = at + compared.size();
    std::size_t end = source.find('"', begin);
    if (end != std::string::npos && source[begin] == '-')
      options.insert(source.substr(begin, end - begin));
  }
  return options;
}

// The words of a command line that are long options: "--name" and
// "--name=value".
std::vector<std::string> OptionsIn(const std::string& command) {
  std::vector<std::string> options;
  std::istringstream words(command);
  for (std::string word; words >> word;) {
    if (word.size() > 2 && StartsWith(word, "--") &&
        std::isalpha(static_cast<unsigned char>(word[2])))
      options.push_back(word.substr(0, word.find('=')));
  }
  return options;
}

std::string Describe(const std::set<std::string>& options) {
  std::string text;
  for (const std::string& option : options) text += " " + option;
  return text.empty() ? " (none)" : text;
}

void PrintTo(const Page& page, std::ostream* out) { *out << page.file; }

class DocExamples : public ::testing::TestWithParam<Page> {};

TEST_P(DocExamples, RunAsWritten) {
  const Page& page = GetParam();
  std::string text = ReadFile(kSource + "/" + page.file);
  ASSERT_FALSE(text.empty()) << page.file;
  std::vector<Example> examples =
      page.kind == Kind::kMarkdown ? MarkdownExamples(text) : ManualExamples(text);
  EXPECT_GE(examples.size(), page.minimum) << "the markers of " << page.file << " changed?";
  std::set<std::string> known = HelpOptions();
  std::string bin = kCfgtool.substr(0, kCfgtool.rfind('/'));
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")};
  for (const Example& example : examples) {
    SCOPED_TRACE(std::string(page.file) + ":" + std::to_string(example.line) + ": " +
                 example.command);
    // An option another branch adds: run once this cfgtool has it.
    std::set<std::string> missing;
    for (const std::string& option : OptionsIn(example.command))
      if (!known.count(option)) missing.insert(option);
    if (!missing.empty()) {
      std::cout << "skipped, this cfgtool has no" << Describe(missing) << ": " << page.file << ":"
                << example.line << ": " << example.command << "\n";
      continue;
    }
    bool jq = example.command.find("| jq ") != std::string::npos;
    if (jq) {
      ASSERT_EQ(Shell("command -v jq").status, 0) << "jq is needed (./run test installs it)";
    }
    TempDir scratch;
    ASSERT_EQ(Shell("cp -R " + Quote(kSource + "/examples") + " " + Quote(scratch.path())).status,
              0);
    ASSERT_EQ(Shell("mkdir " + Quote(scratch.File(".git"))).status, 0);
    ASSERT_TRUE(WriteFile(scratch.File(".git/config"), kGitConfig));
    RunResult r = Shell("cd " + Quote(scratch.File(page.dir)) + " && " + example.command, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    if (example.output) {
      EXPECT_EQ(r.out, *example.output);
    }
    // jq prints null, and exits 0, for a member that is not there.
    if (jq) {
      EXPECT_NE(r.out, "null\n");
    }
  }
}

std::string PageName(const ::testing::TestParamInfo<Page>& info) {
  std::string name = info.param.file;
  name = name.substr(name.rfind('/') + 1);
  std::replace_if(
      name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Pages, DocExamples, ::testing::ValuesIn(kPages), PageName);

// A new option without a help line fails here.
TEST(Help, ListsEveryOptionTheParserTakes) {
  std::set<std::string> parsed = ParsedOptions();
  std::set<std::string> listed = HelpOptions();
  ASSERT_GE(parsed.size(), 10u) << "main.cpp no longer compares `arg == \"--name\"`?";
  EXPECT_EQ(Describe(listed), Describe(parsed));
}

TEST(Help, ManualPageDescribesEveryOption) {
  std::string manual = ReadFile(kSource + "/tools/cfgtool/cfgtool.1");
  for (const std::string& option : ParsedOptions()) {
    std::string roff;
    for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(manual.find(roff), std::string::npos) << option;
  }
}

// Each exit status and what leads to it, as the help's last paragraph says.
TEST(Help, NamesEveryExitStatus) {
  RunResult help = nodus::test::Run(kCfgtool, {"--help"});
  std::size_t at = help.out.find("exit status:");
  ASSERT_NE(at, std::string::npos) << help.out;
  std::string paragraph = help.out.substr(at);
  std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
  const char* const kCauses[] = {
      "0 done",
      "1 a file, node or attribute missing",
      "not loadable",
      "a file not written",
      "output that cannot be written",
      "2 usage error",
  };
  for (const char* cause : kCauses) EXPECT_NE(paragraph.find(cause), std::string::npos) << cause;
}

}  // namespace
}  // namespace nodus::test
