// Replacing a file: the target found through its links, a new file beside
// it under a name nobody else uses, the file-size signal held back while it
// is written, and the rename once it is complete and synced.
#include "platform/crt/replacefile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/crt/alloc.h"
#include "platform/crt/forkguard.h"

namespace nodus::crt {
namespace {

// A file that will be synced is handed to the disk in steps this large as
// it is written, so that the disk works while the rest is formatted.
constexpr std::size_t kWriteBackWindow = 1024 * 1024;
// More links than this in a row is a loop, as the kernel's own limit says.
constexpr int kMaxSymlinkHops = 40;
// The room for the text of one link.
constexpr std::size_t kLinkBufferSize = 4096;
// At most this much of the target's name goes into the temporary name, so
// that it stays within the file-name limit of any file system.
constexpr std::size_t kTempStemMax = 100;
// Random suffixes tried before giving up on creating the temporary file.
constexpr int kTempAttempts = 100;
// The random part of the temporary name.
constexpr std::size_t kTempSuffixLength = 8;

// The writes, syncs and opens of a save wait on disks and pipes outside the
// process, holding no lock: a fork elsewhere goes ahead meanwhile.
bool WriteAll(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    ssize_t written = Paused([&] { return ::write(fd, bytes, n); });
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

// A size limit on files raises SIGXFSZ, whose default action ends the
// process, before write(2) fails with EFBIG. While a save writes, the
// signal is held back on the calling thread only, so the save fails and
// cleans up instead; a signal this save raised is then taken off the thread,
// and the thread's mask is restored. The process's signal dispositions are
// never touched: they belong to the host.
class FileSizeSignalHold {
 public:
  FileSizeSignalHold() {
    sigemptyset(&xfsz_);
    sigaddset(&xfsz_, SIGXFSZ);
    held_ = pthread_sigmask(SIG_BLOCK, &xfsz_, &previous_) == 0;
    sigset_t pending;
    wasPending_ = held_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
  }
  FileSizeSignalHold(const FileSizeSignalHold&) = delete;
  FileSizeSignalHold& operator=(const FileSizeSignalHold&) = delete;
  ~FileSizeSignalHold() {
    if (!held_) return;
    int saved = errno;
    sigset_t pending;
    if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&xfsz_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }

 private:
  sigset_t xfsz_;
  sigset_t previous_;
  bool held_ = false;
  bool wasPending_ = false;
};

// A copy of `a` followed by the first `bLength` bytes of `b`, or null.
char* Join(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  char* joined = static_cast<char*>(Allocate(aLength + bLength + 1));
  if (!joined) return nullptr;
  std::memcpy(joined, a, aLength);
  std::memcpy(joined + aLength, b, bLength);
  joined[aLength + bLength] = '\0';
  return joined;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name under which `path`, with symbolic links on its last component
// followed, names the file `opened`; null when memory ran out or no name
// found that way names it. Only used where the kernel cannot tell us: the
// file itself was opened through `path`, so every protection of open(2)
// has already been applied to the way there.
char* FollowLinksTo(const char* path, const struct stat& opened) {
  char* name = CopyString(path);
  char* link = static_cast<char*>(Allocate(kLinkBufferSize));
  for (int hop = 0; name && link && hop <= kMaxSymlinkHops; ++hop) {
    struct stat info;
    if (::lstat(name, &info) != 0) break;
    if (!S_ISLNK(info.st_mode)) {
      if (!SameFile(info, opened)) break;
      Free(link);
      return name;
    }
    ssize_t length = ::readlink(name, link, kLinkBufferSize);
    if (length < 0 || static_cast<std::size_t>(length) >= kLinkBufferSize) break;
    // A relative link is relative to the directory that holds it.
    const char* slash = std::strrchr(name, '/');
    std::size_t keep = (link[0] != '/' && slash) ? static_cast<std::size_t>(slash - name) + 1 : 0;
    char* next = Join(name, keep, link, static_cast<std::size_t>(length));
    Free(name);
    name = next;
  }
  Free(link);
  Free(name);
  return nullptr;
}

// The kernel's own name for the file open on `fd`, whose identity is
// `opened`; null when there is none to be had (no /proc, memory, a file
// since renamed or removed). Falls back to following `path` ourselves.
char* NameOfOpenFile(int fd, const struct stat& opened, const char* path) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  char* name = static_cast<char*>(Allocate(kLinkBufferSize));
  if (!name) return nullptr;
  ssize_t length = ::readlink(self, name, kLinkBufferSize);
  if (length > 0 && static_cast<std::size_t>(length) < kLinkBufferSize && name[0] == '/') {
    name[length] = '\0';
    struct stat info;
    if (::lstat(name, &info) == 0 && S_ISREG(info.st_mode) && SameFile(info, opened)) return name;
  }
  Free(name);
  return FollowLinksTo(path, opened);
}

// The process's file-creation mask, read without changing it where the
// kernel shows it; the mask belongs to the host, and setting it even for a
// moment would race with files its other threads create.
mode_t CurrentUmask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

uint64_t MixBits(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Names beside a target that nobody else uses: the target's directory, a
// dot, at most kTempStemMax bytes of its name, a dot and a random suffix.
class TempName {
 public:
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  explicit TempName(const char* target) {
    const char* slash = std::strrchr(target, '/');
    std::size_t dirLength = slash ? static_cast<std::size_t>(slash - target) + 1 : 0;
    const char* base = target + dirLength;
    std::size_t stem = std::strlen(base);
    if (stem > kTempStemMax) stem = kTempStemMax;
    length_ = dirLength + 1 + stem + 1 + kTempSuffixLength;
    name_ = static_cast<char*>(Allocate(length_ + 1));
    if (!name_) return;
    std::memcpy(name_, target, dirLength);
    name_[dirLength] = '.';
    std::memcpy(name_ + dirLength + 1, base, stem);
    name_[dirLength + 1 + stem] = '.';
    name_[length_] = '\0';
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    seed_ = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
            (static_cast<uint64_t>(now.tv_sec) << 20);
  }
  ~TempName() { Free(name_); }

  // Null when memory ran out.
  const char* get() const { return name_; }

  // Tries `make` on fresh names until it succeeds or fails for a reason
  // other than a name already taken; its result then.
  template <class Make>
  int Try(Make&& make) {
    static std::atomic<uint64_t> sequence{0};
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int result = -1;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      uint64_t bits = MixBits(seed_ ^ MixBits(sequence.fetch_add(1, std::memory_order_relaxed)));
      for (std::size_t i = 0; i < kTempSuffixLength; ++i) {
        name_[length_ - kTempSuffixLength + i] = kAlphabet[bits % (sizeof kAlphabet - 1)];
        bits /= sizeof kAlphabet - 1;
      }
      result = make(name_);
      if (result >= 0 || errno != EEXIST) break;
    }
    return result;
  }

 private:
  char* name_ = nullptr;
  std::size_t length_ = 0;
  uint64_t seed_ = 0;
};

// Closes `fd`, retrying nothing: after EINTR the descriptor is gone anyway.
bool CloseFile(int fd) { return ::close(fd) == 0 || errno == EINTR; }

// Makes the data of `fd` durable. File systems that cannot sync this kind
// of file have nothing to make durable.
bool SyncFile(int fd) {
  return Paused([&] { return ::fsync(fd); }) == 0 || errno == EINVAL || errno == ENOTSUP;
}

// Makes a rename in `dir` durable. A directory that cannot be opened for
// reading cannot be synced; the rename stands all the same.
void SyncDirectory(const char* dir) {
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Paused([&] { return ::fsync(fd); });
  ::close(fd);
}

std::atomic<bool> g_namedTempOnly{false};
// Set once an unnamed file could not be given a name (a /proc that does not
// allow it): from then on new files are named ones.
std::atomic<bool> g_unnamedCannotBeLinked{false};

// The file being replaced, as it was found.
struct Target {
  int fd = -1;           // the target opened for writing; -1 when there is none
  char* name = nullptr;  // the name to replace, links followed; owned
  bool exists = false;
  bool created = false;  // made empty here, through a link that led nowhere
  struct stat info {};
  ~Target() {
    if (fd >= 0) ::close(fd);
    Free(name);
  }
};

// Fills `target` for `path`: 0, a positive errno, or -1 when memory ran out.
int FindTarget(const char* path, Target& target) {
  // The path itself is opened, so that links are followed by the kernel
  // under its protections, and the file opened is the one replaced. No
  // truncation: the old content stays until the new one replaces it.
  target.fd = Paused([&] { return ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY); });
  if (target.fd < 0) {
    if (errno != ENOENT) return errno;
    struct stat link;
    if (::lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) {
      const char* base = std::strrchr(path, '/');
      if (*(base ? base + 1 : path) == '\0') return EISDIR;
      target.name = CopyString(path);
      return target.name ? 0 : -1;
    }
    // A link that leads nowhere: its target is made as an open for writing
    // would make it, so that the kernel decides whether the link may be
    // followed; it is removed again if the save fails.
    target.fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (target.fd < 0) return errno;
    target.created = true;
  }
  if (::fstat(target.fd, &target.info) != 0) return errno;
  target.exists = !target.created;
  // A device or a pipe cannot be replaced; it is written into as it is.
  if (!S_ISREG(target.info.st_mode)) return 0;
  target.name = NameOfOpenFile(target.fd, target.info, path);
  return target.name ? 0 : -1;
}

// The new file beside the target: an unnamed one, given a name only when it
// is whole, where the file system offers that; else a named one.
struct NewFile {
  int fd = -1;
  bool unnamed = false;
};

// Makes the new file in `dir`, readable by its owner alone until it is
// whole: 0, or a positive errno, or -1 when memory ran out.
int CreateNewFile(const char* dir, TempName& temp, NewFile& file) {
  // Linking an unnamed file in goes through /proc.
  if (!g_namedTempOnly.load(std::memory_order_relaxed) &&
      !g_unnamedCannotBeLinked.load(std::memory_order_relaxed) &&
      ::access("/proc/self/fd", X_OK) == 0) {
    file.fd = ::open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (file.fd >= 0) {
      file.unnamed = true;
      return 0;
    }
    // Kernels and file systems without unnamed files answer one of these.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  }
  if (!temp.get()) return -1;
  file.fd = temp.Try([](const char* name) {
    return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  });
  return file.fd >= 0 ? 0 : errno;
}

// The permission bits, owner and group of the file replaced, or for a new
// file the bits any newly made file gets (a failed fchown leaves the file
// ours).
bool WidenAccess(int fd, const Target& target) {
  if (!target.exists) return ::fchmod(fd, 0666 & ~CurrentUmask()) == 0;
  if (::fchown(fd, target.info.st_uid, target.info.st_gid) != 0) errno = 0;
  // After fchown, which may clear the set-id bits.
  return ::fchmod(fd, target.info.st_mode & 07777) == 0;
}

// What became of giving the new file the target's name.
enum class Placed { kDone, kFailed, kCannotLink };

// A link through /proc that no retry would make: the kernel or /proc will
// not give unnamed files names here, whatever the file.
Placed LinkFailure() {
  switch (errno) {
    case ENOENT:
    case EPERM:
    case EACCES:
    case EINVAL:
    case EXDEV:
    case EOPNOTSUPP:
      return Placed::kCannotLink;
    default:
      return Placed::kFailed;
  }
}

// Gives the complete new file the target's name.
Placed PutInPlace(const NewFile& file, TempName& temp, const char* name) {
  if (!file.unnamed) {
    if (::rename(temp.get(), name) == 0) return Placed::kDone;
    ::unlink(temp.get());
    return Placed::kFailed;
  }
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.fd);
  auto link = [&](const char* to) { return ::linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW); };
  // A name that is not yet taken can be linked directly.
  if (link(name) == 0) return Placed::kDone;
  if (errno != EEXIST) return LinkFailure();
  if (!temp.get()) return Placed::kFailed;
  // Otherwise under a name of its own, renamed over the target at once.
  if (temp.Try(link) != 0) return errno == EEXIST ? Placed::kFailed : LinkFailure();
  if (::rename(temp.get(), name) == 0) return Placed::kDone;
  ::unlink(temp.get());
  return Placed::kFailed;
}

// Writes the whole content into `fd` and makes it durable.
bool WriteContent(int fd, bool sync, ReplacementWriter write, void* context) {
  ReplacementSink sink(fd, sync);
  return write(sink, context) && (!sync || SyncFile(fd));
}

// The directory that holds `name`, or null when memory ran out.
char* DirectoryOf(const char* name) {
  const char* slash = std::strrchr(name, '/');
  if (!slash) return CopyString(".");
  return CopyBytes(name, slash == name ? 1 : static_cast<std::size_t>(slash - name));
}

// Replaces the regular file that `target` names, or makes it.
int Replace(const Target& target, ReplacementWriter write, void* context) {
  char* dir = DirectoryOf(target.name);
  if (!dir) return -1;
  TempName temp(target.name);
  NewFile file;
  int made = CreateNewFile(dir, temp, file);
  if (made != 0) {
    Free(dir);
    // A directory that refuses new files may still hold a target that may
    // be written: it is written in place, as opening it would allow.
    if ((made == EACCES || made == EPERM) && target.fd >= 0) {
      return ::ftruncate(target.fd, 0) == 0 && WriteContent(target.fd, true, write, context) ? 0
                                                                                             : -1;
    }
    return made;
  }
  bool ok = WriteContent(file.fd, true, write, context) && WidenAccess(file.fd, target);
  if (file.unnamed) {
    Placed placed = ok ? PutInPlace(file, temp, target.name) : Placed::kFailed;
    ok = CloseFile(file.fd) && placed == Placed::kDone;
    if (placed == Placed::kCannotLink) {
      // Nothing has a name yet: the save starts again with a named file,
      // and so do all later ones.
      g_unnamedCannotBeLinked.store(true, std::memory_order_relaxed);
      Free(dir);
      return Replace(target, write, context);
    }
  } else {
    // Closing reports what a file system kept back until then.
    ok = CloseFile(file.fd) && ok;
    if (ok) {
      ok = PutInPlace(file, temp, target.name) == Placed::kDone;
    } else {
      ::unlink(temp.get());
    }
  }
  if (ok) SyncDirectory(dir);
  Free(dir);
  return ok ? 0 : -1;
}

}  // namespace

void UseNamedTempFilesOnly(bool namedOnly) {
  g_namedTempOnly.store(namedOnly, std::memory_order_relaxed);
}

bool ReplacementSink::Write(const char* bytes, std::size_t n) {
  if (!WriteAll(fd_, bytes, n)) return false;
  written_ += static_cast<off_t>(n);
  // The final fsync then waits for little more than the last window.
  // Starting the write-back is only a hint: its failure changes nothing.
  if (writeBack_ && written_ - handedOver_ >= static_cast<off_t>(kWriteBackWindow)) {
    ::sync_file_range(fd_, handedOver_, written_ - handedOver_, SYNC_FILE_RANGE_WRITE);
    handedOver_ = written_;
  }
  return true;
}

int ReplaceFile(const char* path, ReplacementWriter write, void* context) {
  FileSizeSignalHold hold;
  Target target;
  int found = FindTarget(path, target);
  if (found == 0 && target.fd >= 0 && !S_ISREG(target.info.st_mode)) {
    return WriteContent(target.fd, false, write, context) ? 0 : -1;
  }
  int result = found;
  if (found == 0) result = Replace(target, write, context);
  // A file made for a link that led nowhere goes again with the save.
  if (result != 0 && target.created && target.name) {
    struct stat now;
    if (::lstat(target.name, &now) == 0 && SameFile(now, target.info)) ::unlink(target.name);
  }
  return result;
}

}  // namespace nodus::crt
