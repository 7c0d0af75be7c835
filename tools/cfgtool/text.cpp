// Conversion from the module's narrow code page to the terminal's encoding.
#include "text.h"

#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cfgtool {
namespace {

// Converts narrow text to the terminal's encoding and captures stdout so that the module's output
// can be converted too. ReadTerminalEncoding sets the encoding that the conversions here compare
// with and aim at, so it has to run before a load switches the process locale. OutputCapture
// points stdout at a temporary file; its Flush puts stdout back, guesses the encoding from the
// captured text and prints it converted.
std::string g_terminal = "UTF-8";

bool IsGbkFamily(const std::string& codeset) {
  return codeset == "GBK" || codeset == "GB2312" || codeset == "GB18030" || codeset == "CP936";
}

bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    int extra = *p < 0x80 ? 0 : (*p >> 5) == 6 ? 1 : (*p >> 4) == 14 ? 2 : (*p >> 3) == 30 ? 3 : -1;
    // A sequence cut off by the end is invalid. The bytes C4 E3 get past this with extra 1, then
    // fail below because E3 is no continuation byte.
    if (extra < 0 || end - p <= extra) return extra == 0;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace

void ReadTerminalEncoding() {
  if (std::setlocale(LC_CTYPE, "")) {
    std::string codeset = nl_langinfo(CODESET);
    g_terminal = codeset == "ANSI_X3.4-1968" ? "UTF-8" : codeset;
  }
}

const std::string& TerminalEncoding() { return g_terminal; }

std::string ForTerminal(const std::string& text, const std::string& from) {
  if (from.empty() || from == g_terminal || text.empty()) return text;
  iconv_t cd = iconv_open(g_terminal.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out;
  std::string in = text;
  char* src = in.data();
  size_t left = in.size();
  char chunk[4096];
  while (left > 0) {
    char* dst = chunk;
    size_t room = sizeof chunk;
    size_t done = iconv(cd, &src, &left, &dst, &room);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    // E2BIG only means that chunk is full: src and left have advanced, and the next round goes on
    // from there.
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      // An undecodable byte, or a character cut off at the end.
      out += '?';
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}

std::string NarrowEncodingOf(const std::string& sample) {
  std::string codeset = nl_langinfo(CODESET);
  if (IsGbkFamily(codeset)) return "GBK";
  if (g_terminal == "UTF-8" && !IsValidUtf8(sample)) return "GBK";
  // An empty result tells ForTerminal to leave the text alone.
  return codeset == g_terminal || codeset == "ANSI_X3.4-1968" ? "" : codeset;
}

OutputCapture::OutputCapture() {
  // Text buffered earlier must reach the real stdout before the switch, or it would be captured as
  // well.
  std::fflush(stdout);
  char name[] = "/tmp/cfgtool-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) return;
  // The file stays usable through its descriptor and vanishes once the last one is closed.
  unlink(name);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

OutputCapture::~OutputCapture() { Flush(); }

void OutputCapture::Flush() {
  if (file_ < 0) return;
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  std::string text;
  // The descriptor shares its offset with the redirected stdout, so it stands after the written
  // text.
  lseek(file_, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = read(file_, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(n));
  close(file_);
  // Makes a second Flush, such as the destructor's after an explicit one, do nothing.
  file_ = saved_ = -1;
  std::string shown = ForTerminal(text, NarrowEncodingOf(text));
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
}

}  // namespace cfgtool
