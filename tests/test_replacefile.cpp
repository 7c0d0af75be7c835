// Replacing a file: what a replacement leaves on disk when it succeeds, when
// its writer fails part-way, and when the target or its directory refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crt/replacefile.h"
#include "support/child.h"
#include "support/files.h"

namespace nodus::test {
namespace {

// Replaces `path` with `content`, written in pieces of `piece` bytes; the
// writer fails after `failAfter` pieces when that is not negative.
int Replace(const std::string& path, const std::string& content, std::size_t piece = 4096,
            int failAfter = -1) {
  return crt::ReplaceFile(path.c_str(), [&](crt::ReplacementSink& sink) {
    int pieces = 0;
    for (std::size_t at = 0; at < content.size(); at += piece) {
      if (pieces++ == failAfter) return false;
      std::size_t n = content.size() - at < piece ? content.size() - at : piece;
      if (!sink.Write(content.data() + at, n)) return false;
    }
    return true;
  });
}

TEST(ReplaceFile, ReplacesTheWholeContentAndLeavesNothingBeside) {
  const std::string contents[] = {"", "x", std::string(10000, 'n'), std::string(3 << 20, 'b')};
  TempDir dir;
  std::string path = dir.File("cfg.xml");
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    ASSERT_TRUE(WriteFile(path, std::string(5000, 'o')));
    ASSERT_EQ(Replace(path, content), 0);
    EXPECT_TRUE(ReadFile(path) == content);
    EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
  }
}

TEST(ReplaceFile, AFailingWriterLeavesTheTargetAsItWas) {
  const std::string old = "old content";
  const std::string content(1 << 20, 'n');
  for (int failAfter : {0, 1, 100, 255}) {
    SCOPED_TRACE(failAfter);
    TempDir dir;
    std::string path = dir.File("cfg.xml");
    ASSERT_TRUE(WriteFile(path, old));
    EXPECT_EQ(Replace(path, content, 4096, failAfter), -1);
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
    // A target that did not exist is not created.
    std::string fresh = dir.File("new.xml");
    EXPECT_EQ(Replace(fresh, content, 4096, failAfter), -1);
    EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
  }
}

TEST(ReplaceFile, RefusalsGiveTheirErrno) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  struct Case {
    const char* path;
    int error;
  };
  const Case cases[] = {{"absent/x.xml", ENOENT}, {"sub", EISDIR}, {"sub/", EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Replace(dir.File(c.path), "new"), c.error);
    EXPECT_EQ(ListDir(dir.path()), "sub");
    EXPECT_EQ(ListDir(dir.File("sub")), "");
  }
}

// --- What others can see while a replacement runs ---------------------------

// The user that tests run as when they need a second one.
constexpr uid_t kOtherUser = 65534;

bool Root() { return geteuid() == 0; }

// Becomes the second user, in a forked child; false when that fails.
bool BecomeOtherUser() { return setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0; }

mode_t ModeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Both kinds of new file: unnamed where the file system offers it, and the
// named one of file systems that do not.
struct TempKind {
  const char* label;
  bool namedOnly;
};
const TempKind kTempKinds[] = {{"unnamed", false}, {"named", true}};

class NamedTempFiles {
 public:
  explicit NamedTempFiles(bool namedOnly) { crt::UseNamedTempFilesOnly(namedOnly); }
  ~NamedTempFiles() { crt::UseNamedTempFilesOnly(false); }
};

// While the new content is being written, the directory holds the target
// alone (the new file has no name yet), or beside it a new file that only
// its owner may read.
TEST(ReplaceFile, TheNewFileIsHiddenOrPrivateUntilItIsWhole) {
  for (const TempKind& kind : kTempKinds) {
    SCOPED_TRACE(kind.label);
    NamedTempFiles named(kind.namedOnly);
    TempDir dir;
    std::string path = dir.File("cfg.xml");
    ASSERT_TRUE(WriteFile(path, "old"));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::string during;
    mode_t tempMode = 0;
    ASSERT_EQ(crt::ReplaceFile(path.c_str(),
                               [&](crt::ReplacementSink& sink) {
                                 during = ListDir(dir.path());
                                 std::string::size_type space = during.find(' ');
                                 if (space != std::string::npos) {
                                   tempMode = ModeOf(dir.File(during.substr(0, space)));
                                 }
                                 return sink.Write("new", 3);
                               }),
              0);
    if (kind.namedOnly) {
      EXPECT_EQ(during.substr(0, 9), ".cfg.xml.");
      EXPECT_EQ(during.substr(during.size() - 8), " cfg.xml");
      EXPECT_EQ(tempMode, 0600u);
    } else {
      EXPECT_EQ(during, "cfg.xml");
    }
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
  }
}

// A second user watches the directory and opens every name that appears in
// it, while its owner replaces a file only the owner may read, many times:
// the watcher never gets a descriptor of any of them.
TEST(ReplaceFile, AnotherUserWatchingTheDirectoryNeverOpensTheNewFile) {
  if (!Root()) GTEST_SKIP() << "needs root, to watch as a second user";
  constexpr int kSaves = 300;
  for (const TempKind& kind : kTempKinds) {
    SCOPED_TRACE(kind.label);
    NamedTempFiles named(kind.namedOnly);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string path = dir.File("cfg.xml");
    ASSERT_TRUE(WriteFile(path, "old"));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    int ready[2];
    int report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    pid_t watcher = fork();
    if (watcher == 0) {
      if (!BecomeOtherUser()) _exit(3);
      int watch = inotify_init1(IN_CLOEXEC);
      if (watch < 0 || inotify_add_watch(watch, dir.path().c_str(),
                                         IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        _exit(4);
      }
      if (::write(ready[1], "r", 1) != 1) _exit(5);
      long counts[2] = {0, 0};  // names tried, names opened
      alignas(inotify_event) char events[64 * 1024];
      for (bool stop = false; !stop;) {
        ssize_t n = ::read(watch, events, sizeof events);
        if (n <= 0) _exit(6);
        for (char* at = events; at < events + n;) {
          auto* event = reinterpret_cast<inotify_event*>(at);
          at += sizeof(inotify_event) + event->len;
          if (event->len == 0) continue;
          if (std::strcmp(event->name, "stop") == 0) {
            stop = true;
            continue;
          }
          ++counts[0];
          int fd = ::open(dir.File(event->name).c_str(), O_RDONLY | O_CLOEXEC);
          if (fd >= 0) {
            ++counts[1];
            ::close(fd);
          }
        }
      }
      _exit(::write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 7);
    }
    ASSERT_GT(watcher, 0);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const std::string content(64 * 1024, 'n');
    for (int i = 0; i < kSaves; ++i) ASSERT_EQ(Replace(path, content), 0);
    ASSERT_TRUE(WriteFile(dir.File("stop"), ""));
    long counts[2] = {-1, -1};
    EXPECT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    int status = 0;
    ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], ready[1], report[0], report[1]}) ::close(fd);
    std::printf("%s: %d saves, the watcher tried %ld names and opened %ld\n", kind.label, kSaves,
                counts[0], counts[1]);
    // Every save shows at least one name: the new file's or the target's.
    EXPECT_GE(counts[0], kSaves);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(ModeOf(path), 0600u);
  }
}

// --- Killed replacements -----------------------------------------------------

// A directory on a file system of the given type: the scratch directory
// when it is on one, else a tmpfs mounted for the test when we may mount.
class DirectoryOn {
 public:
  DirectoryOn(const char* type, long magic) {
    struct statfs info;
    if (::statfs(scratch_.path().c_str(), &info) == 0 && info.f_type == magic) {
      path_ = scratch_.path();
      return;
    }
    if (std::strcmp(type, "tmpfs") != 0 || !Root()) {
      why_ = std::string("no ") + type + " here to test on";
      return;
    }
    std::string mountPoint = scratch_.File("mnt");
    if (::mkdir(mountPoint.c_str(), 0755) != 0 ||
        ::mount("nodus-test", mountPoint.c_str(), "tmpfs", 0, "size=512m") != 0) {
      why_ = std::string("cannot mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = path_ = mountPoint;
  }
  ~DirectoryOn() {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  DirectoryOn(const DirectoryOn&) = delete;
  DirectoryOn& operator=(const DirectoryOn&) = delete;

  // Empty, with the reason in why(), when there is none.
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  TempDir scratch_;
  std::string path_;
  std::string mounted_;
  std::string why_;
};

constexpr long kTmpfsMagic = 0x01021994;
constexpr long kExt4Magic = 0xEF53;

// Writes `total` bytes of a pattern in blocks of 1 MB.
bool WritePattern(crt::ReplacementSink& sink, std::size_t total) {
  static const std::string block = [] {
    std::string b(1 << 20, 'n');
    for (std::size_t i = 0; i < b.size(); i += 64) b[i] = static_cast<char>('a' + (i >> 6) % 26);
    return b;
  }();
  for (std::size_t at = 0; at < total; at += block.size()) {
    if (!sink.Write(block.data(), std::min(block.size(), total - at))) return false;
  }
  return true;
}

// Runs a replacement of `path` with 100 MB in a child, killed after `delay`
// (never, when negative). The child's exit status, or -1 when it was killed.
int ReplaceInChild(const std::string& path, std::chrono::microseconds delay) {
  pid_t child = fork();
  if (child == 0) {
    _exit(crt::ReplaceFile(path.c_str(), [](crt::ReplacementSink& sink) {
            return WritePattern(sink, 100u << 20);
          }) & 0xFF);
  }
  if (child < 0) return -2;
  if (delay.count() >= 0) {
    timespec wait{static_cast<time_t>(delay.count() / 1000000),
                  static_cast<long>(delay.count() % 1000000) * 1000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    ::kill(child, SIGKILL);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether `listed` (ListDir's answer) is the target "cfg.xml" alone, or
// beside it one leftover of a killed save: ".cfg.xml." and eight letters or
// digits. A kill in the moment between the new file's name of its own and
// its rename over the target leaves that name behind.
bool TargetWithAtMostALeftover(const std::string& listed) {
  if (listed == "cfg.xml") return true;
  const std::string stem = ".cfg.xml.";
  const std::string tail = " cfg.xml";
  if (listed.size() != stem.size() + 8 + tail.size() || listed.compare(0, stem.size(), stem) != 0 ||
      listed.compare(listed.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  for (std::size_t i = stem.size(); i < stem.size() + 8; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(listed[i]))) return false;
  }
  return true;
}

// A replacement of 100 MB killed at points from its start to past its end
// leaves the old file or the new one, whole, and at most the killed save's
// own file beside it, which the next save removes.
TEST(ReplaceFile, AKilledReplacementLeavesOldOrNewAndNothingElse) {
  struct Case {
    const char* type;
    long magic;
  };
  const Case cases[] = {{"tmpfs", kTmpfsMagic}, {"ext4", kExt4Magic}};
  constexpr int kKills = 12;
  bool tested = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    DirectoryOn dir(c.type, c.magic);
    if (dir.path().empty()) {
      std::printf("%s: skipped, %s\n", c.type, dir.why().c_str());
      continue;
    }
    tested = true;
    std::string path = dir.path() + "/cfg.xml";
    const std::string old(1 << 20, 'o');
    ASSERT_TRUE(WriteFile(path, old));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ReplaceInChild(path, std::chrono::microseconds(-1)), 0);
    auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    const std::string fresh = ReadFile(path);
    ASSERT_EQ(fresh.size(), 100u << 20);
    int killed = 0;
    int leftOld = 0;
    int leftovers = 0;
    for (int i = 0; i < kKills; ++i) {
      // From the start to a little past the time a whole replacement took.
      auto delay = whole * i * 11 / (10 * (kKills - 1));
      SCOPED_TRACE(delay.count());
      ASSERT_TRUE(WriteFile(path, old));
      int code = ReplaceInChild(path, delay);
      if (code == -1) ++killed;
      EXPECT_TRUE(code == -1 || code == 0) << code;
      std::string listed = ListDir(dir.path());
      EXPECT_TRUE(TargetWithAtMostALeftover(listed)) << listed;
      std::string now = ReadFile(path);
      EXPECT_TRUE(now == old || now == fresh) << now.size();
      if (now == old) ++leftOld;
      if (listed != "cfg.xml") {
        ++leftovers;
        // The next save of the file removes what the killed one left.
        ASSERT_EQ(ReplaceInChild(path, std::chrono::microseconds(-1)), 0);
        EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
      }
    }
    std::printf("%s: a whole replacement took %lld ms; %d of %d kills landed, %d left the old "
                "file, %d the new one, %d a file of their own that the next save removed\n",
                c.type, static_cast<long long>(whole.count() / 1000), killed, kKills, leftOld,
                kKills - leftOld, leftovers);
    EXPECT_GT(killed, 0);
  }
  if (!tested) GTEST_SKIP() << "neither tmpfs nor ext4 available";
}

// Where /proc cannot tell a descriptor's file or give an unnamed file a name
// (here a /proc that is an empty stand-in, in a mount namespace of its own),
// links are followed by their text and the new file is a named one.
TEST(ReplaceFile, WorksWithoutAUsableProc) {
  if (!Root()) GTEST_SKIP() << "needs root, to mount over /proc in a namespace of its own";
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0755), 0);
  std::string target = dir.File("real/cfg.xml");
  ASSERT_TRUE(WriteFile(target, "old"));
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  std::string link = dir.File("link.xml");
  ASSERT_EQ(::symlink("real/cfg.xml", link.c_str()), 0);
  ChildResult r = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("nodus-test", "/proc", "tmpfs", 0, nullptr) != 0 ||
        ::mkdir("/proc/self", 0755) != 0 || ::mkdir("/proc/self/fd", 0755) != 0) {
      return 99;
    }
    // Straight out: a leak checker at exit would need the real /proc.
    _exit(Replace(link, "new") & 0xFF);
  });
  if (r.exitCode == 99) GTEST_SKIP() << "cannot mount over /proc here";
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(ListDir(dir.File("real")), "cfg.xml");
  EXPECT_EQ(ListDir(dir.path()), "link.xml real");
}

// --- Links, refused directories ----------------------------------------------

// What open(2) answers for `path` with `flags`: 0 or its errno. A file it
// creates at `leadsTo`, where the link leads, is removed again.
int OpenAnswer(const std::string& path, int flags, const std::string& leadsTo) {
  bool existed = FileExists(leadsTo);
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (!existed) ::unlink(leadsTo.c_str());
  return 0;
}

// A link that another user planted in a sticky directory that everybody
// may write to is followed exactly when open(2) would follow it, whatever
// this machine's link protection says.
TEST(ReplaceFile, APlantedLinkIsFollowedOnlyAsOpenWouldFollowIt) {
  if (!Root()) GTEST_SKIP() << "needs root, to plant a link as a second user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string shared = dir.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::string victim = dir.File("victim.xml");
  ASSERT_TRUE(WriteFile(victim, "victim's"));
  struct Case {
    const char* label;
    std::string to;
    int probeFlags;  // how an open for writing would meet the link
  };
  const Case cases[] = {{"to an existing file", victim, O_WRONLY},
                        {"to no file yet", dir.File("absent.xml"), O_WRONLY | O_CREAT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string link = shared + "/cfg.xml";
    ::unlink(link.c_str());
    ChildResult planted = InChild([&] {
      return BecomeOtherUser() && ::symlink(c.to.c_str(), link.c_str()) == 0 ? 0 : 1;
    });
    ASSERT_EQ(planted.exitCode, 0);
    int expected = OpenAnswer(link, c.probeFlags, c.to);
    std::string before = ReadFile(c.to);
    EXPECT_EQ(Replace(link, "new"), expected);
    EXPECT_EQ(ReadFile(c.to), expected == 0 ? "new" : before);
    EXPECT_EQ(ListDir(shared), "cfg.xml");
    std::printf("%s: open gives %d, and so does the replacement\n", c.label, expected);
    ::unlink(dir.File("absent.xml").c_str());
  }
}

// Runs `body` as the second user when the tests run as root, so that
// permission checks apply.
int AsUnprivileged(const std::function<int()>& body) {
  return InChild([&] { return !Root() || BecomeOtherUser() ? body() : 253; }).exitCode;
}

// A file that may be written in a directory that refuses new files is
// written in place; one that may not be written keeps its content.
TEST(ReplaceFile, ADirectoryThatRefusesNewFilesGetsItsFileWrittenInPlace) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string locked = dir.File("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  std::string writable = locked + "/open.xml";
  std::string readOnly = locked + "/ro.xml";
  ASSERT_TRUE(WriteFile(writable, std::string(10000, 'o')));
  ASSERT_TRUE(WriteFile(readOnly, "keep"));
  ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(readOnly.c_str(), 0644), 0);
  struct stat before;
  ASSERT_EQ(::stat(writable.c_str(), &before), 0);
  if (!Root()) {
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  }
  struct Case {
    std::string path;
    int expected;
    std::string content;
  };
  const Case cases[] = {{writable, 0, "new"}, {readOnly, EACCES, "keep"},
                        {locked + "/new.xml", EACCES, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int code = AsUnprivileged([&] { return Replace(c.path, "new") & 0xFF; });
    ASSERT_NE(code, 253) << "cannot drop privileges";
    EXPECT_EQ(code, c.expected);
    EXPECT_EQ(ReadFile(c.path), c.content);
  }
  struct stat after;
  ASSERT_EQ(::stat(writable.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ModeOf(writable), 0666u);
  EXPECT_EQ(ListDir(locked), "open.xml ro.xml");
  ::chmod(locked.c_str(), 0755);
}

// A directory that may be written but not read cannot be synced after the
// rename; the replacement stands all the same.
TEST(ReplaceFile, ADirectoryThatCannotBeReadStillGetsTheNewFile) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string blind = dir.File("blind");
  ASSERT_EQ(::mkdir(blind.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(blind.c_str(), 0333), 0);
  std::string path = blind + "/cfg.xml";
  int code = AsUnprivileged([&] { return Replace(path, "new") & 0xFF; });
  ASSERT_NE(code, 253) << "cannot drop privileges";
  EXPECT_EQ(code, 0);
  ::chmod(blind.c_str(), 0755);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ListDir(blind), "cfg.xml");
}

// A member of a file's group who may write it but not give a file away to
// its owner: the new file is the member's, in the file's group, with its
// permission bits but for the set-user-id bit, which would now be the
// member's.
TEST(ReplaceFile, AGroupMembersSaveKeepsTheGroupAndDropsTheSetUserIdBit) {
  if (!Root()) GTEST_SKIP() << "needs root, to save as a second user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string path = dir.File("cfg.xml");
  ASSERT_TRUE(WriteFile(path, "old"));
  ASSERT_EQ(::chown(path.c_str(), 0, kOtherUser), 0);
  ASSERT_EQ(::chmod(path.c_str(), 06664), 0);
  EXPECT_EQ(AsUnprivileged([&] { return Replace(path, "new") & 0xFF; }), 0);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(info.st_uid, kOtherUser);
  EXPECT_EQ(info.st_gid, kOtherUser);
  EXPECT_EQ(info.st_mode & 07777, 02664u);
  ::chmod(dir.path().c_str(), 0700);
}

// --- Signals -----------------------------------------------------------------

// The calling thread's signal mask, one character per signal, so that masks
// compare whatever sigset_t holds beyond the kernel's part.
std::string ThreadMask() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::string bits;
  for (int signal = 1; signal < NSIG; ++signal) bits += sigismember(&mask, signal) == 1 ? '1' : '0';
  return bits;
}

bool Pending(int signal) {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

// A signal that the save's own writes raise, whose default action ends the
// process (SIGPIPE from a pipe whose reader has gone, SIGXFSZ from a limit
// on file sizes), never reaches the host: the save fails, the signal is not
// left pending and the thread's mask is as it was. One the host had pending
// before the save stays pending.
TEST(ReplaceFile, ASignalTheSaveRaisesNeverReachesTheHost) {
  struct Case {
    const char* label;
    int signal;
    bool blockedBefore;  // by the host, on the saving thread
    bool pendingBefore;  // raised by the host before the save
  };
  const Case cases[] = {{"SIGPIPE", SIGPIPE, false, false},
                        {"SIGPIPE blocked by the host", SIGPIPE, true, false},
                        {"SIGPIPE pending before", SIGPIPE, true, true},
                        {"SIGXFSZ", SIGXFSZ, false, false},
                        {"SIGXFSZ blocked by the host", SIGXFSZ, true, false},
                        {"SIGXFSZ pending before", SIGXFSZ, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::string path = dir.File("cfg.xml");
    bool pipe = c.signal == SIGPIPE;
    if (pipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    ChildResult r = InForkedChild(
        [&] {
          sigset_t one;
          sigemptyset(&one);
          sigaddset(&one, c.signal);
          if (c.blockedBefore && pthread_sigmask(SIG_BLOCK, &one, nullptr) != 0) return 100;
          if (c.pendingBefore && raise(c.signal) != 0) return 101;
          const std::string before = ThreadMask();
          // More than a pipe holds, or than the limit lets through.
          const std::string content(1 << 20, 'n');
          int result;
          if (pipe) {
            // The reader goes as soon as the save has the pipe open.
            std::thread reader([&] { ::close(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); });
            result = Replace(path, content);
            reader.join();
          } else {
            rlimit limit{4096, 4096};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 102;
            result = Replace(path, content);
          }
          if (result != -1) return 1;
          if (ThreadMask() != before) return 2;
          if (Pending(c.signal) != c.pendingBefore) return 3;
          return 0;
        },
        30);
    EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ListDir(dir.path()), pipe ? "cfg.xml" : "");
  }
}

std::atomic<int> g_interruptions{0};

// A handler installed without SA_RESTART cuts every wait short: the save's
// open of a pipe, waiting for a reader while a timer interrupts it again and
// again, is made again each time, and the save completes when the reader
// comes.
TEST(ReplaceFile, ASignalWhileTheSaveWaitsForAReaderDoesNotFailIt) {
  TempDir dir;
  std::string path = dir.File("pipe.xml");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  constexpr int kInterruptions = 20;
  ChildResult r = InForkedChild(
      [&] {
        struct sigaction action {};
        action.sa_handler = [](int) { g_interruptions.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        if (sigaction(SIGALRM, &action, nullptr) != 0) return 100;
        // The reader thread never takes the timer's signal: the saving
        // thread does, while its open waits.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        std::string received;
        std::atomic<bool> returned{false};
        std::thread reader([&] {
          while (g_interruptions.load() < kInterruptions && !returned.load()) {
            std::this_thread::yield();
          }
          received = ReadFile(path);
        });
        pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
        itimerval every{{0, 2000}, {0, 2000}};
        if (setitimer(ITIMER_REAL, &every, nullptr) != 0) return 101;
        int result = Replace(path, "new");
        returned.store(true);
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        if (result != 0) {
          // The reader waits in its open for a writer: one that goes at once.
          int writer;
          while ((writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            std::this_thread::yield();
          }
          ::close(writer);
        }
        reader.join();
        if (result != 0) return 1;
        if (g_interruptions.load() < kInterruptions) return 2;
        return received == "new" ? 0 : 3;
      },
      30);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// --- Result codes ------------------------------------------------------------

// Each step of a save whose failure decides its result (a write, the syncs,
// the close, the change of owner and mode, a link or rename) made to fail in
// turn, for both kinds of new file and for a target that exists and one that
// does not yet: every failure gives -1, and leaves the target byte for byte
// as it was (or absent) and nothing beside it - but for the directory's sync,
// the last step, which comes after the rename, so that the target then holds
// the new content.
TEST(ReplaceFile, AFailedStepGivesMinusOneAndLeavesTheTargetAsItWas) {
  struct Case {
    const char* label;
    bool namedOnly;
    bool exists;
  };
  const Case cases[] = {{"unnamed, existing target", false, true},
                        {"named, existing target", true, true},
                        {"unnamed, new target", false, false},
                        {"named, new target", true, false}};
  const std::string old = "old content";
  const std::string content(4 * 4096 + 10, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NamedTempFiles named(c.namedOnly);
    auto fresh = [&](TempDir& dir) {
      std::string path = dir.File("cfg.xml");
      if (c.exists) {
        EXPECT_TRUE(WriteFile(path, old));
        EXPECT_EQ(::chmod(path.c_str(), 0640), 0);
      }
      return path;
    };
    long steps = 0;
    {
      TempDir dir;
      std::string path = fresh(dir);
      crt::FailNthSaveStep(-1, 0);
      ASSERT_EQ(Replace(path, content), 0);
      steps = crt::SaveStepsSinceArmed();
      crt::FailNthSaveStep(0, 0);
    }
    // At least the five writes, the two syncs and the close.
    EXPECT_GE(steps, 8);
    for (long n = 1; n <= steps; ++n) {
      SCOPED_TRACE(n);
      TempDir dir;
      std::string path = fresh(dir);
      crt::FailNthSaveStep(n, EIO);
      int result = Replace(path, content);
      crt::FailNthSaveStep(0, 0);
      EXPECT_EQ(result, -1);
      if (n == steps) {
        EXPECT_TRUE(ReadFile(path) == content);
      } else if (c.exists) {
        EXPECT_EQ(ReadFile(path), old);
        EXPECT_EQ(ModeOf(path), 0640u);
      }
      EXPECT_EQ(ListDir(dir.path()), c.exists || n == steps ? "cfg.xml" : "");
    }
    std::printf("%s: %ld steps, each failed in turn\n", c.label, steps);
  }
}

// --- Leftovers ---------------------------------------------------------------

// Both ends of a pipe, closed with it.
struct Pipe {
  int out = -1;
  int in = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      out = ends[0];
      in = ends[1];
    }
  }
  ~Pipe() {
    ::close(out);
    ::close(in);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

// A replacement of `path` in a child that writes 10 MB, tells `ready` and
// waits for a byte on `go` before it writes its last bytes. A child still
// running when the test ends is killed.
class Replacement {
 public:
  Replacement(const std::string& path, int ready, int go) : pid_(fork()) {
    if (pid_ != 0) return;
    int result = crt::ReplaceFile(path.c_str(), [&](crt::ReplacementSink& sink) {
      char byte = 0;
      return WritePattern(sink, 10u << 20) && ::write(ready, "r", 1) == 1 &&
             ::read(go, &byte, 1) == 1 && sink.Write("end", 3);
    });
    _exit(result & 0xFF);
  }
  ~Replacement() {
    if (pid_ > 0) Kill();
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Its exit status, or -1 when a signal ended it.
  int Wait() {
    int status = 0;
    pid_t waited = waitpid(pid_, &status, 0);
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Kill() {
    ::kill(pid_, SIGKILL);
    return Wait();
  }

 private:
  pid_t pid_;
};

// The names in `dir` other than `known`, space-separated.
std::string OthersIn(const std::string& dir, const std::string& known) {
  std::string others;
  std::string all = ListDir(dir) + " ";
  for (std::string::size_type at = 0, space; (space = all.find(' ', at)) != std::string::npos;
       at = space + 1) {
    std::string name = all.substr(at, space - at);
    if (!name.empty() && (" " + known + " ").find(" " + name + " ") == std::string::npos) {
      others += (others.empty() ? "" : " ") + name;
    }
  }
  return others;
}

// A save killed while it writes its named new file leaves that file beside
// the target; the next save of the same target removes it, and keeps the new
// file of a save still running beside it and every name that does not have
// exactly the shape of this target's new files.
TEST(ReplaceFile, TheNextSaveRemovesAKilledSavesLeftoverOnly) {
  NamedTempFiles named(true);
  TempDir dir;
  std::string path = dir.File("cfg.xml");
  ASSERT_TRUE(WriteFile(path, "old"));
  // Names like a leftover's that are not one of this target's, and how each
  // is made.
  struct LookAlike {
    const char* name;
    enum { kFile, kDirectory, kPipe, kLink } kind;
  };
  const LookAlike lookAlikes[] = {
      {".cfg.xml.abcdefg", LookAlike::kFile},     {".cfg.xml.abcdefghi", LookAlike::kFile},
      {".cfg.xml.abcdefg-", LookAlike::kFile},    {".cfg.xml.abcdefgh.bak", LookAlike::kFile},
      {"cfg.xml.abcdefgh", LookAlike::kFile},     {".cfg.xmlXabcdefgh", LookAlike::kFile},
      {".cfg.xm.abcdefgh", LookAlike::kFile},     {".other.xml.abcdefgh", LookAlike::kFile},
      {".cfg.xml.Directory", LookAlike::kDirectory}, {".cfg.xml.pipePipe", LookAlike::kPipe},
      {".cfg.xml.linkLink", LookAlike::kLink}};
  std::string kept = "cfg.xml";
  for (const LookAlike& l : lookAlikes) {
    std::string at = dir.File(l.name);
    switch (l.kind) {
      case LookAlike::kFile:
        ASSERT_TRUE(WriteFile(at, "theirs"));
        break;
      case LookAlike::kDirectory:
        ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
        break;
      case LookAlike::kPipe:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case LookAlike::kLink:
        ASSERT_EQ(::symlink("cfg.xml", at.c_str()), 0);
        break;
    }
    kept += std::string(" ") + l.name;
  }
  Pipe ready;
  Pipe go;
  char byte;
  // Still running, its new file beside the target; started first, as a save
  // that starts removes what it finds left over.
  Replacement running(path, ready.in, go.out);
  ASSERT_EQ(::read(ready.out, &byte, 1), 1);
  const std::string live = OthersIn(dir.path(), kept);
  ASSERT_EQ(live.size(), 17u) << live;
  kept += " " + live;
  // Killed in the middle of its writing.
  Replacement killed(path, ready.in, go.out);
  ASSERT_EQ(::read(ready.out, &byte, 1), 1);
  ASSERT_EQ(killed.Kill(), -1);
  const std::string leftover = OthersIn(dir.path(), kept);
  ASSERT_EQ(leftover.size(), 17u) << leftover;
  EXPECT_EQ(leftover.substr(0, 9), ".cfg.xml.");
  EXPECT_EQ(ReadFile(dir.File(leftover)).size(), 10u << 20);
  EXPECT_EQ(ReadFile(path), "old");

  EXPECT_EQ(Replace(path, "next"), 0);
  EXPECT_EQ(ReadFile(path), "next");
  EXPECT_EQ(OthersIn(dir.path(), kept), "");
  EXPECT_TRUE(FileExists(dir.File(live)));
  for (const LookAlike& l : lookAlikes) {
    if (l.kind == LookAlike::kFile) {
      EXPECT_EQ(ReadFile(dir.File(l.name)), "theirs") << l.name;
    }
  }
  // The running save ends as it would have.
  ASSERT_EQ(::write(go.in, "g", 1), 1);
  EXPECT_EQ(running.Wait(), 0);
  EXPECT_EQ(ReadFile(path).size(), (10u << 20) + 3);
  EXPECT_FALSE(FileExists(dir.File(live)));
  EXPECT_EQ(OthersIn(dir.path(), kept), "");
}

// Saves of one target from several threads at once, each looking for
// leftovers as it starts: none takes another's new file for one, so every
// save returns 0, and the target ends whole with nothing beside it.
TEST(ReplaceFile, ManyThreadsSavingOneTargetKeepEachOthersNewFiles) {
  constexpr int kThreads = 4;
  constexpr int kSaves = 100;
  for (const TempKind& kind : kTempKinds) {
    SCOPED_TRACE(kind.label);
    NamedTempFiles named(kind.namedOnly);
    TempDir dir;
    std::string path = dir.File("cfg.xml");
    ASSERT_TRUE(WriteFile(path, "old"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string content(64 * 1024 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kSaves; ++i) {
          if (Replace(path, content) != 0) failures.fetch_add(1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::string now = ReadFile(path);
    ASSERT_GE(now.size(), 64u * 1024);
    std::size_t t = now.size() - 64 * 1024;
    EXPECT_LT(t, static_cast<std::size_t>(kThreads));
    EXPECT_TRUE(now == std::string(now.size(), static_cast<char>('a' + t)));
    EXPECT_EQ(ListDir(dir.path()), "cfg.xml");
  }
}

// --- The umask ---------------------------------------------------------------

// Ends the process at its next umask(2), from now on.
bool ForbidUmask() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_umask, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A save never sets the process's umask, which other threads' new files
// depend on, not even for a moment, with /proc or without: the new file of
// a new target gets 0666 less the umask from the kernel.
TEST(ReplaceFile, TheUmaskIsNeverChanged) {
  struct Case {
    const char* label;
    bool withoutProc;
  };
  const Case cases[] = {{"with /proc", false}, {"without /proc", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.withoutProc && !Root()) {
      std::printf("%s: skipped, needs root to mount over /proc\n", c.label);
      continue;
    }
    for (const TempKind& kind : kTempKinds) {
      SCOPED_TRACE(kind.label);
      NamedTempFiles named(kind.namedOnly);
      TempDir dir;
      std::string path = dir.File("new.xml");
      ChildResult r = InForkedChild(
          [&] {
            if (c.withoutProc &&
                (unshare(CLONE_NEWNS) != 0 ||
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("nodus-test", "/proc", "tmpfs", 0, nullptr) != 0)) {
              return 99;
            }
            ::umask(027);
            if (!ForbidUmask()) return 98;
            return Replace(path, "new") & 0xFF;
          },
          30);
      if (r.exitCode == 99 || r.exitCode == 98) {
        std::printf("%s: skipped, no namespace or filter here\n", c.label);
        continue;
      }
      EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(ReadFile(path), "new");
      EXPECT_EQ(ModeOf(path), 0640u);
    }
  }
}

}  // namespace
}  // namespace nodus::test
