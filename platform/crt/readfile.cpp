/*
 * Runs open and read through Paused and repeats them while they fail with EINTR; ReadFully loops
 * over ReadSome, so it needs no retry of its own.
 */
#include "platform/crt/readfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crt/forkguard.h"

namespace nodus::crt {

int OpenForReading(const char* path) {
  int fd;
  do {
    fd = Paused([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t ReadSome(int fd, char* into, std::size_t n) {
  ssize_t got;
  do {
    got = Paused([&] { return ::read(fd, into, n); });
  } while (got < 0 && errno == EINTR);
  return got;
}

std::size_t ReadFully(int fd, char* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t read = ReadSome(fd, into + got, n - got);
    // End of file and a failed read both stop here; the bytes already read still count.
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

}  // namespace nodus::crt
