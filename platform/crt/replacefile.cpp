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

bool WriteAll(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    ssize_t written = ::write(fd, bytes, n);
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

// Where a save really goes: `path` with symbolic links on its last
// component followed, and what is there now.
struct Target {
  char* path = nullptr;  // owned
  bool exists = false;
  struct stat info {};
  ~Target() { Free(path); }
};

// Fills `target` for `path`: 0, a positive errno, or -1 when memory ran out.
int ResolveTarget(const char* path, Target& target) {
  target.path = CopyString(path);
  if (!target.path) return -1;
  char* link = static_cast<char*>(Allocate(kLinkBufferSize));
  if (!link) return -1;
  int result = ELOOP;
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    // A path that cannot be examined is treated as absent: creating the new
    // file beside it then reports why the directory refuses it.
    if (::lstat(target.path, &target.info) != 0) {
      target.exists = false;
      result = 0;
      break;
    }
    if (!S_ISLNK(target.info.st_mode)) {
      target.exists = true;
      result = 0;
      break;
    }
    ssize_t length = ::readlink(target.path, link, kLinkBufferSize);
    if (length < 0 || static_cast<std::size_t>(length) >= kLinkBufferSize) {
      result = length < 0 ? errno : ENAMETOOLONG;
      break;
    }
    // A relative link is relative to the directory that holds it.
    const char* slash = std::strrchr(target.path, '/');
    std::size_t keep =
        (link[0] != '/' && slash) ? static_cast<std::size_t>(slash - target.path) + 1 : 0;
    char* next = Join(target.path, keep, link, static_cast<std::size_t>(length));
    if (!next) {
      result = -1;
      break;
    }
    Free(target.path);
    target.path = next;
  }
  Free(link);
  return result;
}

uint64_t MixBits(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Creates a new file beside `target` with a name nobody else uses, mode
// 0666 less the umask, as any newly made file. Returns the descriptor and
// stores the name in *tempPath, or returns -1 with the cause in *error (a
// positive errno, or -1 when memory ran out).
int CreateTempBeside(const char* target, char** tempPath, int* error) {
  static std::atomic<uint64_t> sequence{0};
  const char* slash = std::strrchr(target, '/');
  std::size_t dirLength = slash ? static_cast<std::size_t>(slash - target) + 1 : 0;
  const char* base = target + dirLength;
  std::size_t stem = std::strlen(base);
  if (stem > kTempStemMax) stem = kTempStemMax;
  // dir/ "." stem "." suffix
  std::size_t length = dirLength + 1 + stem + 1 + kTempSuffixLength;
  char* name = static_cast<char*>(Allocate(length + 1));
  if (!name) {
    *error = -1;
    return -1;
  }
  std::memcpy(name, target, dirLength);
  name[dirLength] = '.';
  std::memcpy(name + dirLength + 1, base, stem);
  name[dirLength + 1 + stem] = '.';
  name[length] = '\0';
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t seed = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
                  (static_cast<uint64_t>(now.tv_sec) << 20);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    uint64_t bits = MixBits(seed ^ MixBits(sequence.fetch_add(1, std::memory_order_relaxed)));
    for (std::size_t i = 0; i < kTempSuffixLength; ++i) {
      name[length - kTempSuffixLength + i] = kAlphabet[bits % (sizeof kAlphabet - 1)];
      bits /= sizeof kAlphabet - 1;
    }
    int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      *tempPath = name;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  *error = errno;
  Free(name);
  return -1;
}

// Gives the new file the permission bits of the file it replaces, and its
// owner and group where we may (a failure there leaves the file ours).
bool KeepAccess(int fd, const struct stat& replaced) {
  if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) errno = 0;
  // After fchown, which may clear the set-id bits.
  return ::fchmod(fd, replaced.st_mode & 07777) == 0;
}

// Closes `fd`, retrying nothing: after EINTR the descriptor is gone anyway.
bool CloseFile(int fd) { return ::close(fd) == 0 || errno == EINTR; }

// Makes the data of `fd` durable before it replaces anything. File systems
// that cannot sync this kind of file have nothing to make durable.
bool SyncFile(int fd) { return ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP; }

}  // namespace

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
  Target target;
  if (int failure = ResolveTarget(path, target)) return failure;
  const char* base = std::strrchr(target.path, '/');
  base = base ? base + 1 : target.path;
  bool regular = true;
  if (target.exists) {
    if (S_ISDIR(target.info.st_mode)) return EISDIR;
    regular = S_ISREG(target.info.st_mode);
    // A protected file stays protected, as it would against opening it.
    if (regular && ::faccessat(AT_FDCWD, target.path, W_OK, AT_EACCESS) != 0) return errno;
  } else if (*base == '\0') {
    return EISDIR;
  }

  FileSizeSignalHold hold;
  char* tempPath = nullptr;
  int fd;
  if (regular) {
    int error = 0;
    fd = CreateTempBeside(target.path, &tempPath, &error);
    if (fd < 0) return error;
  } else {
    // A device or a pipe cannot be replaced: write into it, as it is.
    fd = ::open(target.path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
  }

  ReplacementSink sink(fd, regular);
  bool ok = (!regular || !target.exists || KeepAccess(fd, target.info)) && write(sink, context) &&
            (!regular || SyncFile(fd));
  ok = CloseFile(fd) && ok;
  if (regular) {
    ok = ok && ::rename(tempPath, target.path) == 0;
    if (!ok) ::unlink(tempPath);
    Free(tempPath);
  }
  return ok ? 0 : -1;
}

}  // namespace nodus::crt
