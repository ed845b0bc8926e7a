// The machine's named mutexes of the backend (the arbitration lock, the marks): one object for
// every process of the machine, whatever its session or rights, or none at all. A process that
// cannot have the one object gets nothing, never a lock of its own under another name, which
// would let it go on beside the processes that hold the real one.
#ifndef TULMEX_PLATFORM_WIN32_NAMED_MUTEX_H
#define TULMEX_PLATFORM_WIN32_NAMED_MUTEX_H

#include "platform/win32/win32.h"

// After platform.h, as that header requires.
#include <windows.h>

#include <string>
#include <vector>

namespace tmx::win32 {

// What every process needs of the mutex: wait on it and release it.
constexpr ::DWORD kMutexUse = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// The security of a mutex made here: every local user may use it (kMutexUse), its creator has
// full access. With the default security a mutex made by an elevated process, or by another
// user, could not be opened by the others. Where the system keeps no security (the 9x family)
// the descriptor cannot be made, and the mutex gets the default.
class OpenToEveryLocalUser {
 public:
  OpenToEveryLocalUser() {
    ::HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    ::DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size / sizeof(::DWORD) + 1);
    const BOOL have_user =
        size != 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!have_user) return;
    PSID creator = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    if (!::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone_))
      return;
    const ::DWORD acl_size = sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) +
                             ::GetLengthSid(everyone_) + ::GetLengthSid(creator);
    acl_.resize(acl_size / sizeof(::DWORD) + 1);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, kMutexUse, everyone_) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, creator) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE))
      return;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    made_ = true;
  }
  ~OpenToEveryLocalUser() {
    if (everyone_ != nullptr) ::FreeSid(everyone_);
  }
  OpenToEveryLocalUser(const OpenToEveryLocalUser&) = delete;
  OpenToEveryLocalUser& operator=(const OpenToEveryLocalUser&) = delete;

  SECURITY_ATTRIBUTES* Attributes() { return made_ ? &attributes_ : nullptr; }

 private:
  std::vector<::DWORD> user_;  // DWORDs: the token record and the list must be aligned
  std::vector<::DWORD> acl_;
  PSID everyone_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool made_ = false;
};

// Makes the mutex `full_name`, or opens the one that exists; one that another process made and
// that this process may not have with full access is opened for use only.
inline ::HANDLE MakeOrOpenMutex(const char* full_name, SECURITY_ATTRIBUTES* security) {
  ::HANDLE mutex = ::CreateMutexA(security, FALSE, full_name);
  if (mutex != nullptr || ::GetLastError() != ERROR_ACCESS_DENIED) return mutex;
  return ::OpenMutexA(kMutexUse, FALSE, full_name);
}

// The mutex `name` ("tulmex.arbitration") in the machine-wide namespace "Global\". Systems before
// Windows 2000 have no such namespace (they refuse the name as a path); their one namespace is
// the machine's, and there the plain name is used. Null, with the system's error, when the
// machine's mutex cannot be had: its name is taken by an object of another kind, or its security
// shuts this process out.
inline ::HANDLE OpenMachineMutex(const char* name) {
  OpenToEveryLocalUser security;
  const std::string global = std::string("Global\\") + name;
  ::HANDLE mutex = MakeOrOpenMutex(global.c_str(), security.Attributes());
  if (mutex != nullptr) return mutex;
  const ::DWORD error = ::GetLastError();
  if (error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_PATHNAME || error == ERROR_INVALID_NAME)
    return MakeOrOpenMutex(name, security.Attributes());
  return nullptr;
}

}  // namespace tmx::win32

#endif  // TULMEX_PLATFORM_WIN32_NAMED_MUTEX_H
