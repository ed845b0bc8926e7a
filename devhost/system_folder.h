// The machine's system runtime folder: one folder that every allowed user of the machine shares
// (a print spooler's user and the desktop's users alike), so that they arbitrate the port through
// one record. Its place and its group are fixed when the build is configured; nothing at run time
// moves them. Root and the members of the group may use it, nobody else.
//
// A runtime folder follows the system folder's rules exactly when its path is the system folder's;
// every other folder is one user's and keeps that user's rules (runtime_folder.h).
#ifndef TULMEX_DEVHOST_SYSTEM_FOLDER_H
#define TULMEX_DEVHOST_SYSTEM_FOLDER_H

#include <sys/types.h>

#include <string>

namespace tmx::devhost {

// The system folder's path and its group's name, as the build set them.
const char* SystemRoot();
const char* SystemGroup();

// Whether `root` names the system folder (repeated and trailing '/' aside).
bool IsSystemRoot(const std::string& root);

// The runtime folder a process uses: `tulmex_root` (TULMEX_ROOT) when not empty; else the system
// folder where something is in its place (a wrong entry there is refused, not passed over); else
// `xdg_runtime_dir`/tulmex; else /tmp/tulmex-<uid>.
std::string DefaultRoot(const char* tulmex_root, const char* xdg_runtime_dir);
// The same, from this process's environment.
std::string DefaultRootFromEnvironment();

// What mends a runtime folder `root` that this process cannot use, for a message.
std::string FolderAdvice(const std::string& root);

// The system group's id; false with *error when the system knows no such group.
bool SystemGroupId(gid_t* gid, std::string* error);

// Whether this process may use the system folder: it runs as root, or the system group is its
// group or one of its supplementary groups. False with *error saying why not.
bool ThisProcessMayEnter(std::string* error);

// Makes the system folder where it is missing (its parent must be there), owned by root and the
// system group with mode 2770, and sets an existing one to that owner and mode; only root may.
// A process that is not root and finds the folder there leaves it as it is: it is served as it
// stands, or refused by the folder's check. False with *error.
bool MakeSystemFolder(std::string* error);

// The mode of the files and sockets a process makes in the runtime folder `root`: 0660 in the
// system folder (its group inherited from the folder), else 0600.
mode_t RuntimeFileMode(const std::string& root);

// The folder that holds `path` (its text up to the last '/').
std::string FolderOf(const std::string& path);

// Opens (making it where it is missing) the file `path` of a runtime folder for reading and
// writing, without following a link: a lock or a record. In the system folder a file this call
// makes gets RuntimeFileMode whatever the umask, so that every member can open it. -1 with errno.
int OpenRuntimeFile(const std::string& path);

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_SYSTEM_FOLDER_H
