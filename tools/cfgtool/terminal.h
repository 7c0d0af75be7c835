// The user's terminal: its encoding, and cfgtool's own messages formatted
// under a locale object of the terminal's, never under the process locale
// that the module's XML loads switch (to GBK, for most documents).
#ifndef NODUS_CFGTOOL_TERMINAL_H
#define NODUS_CFGTOOL_TERMINAL_H

#include <string>
#include <string_view>

namespace cfgtool {

// Reads the environment's locale into the tool's own locale object and sets
// the process locale from it too, as hosts do; called once, before any load.
void OpenTerminal();

// The terminal's character set as iconv names it; plain "C" counts as UTF-8,
// which is what terminals use nowadays.
const std::string& TerminalCodeset();

// `text`, in the character set `from`, as `to` shows it; characters that do
// not convert are shown as "?" (U+FFFD for UTF-8).
std::string Recode(std::string_view text, const std::string& from, const std::string& to);
inline std::string ForTerminal(std::string_view text, const std::string& from) {
  return Recode(text, from, TerminalCodeset());
}

bool IsValidUtf8(std::string_view text);

// The system's text for an error number, in the terminal's language and
// encoding.
std::string ErrorText(int error);

// "cfgtool: " + message + "\n" on stderr, written under the terminal's locale.
void Say(const std::string& message);
// "cfgtool: " + file + ": " + message.
void SayAbout(const std::string& file, const std::string& message);

// Flushes stdout, keeping the reason of the first flush that failed for
// FinishOutput.
void FlushOutput();
// Flushes stdout at the end and returns `status`, or a failure when some of
// the output did not get out (a full disk, a closed descriptor): what was
// asked for has not reached its reader.
int FinishOutput(int status);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_TERMINAL_H
