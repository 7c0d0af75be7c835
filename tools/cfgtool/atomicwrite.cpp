// The new file beside the old one, and the rename over it.
#include "atomicwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "terminal.h"

namespace cfgtool {
namespace {

// How much of the file's name the new file's name repeats: with the dot,
// the marker and the suffix it stays within the 255 bytes a name may have.
constexpr std::size_t kNameShown = 200;

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The new file takes the old one's owner first (a change of owner clears
// the set-id bits), then its mode.
bool TakeOwnerAndMode(int fd, const struct stat& old) {
  struct stat made;
  if (fstat(fd, &made) != 0) return false;
  if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      fchown(fd, old.st_uid, old.st_gid) != 0) {
    return false;
  }
  return fchmod(fd, old.st_mode & 07777) == 0;
}

bool SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot sync a directory; the rename stands all the same.
  bool ok = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return ok;
}

}  // namespace

bool ReplaceFileBytes(const std::string& file, const std::string& bytes, const std::string& suffix,
                      const NewFileCheck& check, std::string& why) {
  char* real = realpath(file.c_str(), nullptr);
  if (!real) {
    why = ErrorText(errno);
    return false;
  }
  std::string target = real;
  std::free(real);
  struct stat old;
  if (stat(target.c_str(), &old) != 0) {
    why = ErrorText(errno);
    return false;
  }
  if (!S_ISREG(old.st_mode)) {
    why = "not a regular file";
    return false;
  }
  std::string::size_type slash = target.rfind('/');
  std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  std::string name = target.substr(slash + 1, kNameShown);
  std::string path = target.substr(0, slash + 1) + "." + name + ".cfgtool-XXXXXX" + suffix;
  int fd = mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    why = ErrorText(errno);
    return false;
  }
  auto fail = [&](const std::string& reason) {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    why = reason;
    return false;
  };
  if (!WriteAll(fd, bytes)) return fail(ErrorText(errno));
  if (!TakeOwnerAndMode(fd, old))
    return fail(
        "cannot give the new file the old one's owner and "
        "mode: " +
        ErrorText(errno));
  if (fsync(fd) != 0) return fail(ErrorText(errno));
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail(ErrorText(errno));
  std::string refused;
  if (check && !check(path, refused)) return fail(refused);
  if (rename(path.c_str(), target.c_str()) != 0) return fail(ErrorText(errno));
  if (!SyncDirectory(dir)) {
    why = "replaced, but its directory could not be synced: " + ErrorText(errno);
    return false;
  }
  return true;
}

}  // namespace cfgtool
