// Replacing a file: the target found through its links, a new file beside
// it under a name nobody else uses, locked for the whole save, the signals a
// save raises held back while it runs, everything about the new file checked
// before it takes the target's name, and the leftovers of killed saves
// removed by the next save of the same file.
#include "platform/crt/replacefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "nodus/cfgsvr.h"
#include "platform/crt/alloc.h"
#include "platform/crt/readfile.h"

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
// The random part of the temporary name, and the characters it is made of.
constexpr std::size_t kTempSuffixLength = 8;
constexpr char kTempAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Looks for the target when other saves keep replacing it meanwhile.
constexpr int kTargetAttempts = 10;
// The directory entries read at a time when looking for leftovers: a few
// hundred names, on the stack.
constexpr std::size_t kDirectoryReadSize = 8192;
// The new file while it is written, when it replaces a file: its owner's
// alone, until the target's own mode is given to it.
constexpr mode_t kPrivateMode = 0600;
// What a save gives when memory ran out: what a writer that could not
// allocate gives, the target being as it was either way.
constexpr int kOutOfMemory = CFGSVR_SAVE_FAILED;
// The new file for a target that does not exist yet: what any program's new
// file asks for, the kernel taking off the umask and applying any default
// ACL of the directory, so that the process's mask is never read or set.
constexpr mode_t kFreshFileMode = 0666;

// The test hook's state: the n-th checked step from now fails.
std::atomic<bool> g_stepArmed{false};
std::atomic<long> g_stepFailAt{0};
std::atomic<long> g_stepCount{0};
std::atomic<int> g_stepError{0};

// True, with errno set to the armed error, when this step of a save is the
// one chosen to fail.
bool StepFails() {
  if (!g_stepArmed.load(std::memory_order_relaxed)) return false;
  long n = g_stepCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != g_stepFailAt.load(std::memory_order_relaxed)) return false;
  errno = g_stepError.load(std::memory_order_relaxed);
  return true;
}

// `call`'s result, or -1 when this step is the one chosen to fail: every
// step whose failure decides a save's result goes through here.
template <class Call>
auto Checked(Call&& call) -> decltype(call()) {
  if (StepFails()) return -1;
  return call();
}

// The writes, syncs and opens of a save wait on disks and pipes outside the
// process, holding no lock: a fork elsewhere goes ahead meanwhile.
bool WriteAll(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    ssize_t written =
        Checked([&] { return Uninterrupted([&] { return ::write(fd, bytes, n); }); });
    if (written < 0) return false;
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

// Signals that a save's own system calls raise on the calling thread before
// they fail, and whose default action ends the process: SIGXFSZ from a limit
// on file sizes (write(2) then fails with EFBIG) and SIGPIPE from a pipe
// whose reader has gone (EPIPE).
constexpr int kHeldSignals[] = {SIGXFSZ, SIGPIPE};

// While a save runs, the signals above are held back on the calling thread
// only, so that the save fails and cleans up instead of the host ending; one
// that this save raised is then taken off the thread, and the thread's mask
// is restored. One pending before the save, or sent by someone else
// meanwhile, is the host's and stays. The process's signal dispositions are
// never touched: they belong to the host.
class SaveSignalHold {
 public:
  SaveSignalHold() {
    sigemptyset(&held_);
    for (int signal : kHeldSignals) sigaddset(&held_, signal);
    holding_ = pthread_sigmask(SIG_BLOCK, &held_, &previous_) == 0;
    // Unknown counts as pending: nothing is then taken off.
    if (holding_ && sigpending(&pendingBefore_) != 0) sigfillset(&pendingBefore_);
  }
  SaveSignalHold(const SaveSignalHold&) = delete;
  SaveSignalHold& operator=(const SaveSignalHold&) = delete;
  ~SaveSignalHold() {
    if (!holding_) return;
    int saved = errno;
    sigset_t pending;
    if (sigpending(&pending) == 0) {
      for (int signal : kHeldSignals) {
        if (sigismember(&pending, signal) == 1 && sigismember(&pendingBefore_, signal) != 1) {
          TakeOwn(signal);
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }

 private:
  // Takes `signal` off the thread. The kernel sends the signals a system
  // call raises as if the process had sent them to itself; any other is
  // sent again, to the process, as it came.
  static void TakeOwn(int signal) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    const timespec now{0, 0};
    siginfo_t info;
    int taken;
    do {
      taken = sigtimedwait(&one, &info, &now);
    } while (taken < 0 && errno == EINTR);
    if (taken == signal && (info.si_code != SI_USER || info.si_pid != ::getpid())) {
      ::kill(::getpid(), signal);
    }
  }

  sigset_t held_;
  sigset_t previous_;
  sigset_t pendingBefore_;
  bool holding_ = false;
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
    dirLength_ = slash ? static_cast<std::size_t>(slash - target) + 1 : 0;
    const char* base = target + dirLength_;
    std::size_t stem = std::strlen(base);
    if (stem > kTempStemMax) stem = kTempStemMax;
    length_ = dirLength_ + 1 + stem + 1 + kTempSuffixLength;
    name_ = static_cast<char*>(Allocate(length_ + 1));
    if (!name_) return;
    std::memcpy(name_, target, dirLength_);
    name_[dirLength_] = '.';
    std::memcpy(name_ + dirLength_ + 1, base, stem);
    name_[dirLength_ + 1 + stem] = '.';
    name_[length_] = '\0';
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    seed_ = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
            (static_cast<uint64_t>(now.tv_sec) << 20);
  }
  ~TempName() { Free(name_); }

  // Null when memory ran out.
  const char* get() const { return name_; }

  // Whether `entry`, a name in the target's directory, has exactly the
  // shape of the names made here for this target.
  bool Shapes(const char* entry) const {
    const char* prefix = name_ + dirLength_;
    std::size_t prefixLength = length_ - dirLength_ - kTempSuffixLength;
    if (std::strlen(entry) != prefixLength + kTempSuffixLength ||
        std::memcmp(entry, prefix, prefixLength) != 0) {
      return false;
    }
    for (const char* c = entry + prefixLength; *c; ++c) {
      if (!std::memchr(kTempAlphabet, *c, sizeof kTempAlphabet - 1)) return false;
    }
    return true;
  }

  // Tries `make` on fresh names until it succeeds or fails for a reason
  // other than a name already taken; its result then.
  template <class Make>
  int Try(Make&& make) {
    static std::atomic<uint64_t> sequence{0};
    int result = -1;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      uint64_t bits = MixBits(seed_ ^ MixBits(sequence.fetch_add(1, std::memory_order_relaxed)));
      for (std::size_t i = 0; i < kTempSuffixLength; ++i) {
        name_[length_ - kTempSuffixLength + i] = kTempAlphabet[bits % (sizeof kTempAlphabet - 1)];
        bits /= sizeof kTempAlphabet - 1;
      }
      result = make(name_);
      if (result >= 0 || errno != EEXIST) break;
    }
    return result;
  }

 private:
  char* name_ = nullptr;
  std::size_t dirLength_ = 0;
  std::size_t length_ = 0;
  uint64_t seed_ = 0;
};

// Closes `fd`; false when the close reports an error that the file system
// kept back until then. Not retried: after EINTR the descriptor is gone.
bool CloseFile(int fd) {
  bool injected = StepFails();
  int error = errno;
  bool closed = ::close(fd) == 0 || errno == EINTR;
  if (injected) errno = error;
  return closed && !injected;
}

// Makes the data of `fd` durable. File systems that cannot sync this kind
// of file have nothing to make durable.
bool SyncFile(int fd) {
  return Checked([&] { return Uninterrupted([&] { return ::fsync(fd); }); }) == 0 ||
         errno == EINVAL || errno == ENOTSUP;
}

// Makes a rename in `dir` durable; false when the sync failed. A directory
// that cannot be opened for reading cannot be synced; the rename stands all
// the same.
bool SyncDirectory(const char* dir) {
  int fd = Uninterrupted([&] { return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return true;
  bool synced = SyncFile(fd);
  ::close(fd);
  return synced;
}

// Locks a new file for the whole of its save; the lock goes with the open
// file, and so with the process. A name beside the target that nobody holds
// locked is a killed save's leftover. False when it is held already: by a
// later save that found the name in the instant before it was locked, and
// took it for a leftover. A file system without locks cannot tell either
// way, and neither can the removal of leftovers there.
bool LockNewFile(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

// Removes `name` in `dirFd` when it is a regular file that no live save
// holds locked, still under that name once locked.
void RemoveIfLeftOver(int dirFd, const char* name) {
  struct stat named;
  // A device or a pipe is never opened: opening some has effects.
  if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return;
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = ::openat(dirFd, name, O_RDONLY | kFlags);
  // The target's mode, given to a leftover, may not let its owner read it.
  if (fd < 0 && errno == EACCES) fd = ::openat(dirFd, name, O_WRONLY | kFlags);
  if (fd < 0) return;
  struct stat opened;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, opened)) {
    ::unlinkat(dirFd, name, 0);
  }
  ::close(fd);
}

// Removes what killed saves of this target left in `dir`: regular files
// under names of exactly the shape `temp` makes for it, that no live save
// holds locked. A directory that cannot be read keeps them.
void RemoveLeftovers(const char* dir, const TempName& temp) {
  int dirFd = Uninterrupted([&] { return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dirFd < 0) return;
  alignas(dirent64) char entries[kDirectoryReadSize];
  for (;;) {
    ssize_t n = Uninterrupted([&] { return ::getdents64(dirFd, entries, sizeof entries); });
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) && temp.Shapes(entry->d_name)) {
        RemoveIfLeftOver(dirFd, entry->d_name);
      }
    }
  }
  ::close(dirFd);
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

// Opens the target at `path` and fills `target`: 0, a positive errno, or
// kOutOfMemory.
int OpenTarget(const char* path, Target& target) {
  // The path itself is opened, so that links are followed by the kernel
  // under its protections, and the file opened is the one replaced. No
  // truncation: the old content stays until the new one replaces it. A
  // pipe's open waits for its reader.
  target.fd = Uninterrupted([&] { return ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY); });
  if (target.fd < 0) {
    if (errno != ENOENT) return errno;
    struct stat link;
    if (::lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) {
      const char* base = std::strrchr(path, '/');
      if (*(base ? base + 1 : path) == '\0') return EISDIR;
      target.name = CopyString(path);
      return target.name ? 0 : kOutOfMemory;
    }
    // A link that leads nowhere: its target is made as an open for writing
    // would make it, so that the kernel decides whether the link may be
    // followed; it is removed again if the save fails.
    target.fd = Uninterrupted(
        [&] { return ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, kPrivateMode); });
    if (target.fd < 0) return errno;
    target.created = true;
  }
  if (::fstat(target.fd, &target.info) != 0) return errno;
  target.exists = !target.created;
  // A device or a pipe cannot be replaced; it is written into as it is.
  if (!S_ISREG(target.info.st_mode)) return 0;
  target.name = NameOfOpenFile(target.fd, target.info, path);
  return target.name ? 0 : kOutOfMemory;
}

// Fills `target` for `path`: 0, a positive errno, or kOutOfMemory. A file
// that another save replaced between its open and the look-up of its name
// has no name any more: the file there now is the target.
int FindTarget(const char* path, Target& target) {
  for (int attempt = 1;; ++attempt) {
    int found = OpenTarget(path, target);
    struct stat now;
    if (found != kOutOfMemory || !target.exists || attempt == kTargetAttempts ||
        ::fstat(target.fd, &now) != 0 || now.st_nlink != 0) {
      return found;
    }
    ::close(target.fd);
    target.fd = -1;
    target.exists = false;
  }
}

// The new file beside the target: an unnamed one, given a name only when it
// is whole, where the file system offers that; else a named one. Locked
// from its making on.
struct NewFile {
  int fd = -1;
  bool unnamed = false;
};

// Makes the new file in `dir` with `mode`: 0, or a positive errno, or
// kOutOfMemory.
int CreateNewFile(const char* dir, mode_t mode, TempName& temp, NewFile& file) {
  // Linking an unnamed file in goes through /proc.
  if (!g_namedTempOnly.load(std::memory_order_relaxed) &&
      !g_unnamedCannotBeLinked.load(std::memory_order_relaxed) &&
      ::access("/proc/self/fd", X_OK) == 0) {
    file.fd = Uninterrupted([&] { return ::open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); });
    if (file.fd >= 0) {
      // Nobody else can reach it to hold it; locked for the instant it may
      // have a name of its own on the way to the target's.
      LockNewFile(file.fd);
      file.unnamed = true;
      return 0;
    }
    // Kernels and file systems without unnamed files answer one of these.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  }
  if (!temp.get()) return kOutOfMemory;
  file.fd = temp.Try([mode](const char* name) {
    int fd = Uninterrupted([&] {
      return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    });
    if (fd < 0) return fd;
    struct stat info;
    if (LockNewFile(fd) && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return fd;
    // Taken for a leftover in the instant before it was locked, and being
    // removed or gone: another name.
    ::close(fd);
    errno = EEXIST;
    return -1;
  });
  return file.fd >= 0 ? 0 : errno;
}

// Gives the new file the permission bits, owner and group of the file it
// replaces; a file for a new target has what its making gave it. An owner
// or group we may not give it away to (another user's file that we may
// write) leaves it ours, without the set-id bit that would then be ours;
// any other failure fails the save.
bool WidenAccess(int fd, const Target& target) {
  if (!target.exists) return true;
  mode_t mode = target.info.st_mode & 07777;
  auto refused = [] { return errno == EPERM || errno == EINVAL; };
  auto own = [&](uid_t uid, gid_t gid) {
    return Uninterrupted([&] { return ::fchown(fd, uid, gid); });
  };
  if (Checked([&] { return own(target.info.st_uid, target.info.st_gid); }) != 0) {
    if (!refused()) return false;
    mode &= ~static_cast<mode_t>(S_ISUID);
    if (own(static_cast<uid_t>(-1), target.info.st_gid) != 0) {
      if (!refused()) return false;
      mode &= ~static_cast<mode_t>(S_ISGID);
    }
  }
  // After fchown, which may clear the set-id bits.
  return Checked([&] { return Uninterrupted([&] { return ::fchmod(fd, mode); }); }) == 0;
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

// Gives the complete new file, open on `fd`, the target's name. A named one
// that could not be renamed keeps its own name: the caller removes it.
Placed PutInPlace(int fd, const NewFile& file, TempName& temp, const char* name) {
  if (!file.unnamed) {
    return Checked([&] { return ::rename(temp.get(), name); }) == 0 ? Placed::kDone
                                                                     : Placed::kFailed;
  }
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  auto link = [&](const char* to) {
    return Checked([&] { return ::linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW); });
  };
  // A name that is not yet taken can be linked directly.
  if (link(name) == 0) return Placed::kDone;
  if (errno != EEXIST) return LinkFailure();
  if (!temp.get()) return Placed::kFailed;
  // Otherwise under a name of its own, renamed over the target at once.
  if (temp.Try(link) != 0) return errno == EEXIST ? Placed::kFailed : LinkFailure();
  if (Checked([&] { return ::rename(temp.get(), name); }) == 0) return Placed::kDone;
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
  if (!dir) return kOutOfMemory;
  TempName temp(target.name);
  if (temp.get()) RemoveLeftovers(dir, temp);
  NewFile file;
  int made = CreateNewFile(dir, target.exists ? kPrivateMode : kFreshFileMode, temp, file);
  if (made != 0) {
    Free(dir);
    // A directory that refuses new files may still hold a target that may
    // be written: it is written in place, as opening it would allow.
    if ((made == EACCES || made == EPERM) && target.fd >= 0) {
      return Uninterrupted([&] { return ::ftruncate(target.fd, 0); }) == 0 &&
                     WriteContent(target.fd, true, write, context)
                 ? CFGSVR_SAVED
                 : CFGSVR_SAVE_FAILED;
    }
    return made;
  }
  bool ok = WriteContent(file.fd, true, write, context) && WidenAccess(file.fd, target);
  // Everything that can fail about the new file is known before it takes
  // the target's name, so that a failed save leaves the target as it was:
  // closing it reports what a file system kept back until then. A copy of
  // the descriptor keeps the file open for its link through /proc, and
  // its lock held until it has the target's name or is gone.
  int kept = ok ? ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0) : -1;
  bool named = !file.unnamed;
  if (kept < 0 && named) {
    ::unlink(temp.get());
    named = false;
  }
  ok = CloseFile(file.fd) && ok && kept >= 0;
  Placed placed = ok ? PutInPlace(kept, file, temp, target.name) : Placed::kFailed;
  if (placed != Placed::kDone && named) ::unlink(temp.get());
  if (kept >= 0) ::close(kept);
  if (placed == Placed::kCannotLink) {
    // Nothing has a name yet: the save starts again with a named file, and
    // so do all later ones.
    g_unnamedCannotBeLinked.store(true, std::memory_order_relaxed);
    Free(dir);
    return Replace(target, write, context);
  }
  // The one failure after the target has its new content: the directory's
  // sync, without which the rename may not survive a power cut.
  int result = placed != Placed::kDone ? CFGSVR_SAVE_FAILED
               : SyncDirectory(dir)    ? CFGSVR_SAVED
                                       : CFGSVR_SAVE_FAILED;
  Free(dir);
  return result;
}

}  // namespace

void UseNamedTempFilesOnly(bool namedOnly) {
  g_namedTempOnly.store(namedOnly, std::memory_order_relaxed);
}

void FailNthSaveStep(long n, int error) {
  g_stepArmed.store(false, std::memory_order_relaxed);
  g_stepCount.store(0, std::memory_order_relaxed);
  g_stepFailAt.store(n, std::memory_order_relaxed);
  g_stepError.store(error, std::memory_order_relaxed);
  g_stepArmed.store(n != 0, std::memory_order_relaxed);
}

long SaveStepsSinceArmed() { return g_stepCount.load(std::memory_order_relaxed); }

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
  SaveSignalHold hold;
  Target target;
  int found = FindTarget(path, target);
  if (found == 0 && target.fd >= 0 && !S_ISREG(target.info.st_mode)) {
    return WriteContent(target.fd, false, write, context) ? CFGSVR_SAVED : CFGSVR_SAVE_FAILED;
  }
  int result = found;
  if (found == 0) result = Replace(target, write, context);
  // A file made for a link that led nowhere goes again with the save.
  if (result != CFGSVR_SAVED && target.created && target.name) {
    struct stat now;
    if (::lstat(target.name, &now) == 0 && SameFile(now, target.info)) ::unlink(target.name);
  }
  return result;
}

}  // namespace nodus::crt
