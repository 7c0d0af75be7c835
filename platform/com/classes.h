// The table of classes that CoCreateInstance can make in this process.
#ifndef NODUS_PLATFORM_COM_CLASSES_H
#define NODUS_PLATFORM_COM_CLASSES_H

#include "platform/com/com.h"

namespace nodus::com {

// Makes a new object with no references and asks it for `iid`, as
// QueryInterface would; the object is destroyed again when that fails.
using ClassFactory = HRESULT (*)(const IID& iid, void** out);

// The factory of an in-process class, or null when the class is unknown.
ClassFactory FindClassFactory(const CLSID& clsid);

}  // namespace nodus::com

#endif  // NODUS_PLATFORM_COM_CLASSES_H
