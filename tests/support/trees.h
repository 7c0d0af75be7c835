// Comparing and describing trees in tests, through the read interface only.
#ifndef NODUS_TESTS_SUPPORT_TREES_H
#define NODUS_TESTS_SUPPORT_TREES_H

#include <string>

#include "nodus/cfgsvr.h"

namespace nodus::test {

// A one-line description of the whole subtree: names, attributes in order,
// texts and children, e.g. `a[k="v"]{"text" b[] c[]}`; "null" for no node.
std::string Describe(RCfgObj* node);

// The description a load of the saved subtree gives: names without their
// prefixes, and no namespace declarations ("xmlns", "xmlns:..."), which
// every XML load drops.
std::string DescribeAsLoaded(RCfgObj* node);

// The node's RCfgObj, through QueryInterface (which adds no reference).
RCfgObj* ReaderOf(CfgUnknown* node);

}  // namespace nodus::test

#endif  // NODUS_TESTS_SUPPORT_TREES_H
