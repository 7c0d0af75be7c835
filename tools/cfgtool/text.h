// Text as the user's terminal wants it: the module's narrow strings are in
// the code page its loads selected (GBK for most XML documents), the
// terminal's are usually UTF-8.
#ifndef NODUS_CFGTOOL_TEXT_H
#define NODUS_CFGTOOL_TEXT_H

#include <string>

namespace cfgtool {

// The user's own encoding, read from the environment's locale before any
// load changes the process locale; plain "C" counts as UTF-8, which is what
// terminals use nowadays.
void ReadTerminalEncoding();
const std::string& TerminalEncoding();

// Converts `text` from `from` to the terminal's encoding; bytes that do not
// convert are shown as "?". An empty `from` means the text is already in the
// terminal's encoding.
std::string ForTerminal(const std::string& text, const std::string& from);

// The code page the module's strings are in after an XML load: the process
// locale's when it is GBK, else GBK all the same when the text is not valid
// in the terminal's encoding (the module writes GBK even where the system
// lacks a GBK locale).
std::string NarrowEncodingOf(const std::string& sample);

// What the module prints on stdout (parse errors, markers) is in its narrow
// code page; this holds it back and prints it converted.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  // Restores stdout and prints what was captured, converted.
  void Flush();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// Runs `work` with the module's output captured and shown converted.
template <class Work>
auto WithModuleOutput(Work work) -> decltype(work()) {
  OutputCapture capture;
  auto result = work();
  capture.Flush();
  return result;
}

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_TEXT_H
