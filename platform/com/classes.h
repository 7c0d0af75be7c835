// The table of classes that CoCreateInstance can make in this process. Each
// class registers itself from the file that implements it, as the module
// loads, so this runtime names none of them.
#ifndef NODUS_PLATFORM_COM_CLASSES_H
#define NODUS_PLATFORM_COM_CLASSES_H

#include "platform/com/com.h"

namespace nodus::com {

// Makes a new object with no references and asks it for `iid`, as
// QueryInterface would; the object is destroyed again when that fails.
using ClassFactory = HRESULT (*)(const IID& iid, void** out);

// Adds a class to the table; for static initialisers, before any thread
// asks for a class. True when it was added, false when the table is full or
// the class is there already.
bool RegisterClassFactory(const CLSID& clsid, ClassFactory factory);

// The factory of an in-process class, or null when the class is unknown.
ClassFactory FindClassFactory(const CLSID& clsid);

}  // namespace nodus::com

#endif  // NODUS_PLATFORM_COM_CLASSES_H
