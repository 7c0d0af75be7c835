// XML white space, the one definition for the reader, the handlers, the
// builder and the nodes: the space, TAB, LF and CR, nothing else.
#ifndef NODUS_PLATFORM_SAX_XMLSPACE_H
#define NODUS_PLATFORM_SAX_XMLSPACE_H

namespace nodus::sax {

// For a byte (of UTF-8 or of a narrow code page) or a UTF-16 unit.
template <class Unit>
constexpr bool IsXmlSpace(Unit u) {
  return u == ' ' || u == '\t' || u == '\n' || u == '\r';
}

// Whether the `length` units at `units` are all white space (true for none).
template <class Unit, class Length>
bool IsXmlSpaceRun(const Unit* units, Length length) {
  for (Length i = 0; i < length; ++i) {
    if (!IsXmlSpace(units[i])) return false;
  }
  return true;
}

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_XMLSPACE_H
