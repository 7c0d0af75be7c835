// One edit of a file at a time: a lock held from before the load to after
// the save, so that no edit saves over another that it did not see.
#ifndef NODUS_CFGTOOL_EDITLOCK_H
#define NODUS_CFGTOOL_EDITLOCK_H

#include <string>

namespace cfgtool {

// An exclusive flock on ".NAME.cfgtool-lock" in the directory of the file
// NAME (after following links, so that every name of one file shares one
// lock). The lock is on a file of its own because a save replaces the
// target's inode: a lock on the target would be on the old file. The lock
// file is removed when the lock is let go; see editlock.cpp for why that is
// safe.
class EditLock {
 public:
  // How long an edit waits for another to finish before giving up.
  static constexpr int kWaitMilliseconds = 10000;

  EditLock() = default;
  ~EditLock();
  EditLock(const EditLock&) = delete;
  EditLock& operator=(const EditLock&) = delete;

  // Takes the lock for `file`, waiting up to kWaitMilliseconds; false with
  // the reason in `why` ("locked by another edit", or why the lock file
  // cannot be made).
  bool Take(const std::string& file, std::string& why);

  // The lock file's path for `file`, as Take makes it.
  static std::string PathFor(const std::string& file);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace cfgtool

#endif  // NODUS_CFGTOOL_EDITLOCK_H
