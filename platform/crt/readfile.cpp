/*
 * Wraps open and read so that signals restart them, with ReadFully looping over ReadSome because a
 * pipe may deliver less than asked.
 */
#include "platform/crt/readfile.h"

#include <fcntl.h>
#include <unistd.h>

namespace nodus::crt {

int OpenForReading(const char* path) {
  return Uninterrupted([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
}

ssize_t ReadSome(int fd, char* into, std::size_t n) {
  return Uninterrupted([&] { return ::read(fd, into, n); });
}

std::size_t ReadFully(int fd, char* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t read = ReadSome(fd, into + got, n - got);
    // End and failure look alike to the caller: 10 of 30 bytes, then either, gives 10.
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

}  // namespace nodus::crt
