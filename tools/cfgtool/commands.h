// The commands of cfgtool; each returns the exit status.
#ifndef NODUS_CFGTOOL_COMMANDS_H
#define NODUS_CFGTOOL_COMMANDS_H

#include <string>
#include <vector>

#include "host.h"
#include "options.h"

namespace cfgtool {

// Reading: commands.cpp.
int Info(const Host& host, const Options& options);
int Show(const Host& host, const Options& options);
int Get(const Host& host, const Options& options);
int List(const Host& host, const Options& options);
int Check(const Host& host, const Options& options);
// convert.cpp.
int Convert(const Host& host, const Options& options);
// Editing XML files in place: edit.cpp.
int Set(const Host& host, const Options& options);
int Unset(const Host& host, const Options& options);
int Add(const Host& host, const Options& options);
int Rm(const Host& host, const Options& options);

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_COMMANDS_H
