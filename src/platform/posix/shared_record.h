// A look at the shared record from outside the library, for tools and tests (devmon state, the
// system tests). The record itself is made by SharedRecordOpen (posix.h).
#ifndef TULMEX_PLATFORM_POSIX_SHARED_RECORD_H
#define TULMEX_PLATFORM_POSIX_SHARED_RECORD_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tmx::posix {

struct SharedRecordLook {
  // The record's first `size` bytes, mapped read-only; null when the runtime folder has no record
  // of that size (no process has ever loaded the library there).
  const void* record = nullptr;
  // Whether a process has the library loaded, decided as a loading process decides it: by whether
  // the record's lock could be had exclusively. A caller that has the library loaded itself is one
  // of them. When it is false, `record` holds what the last process left and the next load
  // replaces it with the load values.
  bool in_use = false;
  // The processes that have the library loaded (hold the record's lock), found through /proc, in
  // increasing order; `users_known` is false when /proc could not be read.
  bool users_known = false;
  std::vector<long> users;
};

// True when the runtime folder `root` has no shared record yet, or one that the library takes as
// its own: a regular file of this user (CheckOwnFile), reached without a link. Else false with
// *error "PATH: what is wrong with it". Opens nothing that could block (a FIFO in its place).
bool CheckSharedRecordFile(const std::string& root, std::string* error);

// Calls `look` with what the runtime folder `root` holds. Meanwhile it keeps loading processes
// out (through a lock on the record's file, and the set-up lock <root>/shared.lock for those of
// earlier builds), so no process sets the record up during the look. It leaves every lock on the
// record as it found it, makes no folder, and makes no file but that lock file. False with *error
// when `root` is not a folder, the lock cannot be had, or the record is there but fails
// CheckSharedRecordFile.
bool LookAtSharedRecord(const std::string& root, size_t size,
                        const std::function<void(const SharedRecordLook&)>& look,
                        std::string* error);

}  // namespace tmx::posix

#endif  // TULMEX_PLATFORM_POSIX_SHARED_RECORD_H
