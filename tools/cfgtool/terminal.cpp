// The terminal's locale object, conversions for display, and messages.
#include "terminal.h"

#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "nodus/cfg.hpp"
#include "options.h"

namespace cfgtool {
namespace {

locale_t g_terminal = nullptr;
std::string g_codeset = "UTF-8";
// Why the first flush of stdout that failed did, or 0.
int g_outputError = 0;

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// While it lives, the calling thread formats under the terminal's locale.
class TerminalLocale {
 public:
  TerminalLocale() : saved_(g_terminal ? uselocale(g_terminal) : nullptr) {}
  ~TerminalLocale() {
    if (saved_) uselocale(saved_);
  }
  TerminalLocale(const TerminalLocale&) = delete;
  TerminalLocale& operator=(const TerminalLocale&) = delete;

 private:
  locale_t saved_;
};

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    int extra = *p < 0x80 ? 0 : (*p >> 5) == 6 ? 1 : (*p >> 4) == 14 ? 2 : (*p >> 3) == 30 ? 3 : -1;
    if (extra < 0 || end - p <= extra) return extra == 0;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

void OpenTerminal() {
  std::setlocale(LC_CTYPE, "");
  g_terminal = newlocale(LC_ALL_MASK, "", nullptr);
  if (!g_terminal) g_terminal = newlocale(LC_ALL_MASK, "C", nullptr);
  if (!g_terminal) return;
  std::string codeset = nl_langinfo_l(CODESET, g_terminal);
  g_codeset = codeset == "ANSI_X3.4-1968" || codeset.empty() ? "UTF-8" : codeset;
}

const std::string& TerminalCodeset() { return g_codeset; }

std::string Recode(std::string_view text, const std::string& from, const std::string& to) {
  if (IsAscii(text) || (from == to && (to != "UTF-8" || IsValidUtf8(text)))) {
    return std::string(text);
  }
  if (auto whole = nodus::ConvertText(text, from.c_str(), to.c_str())) return *whole;
  // Where the system lacks a GBK locale, XML loads still make GBK strings
  // while the process locale names another code page.
  if (from != "GBK") {
    if (auto gbk = nodus::ConvertText(text, "GBK", to.c_str())) return *gbk;
  }
  // Something does not convert: piece by piece, each character that fails
  // shown as a replacement (a multibyte character is at most 4 bytes in
  // every code page the module uses).
  const std::string unknown = to == "UTF-8" ? "\xEF\xBF\xBD" : "?";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    std::size_t used = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= text.size() && !used; ++n) {
      if (auto piece = nodus::ConvertText(text.substr(i, n), from.c_str(), to.c_str())) {
        out += *piece;
        used = n;
      }
    }
    if (!used) {
      out += unknown;
      used = 1;
    }
    i += used;
  }
  return out;
}

std::string ErrorText(int error) {
  if (!g_terminal) return std::strerror(error);
  return strerror_l(error, g_terminal);
}

void Say(const std::string& message) {
  TerminalLocale terminal;
  FlushOutput();
  std::fprintf(stderr, "cfgtool: %s\n", message.c_str());
  std::fflush(stderr);
}

void SayAbout(const std::string& file, const std::string& message) { Say(file + ": " + message); }

void FlushOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0 && g_outputError == 0) g_outputError = errno;
}

int FinishOutput(int status) {
  FlushOutput();
  if (!std::ferror(stdout)) return status;
  // A flush of a full buffer, inside printf, keeps no reason.
  Say(g_outputError ? "cannot write the output: " + ErrorText(g_outputError)
                    : std::string("cannot write the output"));
  return status == kOk ? kFailed : status;
}

}  // namespace cfgtool
