// Reference counting and identity written once, for the objects that count
// their own references or share another's. Each is a base between an
// interface and the class that implements it: it overrides the interface's
// first three operations and adds no slot, so the table stays the
// interface's own, and no virtual destructor.
#ifndef NODUS_PLATFORM_COM_REFCOUNTED_H
#define NODUS_PLATFORM_COM_REFCOUNTED_H

#include <utility>

#include "platform/com/com.h"
#include "platform/crt/alloc.h"
#include "platform/crt/kept.h"

namespace nodus::com {

// AddRef and Release over a count that starts at 0 when the object is made:
// AddRef returns the new count; Release returns it too, except that the
// last Release destroys the object (a `Derived` in a block from
// crt::Allocate, or from `Block::Take` when a class names crt::KeptBlock)
// and returns 0. `Interface` is any table that begins with QueryInterface,
// AddRef and Release, whatever type it counts in (uint32_t for these
// interfaces, int32_t for the configuration service's). A class whose
// destructor is private makes this base its friend.
template <class Derived, class Interface, class Block = crt::HeapBlock>
class RefCounted : public Interface {
 public:
  using Count = decltype(std::declval<Interface&>().AddRef());

  Count AddRef() override { return ++refCount_; }
  Count Release() override {
    if (--refCount_ != 0) return refCount_;
    Derived* self = static_cast<Derived*>(this);
    self->~Derived();
    Block::Give(self);
    return 0;
  }

 protected:
  RefCounted() = default;
  ~RefCounted() = default;

 private:
  Count refCount_ = 0;
};

// AddRef and Release of an object that lives inside another and shares its
// count: both are the owner's.
template <class Interface>
class SharedCount : public Interface {
 public:
  uint32_t AddRef() override { return owner_.AddRef(); }
  uint32_t Release() override { return owner_.Release(); }

 protected:
  explicit SharedCount(IUnknown& owner) : owner_(owner) {}
  ~SharedCount() = default;

 private:
  IUnknown& owner_;
};

// QueryInterface by the common rule: IUnknown and the interfaces `Ids` give
// the object itself, with a reference added through its own AddRef, and
// S_OK; any other id gives null and E_NOINTERFACE, a null `out` E_POINTER.
// (The ids are inline constants, the same object in every file.)
template <class Interface, const IID&... Ids>
class Identity : public Interface {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && ((iid != Ids) && ...)) return E_NOINTERFACE;
    *out = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }

 protected:
  ~Identity() = default;
};

}  // namespace nodus::com

#endif  // NODUS_PLATFORM_COM_REFCOUNTED_H
