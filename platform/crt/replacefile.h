// Replacing a file safely: the new content is written beside the target and
// takes its place only once it is complete and on disk, so that a failure at
// any point leaves the old file as it was.
#ifndef NODUS_PLATFORM_CRT_REPLACEFILE_H
#define NODUS_PLATFORM_CRT_REPLACEFILE_H

#include <sys/types.h>

#include <cstddef>
#include <type_traits>

namespace nodus::crt {

// Where the new content goes. Writes are unbuffered: callers gather their
// output into large blocks first.
class ReplacementSink {
 public:
  explicit ReplacementSink(int fd, bool writeBack) : fd_(fd), writeBack_(writeBack) {}
  ReplacementSink(const ReplacementSink&) = delete;
  ReplacementSink& operator=(const ReplacementSink&) = delete;

  // Appends `n` bytes; false when the file refused them.
  bool Write(const char* bytes, std::size_t n);

 private:
  int fd_;
  // Whether written data is handed to the disk while the rest is produced
  // (a file that is synced at the end), and how far that has gone.
  bool writeBack_;
  off_t written_ = 0;
  off_t handedOver_ = 0;
};

// Produces the whole new content through `sink`; false stops the
// replacement (the target then stays as it was).
using ReplacementWriter = bool (*)(ReplacementSink& sink, void* context);

// Replaces the file at `path` with what `write` produces (called once, or
// twice when the first new file turns out not to be linkable). A symbolic link at
// `path` is kept and the file it leads to is replaced; permission bits,
// owner and group are those of the replaced file. A device or a pipe cannot
// be replaced and is written into as it is. SIGPIPE and SIGXFSZ raised by
// the save's own writes are held back on the calling thread and taken off
// it again, the write failing instead; calls cut short by a signal are
// made again.
// Returns CFGSVR_SAVED (0) when the new content is in place;
// CFGSVR_SAVE_FAILED (-1) when `write` failed, a write, sync, close, change
// of mode or owner, link or rename failed, or memory ran out: the target is
// then as it was and nothing is left beside it, except after a failed sync
// of the directory, the one step that comes after the rename, when the
// target may hold the new content; a positive errno when the target or its
// directory refuses to be written.
// A new file left beside the target by a save that was killed is removed by
// the next save of the same target.
int ReplaceFile(const char* path, ReplacementWriter write, void* context);

// Test hook: with `namedOnly`, the new file is always made under a name of
// its own, as on file systems that cannot make unnamed files.
void UseNamedTempFilesOnly(bool namedOnly);

// Test hook: the n-th step of saves from now (1 = the next one) whose
// failure decides a result - a write, a sync of the file or of its
// directory, a close, a change of owner or mode, a link or a rename - fails
// with `error`, on whichever thread makes it; 0 disarms, -1 counts without
// failing.
void FailNthSaveStep(long n, int error);
// Steps made since the last FailNthSaveStep.
long SaveStepsSinceArmed();

// The same with any callable `bool(ReplacementSink&)`.
template <class Write>
int ReplaceFile(const char* path, Write&& write) {
  return ReplaceFile(
      path,
      [](ReplacementSink& sink, void* context) {
        return (*static_cast<std::remove_reference_t<Write>*>(context))(sink);
      },
      const_cast<void*>(static_cast<const void*>(&write)));
}

}  // namespace nodus::crt

#endif  // NODUS_PLATFORM_CRT_REPLACEFILE_H
