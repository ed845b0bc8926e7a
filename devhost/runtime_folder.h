// The checks that keep a runtime folder and its files to one user, or the system folder and its
// files to root and the system group (system_folder.h): made by the library's POSIX layer before
// it puts anything there, and by a device host before it makes its socket there, so that neither
// serves another user's folder or a folder reached through a link.
#ifndef TULMEX_DEVHOST_RUNTIME_FOLDER_H
#define TULMEX_DEVHOST_RUNTIME_FOLDER_H

#include <string>

struct stat;

namespace tmx::devhost {

// Makes the folder `root` where it is missing (each level made with mode 0700) and checks that
// it may serve as a runtime folder: a real folder, not a symbolic link, owned by this user, that
// no group member may write and that other users may not enter at all. Every level this call makes
// must then be this user's too. The system folder is never made here, and is taken only by root
// and the system group's members: a folder of root and that group with mode 2770. False with
// *error "FOLDER: what is wrong with it".
bool CheckRuntimeFolder(const std::string& root, std::string* error);

// Checks a file of the runtime folder that this process has open as `fd` (opened without
// following a link): a regular file of this user with one name only, that no other user may open;
// in the system folder a regular file of the system group with one name only, that nobody outside
// the group may open. False with *error "PATH: what is wrong with it".
bool CheckOwnFile(int fd, const std::string& path, std::string* error);
// The same check of a file already looked at (fstat of the descriptor).
bool CheckOwnFile(const struct ::stat& st, const std::string& path, std::string* error);

// Whether no process has the library loaded on the runtime folder `root`, decided as a loading
// process decides it: under the set-up lock "shared.lock", the shared record "shared.rec" is
// missing or its lock can be had exclusively. The next process to load the library then gives the
// record its load values. False too when the set-up lock cannot be had.
bool SharedRecordIdle(const std::string& root);

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_RUNTIME_FOLDER_H
