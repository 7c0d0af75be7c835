// Capturing the module's stdout and reading its error reports.
#include "capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "terminal.h"

namespace cfgtool {
namespace {

// The text after the first ": " of `line`, or npos when there is none.
std::string::size_type ValueStart(const std::string& line) {
  std::string::size_type colon = line.find(": ");
  return colon == std::string::npos ? colon : colon + 2;
}

bool IsNumberLine(const std::string& line) {
  std::string::size_type at = ValueStart(line);
  if (at == std::string::npos || at == line.size()) return false;
  if (line[at] == '-') ++at;
  if (at == line.size()) return false;
  for (; at < line.size(); ++at) {
    if (!std::isdigit(static_cast<unsigned char>(line[at]))) return false;
  }
  return true;
}

// ": <digits><unit> <digits><unit>": the column, then the line.
bool ReadPosition(const std::string& line, long& column, long& row) {
  std::string::size_type at = line.rfind(": ");
  if (at == std::string::npos) return false;
  const char* p = line.c_str() + at + 2;
  char* end = nullptr;
  column = std::strtol(p, &end, 10);
  if (end == p) return false;
  const char* space = end;
  while (*space && *space != ' ') ++space;
  if (!*space) return false;
  p = space + 1;
  row = std::strtol(p, &end, 10);
  return end != p;
}

// The parser quotes at most a few dozen bytes of the document in a message,
// so a message spans only a few lines; past this many, the lines are no report.
constexpr std::size_t kMaxMessageLines = 8;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

OutputCapture::OutputCapture() {
  // What the tool printed so far goes to its reader, not into the capture.
  FlushOutput();
  file_ = memfd_create("cfgtool-module-output", MFD_CLOEXEC);
  if (file_ < 0) return;
  saved_ = dup(STDOUT_FILENO);
  if (saved_ < 0 || dup2(file_, STDOUT_FILENO) < 0) {
    close(file_);
    if (saved_ >= 0) close(saved_);
    file_ = saved_ = -1;
  }
}

OutputCapture::~OutputCapture() { Finish(); }

std::string OutputCapture::Finish() {
  std::string text;
  if (file_ < 0) return text;
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  lseek(file_, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = read(file_, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(n));
  close(file_);
  file_ = saved_ = -1;
  return text;
}

ModuleOutput SplitModuleOutput(const std::string& printed) {
  ModuleOutput out;
  std::vector<std::string> lines = Lines(printed);
  std::vector<std::string> markers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    long column = 0, row = 0;
    // The message may run over several lines: the parser quotes the
    // document near the error, line ends included. The position line ends it.
    std::size_t at = i + 2;
    if (i + 1 < lines.size() && IsNumberLine(lines[i]) &&
        ValueStart(lines[i + 1]) != std::string::npos) {
      while (at < lines.size() && at <= i + 1 + kMaxMessageLines &&
             !ReadPosition(lines[at], column, row))
        ++at;
    }
    if (at < lines.size() && at <= i + 1 + kMaxMessageLines && IsNumberLine(lines[i]) &&
        ValueStart(lines[i + 1]) != std::string::npos && ReadPosition(lines[at], column, row)) {
      // A fatal report begins with a heading line ("xml" and words in the
      // code page); a marker's "!" may stand before it on that line.
      if (!markers.empty()) {
        std::string& last = markers.back();
        std::size_t skip = !last.empty() && last[0] == '!' ? 1 : 0;
        if (last.compare(skip, 3, "xml") == 0) last.erase(skip);
        if (last.empty()) markers.pop_back();
      }
      // One line per error: the message's own line ends become spaces.
      std::string message = lines[i + 1].substr(ValueStart(lines[i + 1]));
      for (std::size_t k = i + 2; k < at; ++k) message += " " + lines[k];
      while (!message.empty() && message.back() == ' ') message.pop_back();
      out.errors.push_back(ParseError{row, column, message});
      i = at;
      continue;
    }
    markers.push_back(lines[i]);
  }
  for (const std::string& line : markers) out.markers += line + "\n";
  return out;
}

}  // namespace cfgtool
