// The edit lock. The lock file is removed when an edit ends, so that edits
// leave nothing beside the file. Removing a lock file that others may be
// waiting on is safe only with two rules, both kept here:
//  - the holder unlinks the file while it still holds the lock, and only
//    then closes it;
//  - a taker, once flock succeeds, checks that the path still names the
//    inode it locked (same device and inode number); if not, the holder
//    before it removed that file, and it opens the path again.
// So a lock is only ever held on the inode the path names at that moment,
// and two edits can never hold locks on two different inodes of one path.
#include "editlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "terminal.h"

namespace cfgtool {
namespace {

// Between two tries of a lock that is held.
constexpr long kPollNanoseconds = 2 * 1000 * 1000;

void Pause() {
  timespec pause{0, kPollNanoseconds};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

long MillisecondsSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

}  // namespace

std::string EditLock::PathFor(const std::string& file) {
  // The file itself when it exists (links followed); else the name as given.
  std::string real = file;
  if (char* resolved = realpath(file.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  std::string::size_type slash = real.rfind('/');
  std::string dir = slash == std::string::npos ? "" : real.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
  return dir + "." + name + ".cfgtool-lock";
}

bool EditLock::Take(const std::string& file, std::string& why) {
  path_ = PathFor(file);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      why = "cannot make the lock file " + path_ + ": " + ErrorText(errno);
      return false;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        why = "cannot lock " + path_ + ": " + ErrorText(errno);
        close(fd);
        return false;
      }
      if (MillisecondsSince(start) >= kWaitMilliseconds) {
        why = "locked by another edit (" + path_ + "), waited " +
              std::to_string(kWaitMilliseconds / 1000) + " s";
        close(fd);
        return false;
      }
      Pause();
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd_ = fd;
      return true;
    }
    // The holder before removed this file as it let go: take the new one.
    close(fd);
  }
}

EditLock::~EditLock() {
  if (fd_ < 0) return;
  unlink(path_.c_str());
  close(fd_);
}

}  // namespace cfgtool
