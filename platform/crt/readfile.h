// Opening and reading a file that may be a pipe or a device: its open waits
// for a writer, its reads for data, and neither holds up a fork elsewhere
// meanwhile (they run outside the fork guard, holding no lock).
#ifndef NODUS_PLATFORM_CRT_READFILE_H
#define NODUS_PLATFORM_CRT_READFILE_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "platform/crt/forkguard.h"

namespace nodus::crt {

// Runs `call`, a system call that may wait on something outside the process
// (a disk, a pipe, a device), in a pause of the fork guard, and again each
// time a signal cuts it short: a handler installed without SA_RESTART must
// not turn a wait into a failure. Its result, with errno as it left it.
template <class Call>
auto Uninterrupted(Call&& call) {
  for (;;) {
    auto result = Paused(call);
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Opens `path` for reading, closed on exec; retried when a signal cuts the
// wait short. A descriptor, or -1 with errno set.
int OpenForReading(const char* path);

// One read of up to `n` bytes, retried when a signal cuts it short: the
// count read, 0 at the end, or -1 with errno set.
ssize_t ReadSome(int fd, char* into, std::size_t n);

// Reads until `n` bytes are in, the file ends or a read fails: the count
// read.
std::size_t ReadFully(int fd, char* into, std::size_t n);

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_READFILE_H
