// The subtree builder: turns the events of one XML parse into a tree of
// nodes, keeping only the element that a root path selects.
#ifndef NODUS_CONFIG_SAXBUILD_H
#define NODUS_CONFIG_SAXBUILD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "config/cfgobj.h"

namespace nodus {

// 0 when `rootPath` may be used, -1 when not: null, not starting with "/"
// (unless empty), or holding "//". "" and "/" select the document element;
// "/a/b" the first "b" below a document element "a".
int32_t ValidateRootPath(const char* rootPath);

// The state of one build. Events come in document order from the thread
// that runs the parse; the builder never stops a parse, it ignores whatever
// follows the end of its search. When a node or a copy cannot be made the
// build ends without a tree.
class SaxBuildContext {
 public:
  // A context for a path that passed ValidateRootPath; null when `rootPath`
  // is null or memory is short.
  static SaxBuildContext* Make(const char* rootPath);
  // Frees the context and any tree that was not taken.
  static void Destroy(SaxBuildContext* context);

  void StartDocument();
  void EndDocument();
  // `attributes` in document order; `count` may be 0.
  void StartElement(const char* name, const SaxAttribute* attributes, std::size_t count,
                    std::size_t nameLength = kUnmeasured);
  // The same with the reader's own attribute list, when every name and
  // value in it is its own narrow form: it goes to the nodes as it is.
  void StartElement(const char* name, const sax::Utf8Attribute* attributes, std::size_t count,
                    std::size_t nameLength);
  void EndElement();
  // `length` bytes of character data at `text`.
  void Characters(const char* text, std::size_t length);

  // The target element has been read to its end.
  bool Found() const { return found_; }
  // The root when found (the caller owns it; its count is 0), else null.
  CfgObj* TakeRoot();
  // Destroys whatever was built and ends the build (a failed parse).
  void DiscardTree();

  // Segment k of the root path: what lies between its k-th "/" and the next
  // "/" or the end, whole. Empty for k = 0 and past the last "/".
  std::string_view GetSegment(int32_t k) const;

  // The build ended because memory was short.
  bool failed() const { return failed_; }

 private:
  // The text of one open element of the target. Its first chunk goes to the
  // node at once, copied once (most elements have one run of text); a second
  // chunk (mixed content) starts gathering the whole text here, set on the
  // node once when the element ends, so that many chunks cost time linear in
  // the text.
  struct PendingText {
    char* bytes;
    std::size_t length;  // of the element's text so far, wherever it is
    std::size_t capacity;
    bool onNode;  // the text so far is the node's own, none of it in `bytes`
  };

  // The attribute names of the last element of one name, found by the
  // load's copy of that name, for the next element that bears it.
  struct RecentAttrNames {
    const char* element;
    CfgObj::LoadedAttrNames names;
  };
  static constexpr unsigned kRecentSlotBits = 6;
  // Elements with attributes before any finds the names of an earlier one.
  static constexpr std::size_t kElementsBeforeRecentNames = 32;

  // Defined apart, so that making a context does not clear every member
  // first: those without an initializer are set when a parse starts.
  SaxBuildContext();
  ~SaxBuildContext() = default;

  // Both StartElement, over either kind of attribute list.
  template <class Attribute>
  void StartElementWith(const char* name, const Attribute* attributes, std::size_t count,
                        std::size_t nameLength);
  // Each returns false after ending the build without a tree.
  template <class Attribute>
  bool MakeRoot(const char* name, std::size_t nameLength, const Attribute* attributes,
                std::size_t count);
  template <class Attribute>
  bool MakeChild(const char* name, std::size_t nameLength, const Attribute* attributes,
                 std::size_t count);
  template <class Attribute>
  bool SetAttributes(const Attribute* attributes, std::size_t count);
  // The slot of the last attribute names of elements named `element` (the
  // load's copy), or null while the document is small.
  CfgObj::LoadedAttrNames* RecentNamesFor(const char* element);
  bool OpenText();
  bool CloseText();
  bool AppendText(const char* text, std::size_t length);
  void FailBuild();
  void FreePendingTexts();

  // Where the nodes of the tree are made; the context holds it for its life.
  CfgTreeStore* store_ = nullptr;
  CfgObj* root_ = nullptr;
  CfgObj* cursor_ = nullptr;
  // The cursor's last child, which a child made next follows; null while
  // the cursor has none. Loaded nodes keep no pointer to their last child.
  CfgObj* lastChild_ = nullptr;
  bool rootCreated_ = false;
  // The root path: in rootPathRoom_ when it fits, else a copy of its own.
  char* rootPath_ = nullptr;
  char rootPathRoom_[64];
  int32_t depth_ = 0;
  int32_t level_ = 0;
  int32_t slashCount_ = 0;
  bool inTarget_ = false;
  bool done_ = false;
  bool found_ = false;
  bool failed_ = false;
  // One entry per open element of the target, the root's first; entries
  // keep their blocks for the next element at the same depth. The first
  // few are the context's own, so that a shallow document's load asks the
  // heap for none.
  static constexpr std::size_t kOpenTextsInPlace = 8;
  PendingText* texts_ = nullptr;
  std::size_t textsCapacity_ = 0;
  std::size_t openTexts_ = 0;
  PendingText textsInPlace_[kOpenTextsInPlace];
  // A few element names' recent attribute names, one slot per name by its
  // address; names that meet in a slot take turns. Emptied when the parse
  // reaches its first use of them.
  RecentAttrNames recent_[std::size_t{1} << kRecentSlotBits];
  std::size_t attributedElements_ = 0;
};

}  // namespace nodus

#endif  // NODUS_CONFIG_SAXBUILD_H
