// The reader's two paths side by side: its own scanner, and the XML
// library's alone. For every input, handlers of both kinds must see the
// same events, errors and statuses, and a load the same tree and markers.
#ifndef NODUS_TESTS_SUPPORT_DIFFERENTIAL_H
#define NODUS_TESTS_SUPPORT_DIFFERENTIAL_H

#include <cstddef>
#include <string>

namespace nodus::test {

// Everything one parse of `doc` shows: the events and errors a UTF-16
// handler records, with the locator's position at each, those a UTF-8
// handler records, the parse statuses, then
// the tree a load of it gives under `rootPath` with what the load printed.
// `libraryOnly` forces the XML library's path. With `pieceBytes`, the
// parses read the document in pieces of that many bytes, and the scanner
// takes it in parts of as many.
std::string Transcript(const std::string& doc, const std::string& rootPath, bool libraryOnly,
                       std::size_t pieceBytes = 0);

// Where the two paths' transcripts of `doc` first differ, shown with both;
// empty when they are the same.
std::string PathDifference(const std::string& doc, const std::string& rootPath = "",
                           std::size_t pieceBytes = 0);

// How many documents the reader's scanner has delivered in this process.
unsigned long ScannedDocuments();

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_DIFFERENTIAL_H
