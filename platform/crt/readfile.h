// Opening and reading a file that may be a pipe or a device: its open waits
// for a writer, its reads for data, and neither holds up a fork elsewhere
// meanwhile (they run outside the fork guard, holding no lock).
#ifndef NODUS_PLATFORM_CRT_READFILE_H
#define NODUS_PLATFORM_CRT_READFILE_H

#include <sys/types.h>

#include <cstddef>

namespace nodus::crt {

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
