// The public contract of the configuration service module libcfgsvr.so.
//
// Every object is reached through an interface: a struct of pure virtual
// functions whose table order is part of the ABI. No interface has a virtual
// destructor (it would shift every later slot). Results are plain values; no
// C++ exception ever crosses these calls.
//
// Ownership in one table:
//   pointer obtained from                         reference  caller does
//   CreateCfgObj, LoadFromFile, LoadFromBuffer    one        Release once
//   GetWriter, AddRef on a node                   one        Release before the root's last Release
//   AddChild, FindChild, GetFirstChild,
//   GetNextSibling, QueryInterface on a node      none       never Release
//   SaveToBuffer's buffer                         owned      FreeBuffer once
// Strings returned by nodes are borrowed and stay valid until the node
// replaces or frees them.
#ifndef NODUS_CFGSVR_H
#define NODUS_CFGSVR_H

#include <stdint.h>

// Interface ids, compared whole, byte for byte and case-sensitively.
#define CFGSVR_ID_CONFIG "com.corvane.nodus.config"
#define CFGSVR_ID_MANAGER "com.corvane.nodus.Manager"
#define CFGSVR_ID_IOC "com.corvane.nodus.IoC"
#define CFGSVR_ID_CFGOBJMAKER "com.corvane.nodus.cfgobjmaker"
#define CFGSVR_ID_RCFGOBJ "com.corvane.nodus.rcfgobj"
#define CFGSVR_ID_WCFGOBJ "com.corvane.nodus.wcfgobj"

// The registration record's fixed version number.
#define CFGSVR_VERSION 20070704

// What SaveToFile and SaveToBuffer return, besides a positive errno from
// SaveToFile when the file could not be created.
enum : int32_t {
  CFGSVR_SAVED = 0,
  // A null argument, a write or sync that failed (the target is as it
  // was, but for a failed sync of its directory after the rename, when it
  // may hold the new content), or a tree that a load would not read back.
  CFGSVR_SAVE_FAILED = -1,
  CFGSVR_SAVE_NO_MEMORY = -2,
  // Anything else that went wrong inside the save.
  CFGSVR_SAVE_UNEXPECTED = -3,
  // A path ending in ".ini": INI files are read, never written.
  CFGSVR_SAVE_INI_PATH = -4,
  // A path whose extension is neither ".xml" nor ".qcg".
  CFGSVR_SAVE_OTHER_EXTENSION = -5,
};

// The file name extensions LoadFromFile and SaveToFile go by, compared
// case-sensitively after the path's last dot: XML under either of the first
// two; INI is read, never written (CFGSVR_SAVE_INI_PATH).
#define CFGSVR_EXT_XML ".xml"
#define CFGSVR_EXT_QCG ".qcg"
#define CFGSVR_EXT_INI ".ini"

// The deepest a load reads: a document nesting its elements more levels than
// this (the document element is level 1) fails to load, and a save refuses a
// tree deeper than this with CFGSVR_SAVE_FAILED.
enum : int32_t { CFGSVR_MAX_DEPTH = 256 };

struct RCfgObj;
struct WCfgObj;

// The first three slots of every interface.
struct CfgUnknown {
  // Stores the interface for `id` in *out and returns 1, or stores null and
  // returns 0 for an id the object does not offer or a null id. A null `out`
  // returns 0 and writes nothing. On counted objects (facets) a reference is
  // added; on nodes none is (the pointer is borrowed).
  virtual int32_t QueryInterface(const char* id, void** out) = 0;
  // Counted objects return the new count; the service and the maker return 0.
  virtual int32_t AddRef() = 0;
  // Counted objects return the new count and destroy themselves at 0; the
  // service and the maker return 0 and are never destroyed.
  virtual int32_t Release() = 0;
};

// Hands out trees and moves them to and from storage. Process-wide and
// uncounted: it is never released.
struct CfgObjMaker : CfgUnknown {
  // A new empty node named `name`, holding one reference (the caller's).
  // Null when `name` is null or memory is short.
  virtual WCfgObj* CreateCfgObj(const char* name) = 0;
  // Loads ".xml"/".qcg" (XML) or ".ini" files. `rootPath` selects the part
  // to load: for XML "" or "/" is the document element and "/a/b" names the
  // way down from it; for INI "" is the whole file, "/name" one section.
  // Returns the root holding one reference (the caller's), or null.
  virtual RCfgObj* LoadFromFile(const char* path, const char* rootPath) = 0;
  // Writes `cfg` as an indented XML file (".xml"/".qcg"). CFGSVR_SAVED (0)
  // on success; else one of the CFGSVR_SAVE_ codes above (-1 null argument,
  // write failure or a tree a load would not read back; -2 no memory; -3
  // unexpected failure; -4 an ".ini" path; -5 any other extension), or a
  // positive errno when the file could not be created.
  virtual int32_t SaveToFile(RCfgObj* cfg, const char* path) = 0;
  // Loads `length` bytes of XML from memory; root path and result as for
  // LoadFromFile.
  virtual RCfgObj* LoadFromBuffer(const char* buffer, int32_t length,
                                  const char* rootPath) = 0;
  // Writes `cfg` as compact XML into a new NUL-terminated buffer stored in
  // *out, its length in *outLen. CFGSVR_SAVED (0) on success;
  // CFGSVR_SAVE_FAILED (-1) on failure (*out is then null when it was
  // written at all). Free the buffer with FreeBuffer.
  virtual int32_t SaveToBuffer(RCfgObj* cfg, char** out, int32_t* outLen) = 0;
  // Frees a buffer that SaveToBuffer handed out; null does nothing.
  virtual void FreeBuffer(char* buffer) = 0;
};

// The service, id CFGSVR_ID_CONFIG. Uncounted and process-wide. Its
// QueryInterface also answers the two facet ids.
struct CfgService : CfgUnknown {
  // The process-wide maker (never null unless memory is short). Need not be
  // released.
  virtual CfgObjMaker* GetCfgObjMaker() = 0;
};

// The Manager facet, id CFGSVR_ID_MANAGER: counted, reserved operations only.
struct CfgManager : CfgUnknown {
  virtual int32_t Reserved1(int32_t, int32_t) = 0;  // returns 0
  virtual int32_t Reserved2(int32_t) = 0;           // returns 0
  virtual int32_t Reserved3(int32_t, int32_t, int32_t, int32_t) = 0;  // 0
};

// The IoC facet, id CFGSVR_ID_IOC: counted, reserved operations only.
struct CfgIoC : CfgUnknown {
  virtual int32_t Reserved1(int32_t, int32_t) = 0;  // returns 0
  virtual int32_t Reserved2(int32_t, int32_t) = 0;  // returns 0
};

// Read interface of a configuration node, id CFGSVR_ID_RCFGOBJ. Shares its
// reference count with the node's WCfgObj.
struct RCfgObj : CfgUnknown {
  // The node that `path` designates below this one ("a/b", "/a/b/"; "" and
  // "/" give this node), the first in depth-first order when names repeat.
  // Borrowed; null when nothing matches or `path` is null.
  virtual RCfgObj* FindChild(const char* path) = 0;
  // Name of the attribute at `index` (0 first, in order of first setting),
  // or null when out of range.
  virtual const char* GetAttrName(int32_t index) = 0;
  // Value of the named attribute (possibly ""), or null when absent.
  virtual const char* GetAttrValue(const char* name) = 0;
  // The node's text, or null when it has none.
  virtual const char* GetText() = 0;
  // The node's name (null only when memory ran out as it was made).
  virtual const char* GetName() = 0;
  // First child / next sibling, borrowed; null at the end.
  virtual RCfgObj* GetFirstChild() = 0;
  virtual RCfgObj* GetNextSibling() = 0;
  // The node's write interface with one reference added: Release it.
  virtual WCfgObj* GetWriter() = 0;
};

// Write interface of a configuration node, id CFGSVR_ID_WCFGOBJ.
struct WCfgObj : CfgUnknown {
  // Sets or replaces an attribute in place. 0, or -1 when `name` is null,
  // empty or only spaces, `value` is null, or memory is short (the
  // attributes are then unchanged).
  virtual int32_t SetAttr(const char* name, const char* value) = 0;
  // Stores the first `len` bytes of `text` (`len` 0: the whole string). A
  // null text, or one of only spaces, tabs, CR and LF, clears the text.
  // Always 0.
  virtual int32_t SetText(const char* text, int32_t len) = 0;
  // Appends a child named `name`. Returns its write interface, borrowed (the
  // tree holds the child); null when `name` is null or memory is short.
  virtual WCfgObj* AddChild(const char* name) = 0;
  // Removes and releases a child given by its RCfgObj (as FindChild and
  // GetFirstChild give it, not the WCfgObj of AddChild). 0, or -1 when
  // `child` is not a child of this node.
  virtual int32_t RemoveChild(RCfgObj* child) = 0;
  // 0 when removed; 1 when there is no such attribute; -1 for a name that
  // could never be set.
  virtual int32_t RemoveAttr(const char* name) = 0;
};

// The registration record that GetCfgSvrInfo fills.
struct CfgSvrInfo {
  const char* id;  // CFGSVR_ID_CONFIG
  int32_t version;  // CFGSVR_VERSION
  int32_t (*init)(int32_t, int32_t);  // CfgSvrInit
  CfgService* (*getInstance)();  // GetCfgSvrInstance
  int32_t (*getDependService)(int32_t);  // GetCfgSvrDependService
  const char* buildTime;  // "Mmm dd yyyy hh:mm:ss", 20 characters
};

extern "C" {

// Fills `info` for `index` 0 (when `info` is not null) and returns 1; any
// other index returns 0 and leaves `info` alone.
int32_t GetCfgSvrInfo(int32_t index, CfgSvrInfo* info);
// Ignores its arguments; returns 0.
int32_t CfgSvrInit(int32_t, int32_t);
// The service singleton, made on the first call (which a host makes before
// other threads may call); null when memory is short. Never released.
CfgService* GetCfgSvrInstance();
// Ignores its argument; returns 0 (the service depends on no other).
int32_t GetCfgSvrDependService(int32_t);

}

// Types of the exports, for hosts that look them up with dlsym.
typedef int32_t (*GetCfgSvrInfoFn)(int32_t, CfgSvrInfo*);
typedef int32_t (*CfgSvrInitFn)(int32_t, int32_t);
typedef CfgService* (*GetCfgSvrInstanceFn)();
typedef int32_t (*GetCfgSvrDependServiceFn)(int32_t);

#endif  // NODUS_CFGSVR_H
