// What the module prints on stdout during a load (its parse-error reports
// and its declaration, DTD and processing-instruction markers), held back so
// that cfgtool's stdout carries only what a command asked for.
#ifndef NODUS_CFGTOOL_CAPTURE_H
#define NODUS_CFGTOOL_CAPTURE_H

#include <string>
#include <vector>

namespace cfgtool {

// Redirects stdout (the descriptor, which the module writes through stdio)
// into an anonymous memory file until Finish.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  // Restores stdout and returns what was printed meanwhile.
  std::string Finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// One parse error of the module's report: line and column 1-based, the
// reader's message without its line end, still in the module's code page.
struct ParseError {
  long line = 0;
  long column = 0;
  std::string message;
};

// The module's printing split into its error reports and everything else
// (the markers), each kept in order.
struct ModuleOutput {
  std::vector<ParseError> errors;
  std::string markers;
};

// Reads the reports by their fixed layout: a line ending in ": <number>",
// one ending in the message, and one with ": <column><unit> <line><unit>";
// only the ASCII parts of the layout are relied on, so the labels may be in
// any code page.
ModuleOutput SplitModuleOutput(const std::string& printed);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_CAPTURE_H
