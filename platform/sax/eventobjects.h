// The objects the reader hands its handlers with the events: the locator,
// which says where the parse is, and the attributes of the current start tag.
// Both live inside the reader and share its reference count.
#ifndef NODUS_PLATFORM_SAX_EVENTOBJECTS_H
#define NODUS_PLATFORM_SAX_EVENTOBJECTS_H

#include <cstdint>

#include "platform/com/refcounted.h"
#include "platform/sax/sax.h"

namespace nodus::sax {

// What the locator reports: the reader's position, as the reader knows it.
class DocumentPosition {
 public:
  virtual int Line() const = 0;
  virtual int Column() const = 0;
  // NUL-terminated, or null when unknown.
  virtual const char16_t* SystemId() const = 0;

 protected:
  ~DocumentPosition() = default;
};

class Locator final : public com::SharedCount<com::Identity<ISAXLocator, IID_ISAXLocator>> {
 public:
  // `owner` holds the count; `position` answers the questions.
  Locator(IUnknown& owner, const DocumentPosition& position)
      : SharedCount(owner), position_(position) {}
  HRESULT getColumnNumber(int* column) override;
  HRESULT getLineNumber(int* line) override;
  HRESULT getPublicId(const char16_t** publicId) override;
  HRESULT getSystemId(const char16_t** systemId) override;

 private:
  const DocumentPosition& position_;
};

// One attribute of the current start tag, pointing into the reader's
// conversion buffers.
struct AttributeView {
  const char16_t* uri;
  int uriLength;
  const char16_t* localName;
  int localNameLength;
  const char16_t* qName;
  int qNameLength;
  const char16_t* value;
  int valueLength;
};

class Attributes final
    : public com::SharedCount<com::Identity<ISAXAttributes, IID_ISAXAttributes>> {
 public:
  // `owner` holds the count.
  explicit Attributes(IUnknown& owner) : SharedCount(owner) {}
  ~Attributes();
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  HRESULT getLength(int* length) override;
  HRESULT getURI(int index, const char16_t** uri, int* uriLength) override;
  HRESULT getLocalName(int index, const char16_t** localName, int* localNameLength) override;
  HRESULT getQName(int index, const char16_t** qName, int* qNameLength) override;
  HRESULT getIndexFromName(const char16_t* uri, int uriLength, const char16_t* localName,
                           int localNameLength, int* index) override;
  HRESULT getIndexFromQName(const char16_t* qName, int qNameLength, int* index) override;
  HRESULT getType(int index, const char16_t** type, int* typeLength) override;
  HRESULT getValue(int index, const char16_t** value, int* valueLength) override;
  HRESULT getValueFromName(const char16_t* uri, int uriLength, const char16_t* localName,
                           int localNameLength, const char16_t** value, int* valueLength) override;
  HRESULT getValueFromQName(const char16_t* qName, int qNameLength, const char16_t** value,
                            int* valueLength) override;

  // Room for `count` views; false when memory is short.
  bool Reserve(int count);
  AttributeView* views() { return views_; }
  // The views that the handler sees: the first `count`, 0 between events.
  void SetCount(int count) { count_ = count; }

 private:
  const AttributeView* At(int index) const {
    return index >= 0 && index < count_ ? &views_[index] : nullptr;
  }
  // One text of the attribute at `index` and its length, as the getters
  // hand them out.
  HRESULT Field(int index, const char16_t* AttributeView::*text, int AttributeView::*length,
                const char16_t** textOut, int* lengthOut) const;

  AttributeView* views_ = nullptr;
  int capacity_ = 0;
  int count_ = 0;
};

}  // namespace nodus::sax

#endif  // NODUS_PLATFORM_SAX_EVENTOBJECTS_H
