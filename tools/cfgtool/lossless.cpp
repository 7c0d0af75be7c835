// What an edit would lose. The file's text is decoded to UTF-8 as the
// module decodes it and read once, front to back; every search is bounded
// by the piece it is in, so the whole check is linear in the file's size.
#include "lossless.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "nodus/cfg.hpp"
#include "terminal.h"

namespace cfgtool {
namespace {

// How many places of one kind a message names; the rest are counted.
constexpr std::size_t kPlacesShown = 5;

// iconv_open returns this same value when it fails, so one comparison covers both "none needed"
// and "could not be opened".
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// compare() clamps to the bytes left, so a text shorter than `what` gives false; `at` itself must
// not lie past the end.
bool StartsWith(std::string_view text, std::size_t at, std::string_view what) {
  return text.compare(at, what.size(), what) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "=" is among the ends so that in a="1" the attribute's name stops before its value.
bool IsNameEnd(char c) { return IsBlank(c) || c == '/' || c == '>' || c == '='; }

// The encoding the file's bytes are in: a byte-order mark, the shape of "<?"
// in UTF-16, else the declaration's encoding, else UTF-8 (iconv names).
std::string EncodingOf(const std::string& bytes) {
  if (StartsWith(bytes, 0, "\xEF\xBB\xBF")) return "UTF-8";
  // The plain name leaves the byte order to iconv, which takes it from the mark; the two cases
  // below have no mark and must name the order.
  if (StartsWith(bytes, 0, "\xFF\xFE") || StartsWith(bytes, 0, "\xFE\xFF")) return "UTF-16";
  // The explicit length is needed because the literal holds NUL bytes, at which a conversion from
  // a plain C string would stop.
  if (StartsWith(bytes, 0, std::string_view("<\0?\0", 4))) return "UTF-16LE";
  if (StartsWith(bytes, 0, std::string_view("\0<\0?", 4))) return "UTF-16BE";
  if (!StartsWith(bytes, 0, "<?xml")) return "UTF-8";
  std::string_view declaration(bytes);
  // Cut at "?>" so that an "encoding" further down in the document is not taken for the
  // declaration's; without "?>" the whole text stays.
  declaration = declaration.substr(0, declaration.find("?>"));
  std::size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return "UTF-8";
  at = declaration.find_first_of("\"'", at);
  if (at == std::string_view::npos) return "UTF-8";
  // The value ends at the same kind of quote that opened it.
  std::size_t close = declaration.find(declaration[at], at + 1);
  if (close == std::string_view::npos) return "UTF-8";
  return std::string(declaration.substr(at + 1, close - at - 1));
}

bool IsUtf8Name(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name == "UTF-8" || name == "UTF8";
}

// A stray continuation byte (0x80 to 0xBF) counts as one byte, so a caller that skips by this
// length still moves on.
std::size_t Utf8Length(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Takes one whole UTF-8 character, never an empty view. The mask keeps the lead byte's payload:
// 0x1F, 0x0F or 0x07 for two, three or four bytes. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
unsigned long CodePoint(std::string_view c) {
  auto lead = static_cast<unsigned char>(c[0]);
  if (c.size() == 1) return lead;
  unsigned long code = lead & (0x3F >> (c.size() - 1));
  for (std::size_t i = 1; i < c.size(); ++i) code = code << 6 | (c[i] & 0x3F);
  return code;
}

// The inverse of CodePoint, for codes up to 0x10FFFF, which the caller checks. 0x20AC takes the
// three-byte branch: E0|2, 80|2, 80|2C, so E2 82 AC.
std::string Utf8Of(unsigned long code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// Line numbers of positions, counted incrementally from the last one asked.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // Going back is needed as well as forward: a run is first searched for lacking characters, then
  // for references, and then asked for the line of its start. Only the stretch between the two
  // positions is counted.
  long At(std::size_t pos) {
    if (pos >= at_) {
      line_ += std::count(text_.begin() + at_, text_.begin() + pos, '\n');
    } else {
      line_ -= std::count(text_.begin() + pos, text_.begin() + at_, '\n');
    }
    at_ = pos;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  long line_ = 1;
};

// Places of one kind: the first few named, all counted.
class Places {
 public:
  // The count goes on after the list is full, so Describe can tell how many were left out.
  void Add(std::string place) {
    if (count_++ < kPlacesShown) shown_.push_back(std::move(place));
  }
  bool empty() const { return count_ == 0; }
  std::string Describe() const {
    std::vector<std::string> items = shown_;
    if (count_ > shown_.size()) items.push_back(std::to_string(count_ - shown_.size()) + " more");
    return JoinedList(items);
  }
  // "line 3" or "lines 3, 7 and 9".
  std::string DescribeLines() const { return (count_ == 1 ? "line " : "lines ") + Describe(); }

 private:
  std::vector<std::string> shown_;
  std::size_t count_ = 0;
};

// Whether the characters of UTF-8 text have a form in the tree's code page,
// through one converter for the whole file.
class CodePage {
 public:
  // UTF-8 has a form for every character, so no converter is opened for it. checks_ keeps that
  // case apart from a failed iconv_open, which leaves cd_ at the same value.
  explicit CodePage(const std::string& codeset)
      : cd_(IsUtf8Name(codeset) ? kNoConverter : iconv_open(codeset.c_str(), "UTF-8")),
        checks_(!IsUtf8Name(codeset)) {}
  ~CodePage() {
    if (cd_ != kNoConverter) iconv_close(cd_);
  }
  // A copy would close the same converter a second time.
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  // False when the code page is one iconv does not know.
  bool known() const { return !checks_ || cd_ != kNoConverter; }

  // Calls `lacking(offset, length)` for each character of `piece` without a
  // form in the code page.
  template <class Lacking>
  void Check(std::string_view piece, Lacking lacking) {
    // Nothing is reported here for an unknown code page either; Run asks known() and says so once.
    if (cd_ == kNoConverter) return;
    // A shortcut: pure ASCII is taken to have a form in the code page and never reaches iconv.
    if (std::none_of(piece.begin(), piece.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return;
    }
    char* in = const_cast<char*>(piece.data());
    std::size_t left = piece.size();
    char out[4096];
    while (left > 0) {
      char* to = out;
      std::size_t room = sizeof out;
      // Success means the whole piece was consumed. The converted bytes are scratch and are
      // overwritten on each round.
      if (iconv(cd_, &in, &left, &to, &room) != static_cast<std::size_t>(-1)) break;
      // Only the output buffer was full; iconv has already moved `in` and `left` past what it
      // converted, so the loop resumes from there.
      if (errno == E2BIG) continue;
      // On other errors `in` stands at the character that failed. It is reported and stepped over;
      // the bound by `left` keeps a character cut off at the end within the piece.
      std::size_t length = std::min(Utf8Length(static_cast<unsigned char>(*in)), left);
      lacking(static_cast<std::size_t>(in - piece.data()), length);
      in += length;
      left -= length;
    }
    // Puts the converter back in its initial state, since the next piece is unrelated to this one
    // and may follow an error.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  iconv_t cd_;
  bool checks_;
};

// An open element: whether it has child elements, and the line of its first
// text that is not white space and of its first white space.
struct Frame {
  bool child = false;
  // 0 means none seen, which works because Lines counts from 1.
  long textLine = 0;
  long blankLine = 0;
};

// One pass over the decoded text. Run cuts it at each "<", handing what lies between to Text and
// the construct to Markup. Both work on the stack of open elements, and Close judges an element
// once its end tag shows everything it held. The text is only viewed, so it must outlive the scan.
class Scan {
 public:
  Scan(std::string_view text, const std::string& codeset)
      : text_(text), lines_(text), codePage_(codeset), codeset_(codeset) {}

  std::vector<std::string> Run() {
    std::size_t n = text_.size();
    bool first = true;  // the XML declaration may only come first
    for (std::size_t at = 0; at < n;) {
      std::size_t open = text_.find('<', at);
      std::size_t runEnd = open == std::string_view::npos ? n : open;
      if (runEnd > at) Text(at, runEnd, true);
      if (open == std::string_view::npos) break;
      // Markup returns a position beyond `open` even for an unterminated construct, so the loop
      // always ends.
      at = Markup(open, first);
      first = false;
    }
    std::vector<std::string> found;
    for (const char* kind : kKinds) {
      if (std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end()) found.push_back(kind);
    }
    if (!mixed_.empty()) {
      found.push_back("text beside child elements (mixed content) on " + mixed_.DescribeLines());
    }
    if (!blank_.empty()) {
      found.push_back("white space as the only text of an element on " + blank_.DescribeLines());
    }
    // Without a converter no character was checked, and an empty result would wrongly read as
    // "nothing lost".
    if (!codePage_.known()) found.push_back("text that cannot be checked against " + codeset_);
    if (!lacking_.empty())
      found.push_back("characters " + codeset_ + " lacks: " + lacking_.Describe());
    return found;
  }

 private:
  static constexpr const char* kKinds[] = {"a DOCTYPE", "comments", "processing instructions",
                                           "namespace prefixes", "namespace declarations"};

  void Note(const char* kind) {
    if (std::find(kinds_.begin(), kinds_.end(), kind) == kinds_.end()) kinds_.push_back(kind);
  }

  // `pos` is an offset in the whole text, not in a piece, because the line is counted from it.
  void Lacking(std::size_t pos, std::string_view character) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04lX", CodePoint(character));
    lacking_.Add(std::string(code) + " (" + ForTerminal(character, "UTF-8") + ") on line " +
                 std::to_string(lines_.At(pos)));
  }

  // The characters of [begin, end), and those its character references
  // stand for, against the code page.
  void Characters(std::size_t begin, std::size_t end) {
    std::string_view piece = text_.substr(begin, end - begin);
    codePage_.Check(piece, [&](std::size_t offset, std::size_t length) {
      Lacking(begin + offset, piece.substr(offset, length));
    });
    // References are pure ASCII in the file, so the check above cannot see the characters they
    // stand for.
    for (std::size_t at = piece.find("&#"); at != std::string_view::npos;
         at = piece.find("&#", at + 2)) {
      std::size_t digits = at + 2;
      bool hex = digits < piece.size() && piece[digits] == 'x';
      if (hex) ++digits;
      unsigned long code = 0;
      std::size_t p = digits;
      // Eight digits at most keep `code` within 32 bits. A longer reference stops on a digit
      // instead of ";" and is skipped below. For "&#x20AC;" the code grows 2, 0x20, 0x20A, 0x20AC.
      for (; p < piece.size() && p - digits < 8 &&
             std::isxdigit(static_cast<unsigned char>(piece[p]));
           ++p) {
        char c = piece[p];
        if (!hex && !std::isdigit(static_cast<unsigned char>(c))) break;
        int digit =
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
      }
      if (p == digits || p >= piece.size() || piece[p] != ';' || code < 0x80 || code > 0x10FFFF) {
        continue;
      }
      std::string character = Utf8Of(code);
      bool has = true;
      codePage_.Check(character, [&](std::size_t, std::size_t) { has = false; });
      // Reported at the "&", since the decoded character has no position of its own.
      if (!has) Lacking(begin + at, character);
    }
  }

  // Character data (or a CDATA section's content) at [begin, end).
  void Text(std::size_t begin, std::size_t end, bool references) {
    if (open_.empty()) return;  // white space around the document element
    // In a CDATA section "&#" is literal text, so only the characters themselves are checked
    // there.
    if (references) {
      Characters(begin, end);
    } else {
      std::string_view piece = text_.substr(begin, end - begin);
      codePage_.Check(piece, [&](std::size_t offset, std::size_t length) {
        Lacking(begin + offset, piece.substr(offset, length));
      });
    }
    bool blank = std::all_of(text_.begin() + begin, text_.begin() + end, IsBlank);
    Frame& frame = open_.back();
    long& line = blank ? frame.blankLine : frame.textLine;
    // Only the first run of each sort sets its line; later runs leave it.
    if (!line) line = lines_.At(begin);
  }

  // An end tag with nothing open is ignored. White space beside child elements is mere indentation
  // and is not reported: <a> <b/></a> passes, <a> </a> is listed as blank, and <a>x<b/></a> as
  // mixed.
  void Close() {
    if (open_.empty()) return;
    Frame frame = open_.back();
    open_.pop_back();
    if (frame.child && frame.textLine) {
      mixed_.Add(std::to_string(frame.textLine));
    } else if (!frame.child && !frame.textLine && frame.blankLine) {
      blank_.Add(std::to_string(frame.blankLine));
    }
  }

  // The construct at `at` (a '<'); returns the position after it.
  std::size_t Markup(std::size_t at, bool first) {
    std::size_t n = text_.size();
    auto past = [&](std::size_t found, std::size_t length) {
      return found == std::string_view::npos ? n : found + length;
    };
    if (StartsWith(text_, at, "<!--")) {
      Note("comments");
      // The search starts after the opening dashes, so "<!-->" does not count as its own end.
      return past(text_.find("-->", at + 4), 3);
    }
    if (StartsWith(text_, at, "<![CDATA[")) {
      std::size_t end = text_.find("]]>", at + 9);
      Text(at + 9, end == std::string_view::npos ? n : end, false);
      return past(end, 3);
    }
    if (StartsWith(text_, at, "<!DOCTYPE")) {
      Note("a DOCTYPE");
      // Past the internal subset, whose declarations hold '<' and '>'.
      std::size_t open = text_.find_first_of("[>", at);
      // In <!DOCTYPE a [<!ENTITY b "c">]> the "[" comes before any ">", so the search goes to "]"
      // first and then to the ">" that closes the DOCTYPE.
      if (open != std::string_view::npos && text_[open] == '[') {
        open = text_.find(']', open);
        if (open != std::string_view::npos) open = text_.find('>', open);
      }
      return past(open, 1);
    }
    if (StartsWith(text_, at, "<?")) {
      // The blank after "<?xml" matters: "<?xml-stylesheet" begins the same way but is a
      // processing instruction.
      bool declaration =
          first && StartsWith(text_, at, "<?xml") && at + 5 < n && IsBlank(text_[at + 5]);
      if (!declaration) Note("processing instructions");
      return past(text_.find("?>", at + 2), 2);
    }
    // A tag: its name and its attribute names, values skipped.
    std::size_t p = at + 1;
    bool end = p < n && text_[p] == '/';
    if (end) ++p;
    std::size_t nameStart = p;
    while (p < n && !IsNameEnd(text_[p])) ++p;
    if (std::memchr(text_.data() + nameStart, ':', p - nameStart)) Note("namespace prefixes");
    while (p < n && text_[p] != '>') {
      char c = text_[p];
      if (c == '"' || c == '\'') {
        // A quoted value is jumped over whole, so a ">" or ":" inside it neither ends the tag nor
        // counts as a prefix.
        std::size_t close = text_.find(c, p + 1);
        p = close == std::string_view::npos ? n : close + 1;
        continue;
      }
      if (!IsNameEnd(c)) {
        std::size_t start = p;
        while (p < n && !IsNameEnd(text_[p])) ++p;
        std::string_view attr = text_.substr(start, p - start);
        if (attr.find(':') != std::string_view::npos) Note("namespace prefixes");
        if (attr == "xmlns") Note("namespace declarations");
        continue;
      }
      ++p;
    }
    // The whole tag is checked at once, names as well as attribute values and the references in
    // them.
    Characters(at, p);
    if (end) {
      Close();
    } else {
      if (!open_.empty()) open_.back().child = true;
      // The "/" must stand right before the ">"; one inside a quoted last value is followed by its
      // quote. An empty element counts as its parent's child but gets no frame, as no end tag will
      // close it.
      bool empty = p > at && text_[p - 1] == '/';
      if (!empty) open_.emplace_back();
    }
    return past(p, 1);
  }

  std::string_view text_;
  Lines lines_;
  CodePage codePage_;
  std::string codeset_;
  std::vector<const char*> kinds_;
  std::vector<Frame> open_;
  Places mixed_, blank_, lacking_;
};

std::string Of(const char* text) { return text ? text : ""; }

// Null names and values become "", so callers can compare without null checks. The pairs only
// point at the node's strings and must not outlive them. An empty `skip` leaves nothing out.
std::vector<std::pair<const char*, const char*>> AttrsOf(RCfgObj* node, const std::string& skip) {
  std::vector<std::pair<const char*, const char*>> attrs;
  for (nodus::Attribute a : nodus::Attributes(node)) {
    if (!skip.empty() && skip == Of(a.name)) continue;
    attrs.emplace_back(a.name ? a.name : "", a.value ? a.value : "");
  }
  return attrs;
}

bool IsAscii(const char* text) {
  for (; *text; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  }
  return true;
}

// Strings of two trees compared by their characters: the trees' code pages
// may differ (a save declares its own).
class SameText {
 public:
  // `x` is the code page of the first operand and `y` of the second. Both are kept by reference
  // and must outlive this object.
  SameText(const std::string& x, const std::string& y) : x_(x), y_(y) {}
  bool operator()(const char* a, const char* b) const {
    // Equal bytes mean equal characters only within one code page or in ASCII; otherwise both
    // sides are converted and compared as UTF-8. A string that cannot be converted counts as
    // different.
    if (std::strcmp(a, b) == 0 && (x_ == y_ || IsAscii(a))) return true;
    if (x_ == y_) return false;
    std::optional<std::string> ua = nodus::ConvertText(a, x_.c_str(), "UTF-8");
    std::optional<std::string> ub = nodus::ConvertText(b, y_.c_str(), "UTF-8");
    return ua && ub && *ua == *ub;
  }

 private:
  const std::string& x_;
  const std::string& y_;
};

std::vector<RCfgObj*> ChildrenOf(RCfgObj* node) {
  std::vector<RCfgObj*> children;
  for (RCfgObj* child : nodus::Children(node)) children.push_back(child);
  return children;
}

// The first place where `y` differs from `x`, as "PATH (its WHAT)"; with
// `spot`, x's edited node may differ from y's as the spot says.
std::string FirstDifference(RCfgObj* x, RCfgObj* y, const EditSpot* spot,
                            const std::string& codeset, const std::string& yCodeset) {
  SameText same(codeset, yCodeset);
  struct Pair {
    RCfgObj* x;
    RCfgObj* y;
    std::string path;
  };
  // An explicit stack instead of recursion, so a deeply nested tree cannot exhaust the call stack.
  std::vector<Pair> pending{{x, y, Of(x->GetName())}};
  while (!pending.empty()) {
    Pair at = std::move(pending.back());
    pending.pop_back();
    bool edited = spot && at.x == spot->edited;
    auto differs = [&](const char* what) {
      return "at " + ForTerminal(at.path, codeset) + " (its " + what + ")";
    };
    if (!same(Of(at.x->GetName()).c_str(), Of(at.y->GetName()).c_str())) return differs("name");
    // The edited attribute is left out on both sides, so setting, adding or removing it all pass,
    // while the node's other attributes must still match in order.
    std::string skip = edited ? spot->attr : "";
    auto xa = AttrsOf(at.x, skip);
    auto ya = AttrsOf(at.y, skip);
    if (xa.size() != ya.size()) return differs("attributes");
    for (std::size_t i = 0; i < xa.size(); ++i) {
      if (!same(xa[i].first, ya[i].first) || !same(xa[i].second, ya[i].second)) {
        return differs("attributes");
      }
    }
    if (!(edited && spot->text)) {
      const char* tx = at.x->GetText();
      const char* ty = at.y->GetText();
      // A missing text and an empty one count as different.
      if (!tx != !ty || (tx && !same(tx, ty))) return differs("text");
    }
    std::vector<RCfgObj*> xs = ChildrenOf(at.x);
    std::vector<RCfgObj*> ys = ChildrenOf(at.y);
    // For a removal the spot names the removed node itself, so it is taken out of whichever child
    // list of `x` holds it.
    if (spot && spot->removed) {
      xs.erase(std::remove(xs.begin(), xs.end(), spot->edited), xs.end());
    }
    // An added child is expected last under the edited node; it is dropped from y's list so that
    // the rest pair up by position.
    if (edited && spot->added) {
      if (ys.empty()) return differs("children");
      ys.pop_back();
    }
    if (xs.size() != ys.size()) return differs("children");
    // Pushed last to first, so that they are popped in document order and the difference returned
    // is the first one.
    for (std::size_t i = xs.size(); i-- > 0;) {
      pending.push_back({xs[i], ys[i], at.path + "/" + Of(xs[i]->GetName())});
    }
  }
  return "";
}

}  // namespace

// One item stands alone, two are joined by " and ", and more read "3, 7 and 9".
std::string JoinedList(const std::vector<std::string>& items) {
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  }
  return list;
}

// An empty result means nothing was found that a save would drop. `text` views either `bytes` or
// `decoded`, and both live until the scan is done.
std::vector<std::string> WhatSavingDrops(const std::string& bytes, const std::string& codeset) {
  std::string encoding = EncodingOf(bytes);
  std::string decoded;
  std::string_view text(bytes);
  if (!IsUtf8Name(encoding)) {
    std::optional<std::string> utf8 = nodus::ConvertText(bytes, encoding.c_str(), "UTF-8");
    // Undecodable text cannot be scanned, so this is returned as a finding rather than an empty
    // list.
    if (!utf8) return {"text that cannot be checked as " + encoding};
    decoded = std::move(*utf8);
    text = decoded;
  }
  if (StartsWith(text, 0, "\xEF\xBB\xBF")) text.remove_prefix(3);
  return Scan(text, codeset).Run();
}

// Two comparisons: the edited tree must read back exactly, and the tree before the edit may differ
// from the reloaded one only at the spot. The second catches an edit that itself changed something
// else, which the first would accept. It is left out when `before` is null. An empty result means
// both held.
std::string WhatReloadChanges(RCfgObj* before, RCfgObj* after, RCfgObj* reloaded,
                              const EditSpot& spot, const std::string& codeset,
                              const std::string& reloadedCodeset) {
  if (!reloaded) return "a save that does not load back";
  std::string changed = FirstDifference(after, reloaded, nullptr, codeset, reloadedCodeset);
  if (!changed.empty()) return "what a save would read back otherwise, first " + changed;
  changed = before ? FirstDifference(before, reloaded, &spot, codeset, reloadedCodeset) : "";
  if (!changed.empty()) return "changes beside the edit, first " + changed;
  return "";
}

}  // namespace cfgtool
