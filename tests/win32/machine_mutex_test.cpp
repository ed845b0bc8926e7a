// The arbitration lock and the marks of the Win32 backend are one named mutex each: the lock's for
// the whole machine, a mark's for every process that shares the record it guards. Whatever
// another process left under the name, a process either uses that very mutex or refuses: it
// never takes a lock of its own under another name.
//
// This program plays the other process: it makes the object under the name (a mutex with a
// chosen security, or an object of another kind) and keeps it while a second copy of itself, the
// client, takes the lock or the mark through the backend's table and ends without letting go. A
// mutex that the client held comes back abandoned to this process; one that it did not is
// still free. The client's exit code says what it got (see Client).
// The library's platform header before <windows.h>, whose macros would otherwise replace the names
// of its constants.
#include "platform/platform.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/win32/mark_name.h"
#include "tulmex/tulmex.h"

namespace {

const tmx::PlatformCalls& Calls() { return *tmx::PlatformDefault(); }

constexpr DWORD kUse = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// The client's exit codes: what it was given, plus kPrivateName when the plain name (outside
// "Global\") names an object while it holds what it was given.
constexpr long kHad = 10;
constexpr long kRefused = 11;
constexpr long kPrivateName = 100;

// The mark's name: this program's record's, which the client, a copy of this program, shares.
std::string MarkName(int mark) { return tmx::win32::MarkName(static_cast<tmx::DWORD>(mark)); }

// What the client does: "lock", "mark N", "acquire16"; then it ends without letting go.
long Client(int argc, char** argv) {
  const std::string what = argv[2];
  std::string plain;
  bool had = false;
  if (what == "lock") {
    had = Calls().LockArbitration() != 0;
    plain = "tulmex.arbitration";
  } else if (what == "mark" && argc >= 4) {
    const int mark = std::atoi(argv[3]);
    had = Calls().TryLockMark(static_cast<tmx::DWORD>(mark)) != 0;
    plain = MarkName(mark);
  } else if (what == "acquire16") {
    const uint8_t scan = 32;
    int32_t result = -1;
    PortAcquire16(&scan, &result);
    had = result == 1;
    plain = "tulmex.arbitration";
  } else {
    return 2;
  }
  HANDLE other = OpenMutexA(SYNCHRONIZE, FALSE, plain.c_str());
  const long code = (had ? kHad : kRefused) + (other != nullptr ? kPrivateName : 0);
  std::fflush(stdout);
  ExitProcess(static_cast<UINT>(code));  // the mutex, if held, is left abandoned
}

long RunClient(const std::string& what) {
  return wintest::RunChild(wintest::ProgramBeside("tulmex_machine_mutex_test.exe") + " client " +
                           what);
}

// A security descriptor with the given access for everyone, or with an empty list (no access for
// anyone) when `everyone` is 0.
class Security {
 public:
  explicit Security(DWORD everyone) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid_);
    InitializeAcl(reinterpret_cast<ACL*>(acl_), sizeof acl_, ACL_REVISION);
    if (everyone != 0)
      AddAccessAllowedAce(reinterpret_cast<ACL*>(acl_), ACL_REVISION, everyone, sid_);
    InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor_, TRUE, reinterpret_cast<ACL*>(acl_), FALSE);
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
  }
  ~Security() { FreeSid(sid_); }
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  PSID sid_ = nullptr;
  DWORD acl_[64] = {};
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

struct Name {
  const char* what;    // the client's arguments
  std::string global;  // the name in "Global\"
};

void PrintTo(const Name& name, std::ostream* os) { *os << name.global; }

class MachineMutex : public ::testing::TestWithParam<Name> {};

// A mutex made elsewhere that lets everyone wait on it and release it, and no more: the client
// holds that very one. (Windows refuses such a mutex to a create, which asks for full access, and
// the client opens it for use; Wine gives it to the create.)
TEST_P(MachineMutex, AMutexMadeElsewhereThatLetsItSynchroniseIsUsed) {
  Security security(kUse);
  HANDLE mutex = CreateMutexA(security.get(), FALSE, GetParam().global.c_str());
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "left by another test";
  EXPECT_EQ(RunClient(GetParam().what), kHad);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED) << "the client held this mutex";
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

// A mutex that shuts everyone out, and the name taken by an object of another kind: the client
// gets nothing, and makes no lock of its own under another name.
TEST_P(MachineMutex, ANameThatCannotBeHadIsRefused) {
  Security shut(0);
  HANDLE mutex = CreateMutexA(shut.get(), FALSE, GetParam().global.c_str());
  ASSERT_NE(mutex, nullptr);
  SetLastError(0);
  EXPECT_EQ(OpenMutexA(kUse, FALSE, GetParam().global.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "this prefix keeps no "
                                                                        "security";
  EXPECT_EQ(RunClient(GetParam().what), kRefused);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "nobody took it";
  ReleaseMutex(mutex);
  CloseHandle(mutex);

  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, GetParam().global.c_str());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(RunClient(GetParam().what), kRefused);
  CloseHandle(event);
}

// Nothing under the name: the client makes the machine's mutex, open to every user for waiting
// and releasing, with full access for its maker.
TEST_P(MachineMutex, TheMutexMadeHereIsOpenToEveryLocalUser) {
  const wintest::NamedEvent ready("tulmex-test-held");
  wintest::ChildProcess client(wintest::ProgramBeside("tulmex_machine_mutex_test.exe") + " hold " +
                               ready.name() + " " + GetParam().what);
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(ready.Wait(10000));

  HANDLE mutex = OpenMutexA(kUse | READ_CONTROL, FALSE, GetParam().global.c_str());
  ASSERT_NE(mutex, nullptr) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT) << "held by the client";

  std::vector<char> descriptor(4096);
  DWORD needed = 0;
  ASSERT_TRUE(GetKernelObjectSecurity(mutex, DACL_SECURITY_INFORMATION, descriptor.data(),
                                      descriptor.size(), &needed));
  BOOL present = FALSE, defaulted = FALSE;
  ACL* acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted));
  ASSERT_TRUE(present && acl != nullptr);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  DWORD everyone_mask = 0, full_masks = 0;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&ace)));
    ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    if (EqualSid(&ace->SidStart, everyone)) {
      everyone_mask |= ace->Mask;
    } else if (ace->Mask == MUTEX_ALL_ACCESS) {
      ++full_masks;
    }
  }
  FreeSid(everyone);
  EXPECT_EQ(everyone_mask, kUse) << "every user waits and releases, and no more";
  EXPECT_EQ(full_masks, 1u) << "full access for the maker";

  client.Kill();
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

INSTANTIATE_TEST_SUITE_P(Lock, MachineMutex,
                         ::testing::Values(Name{"lock", "Global\\tulmex.arbitration"}));
INSTANTIATE_TEST_SUITE_P(Mark, MachineMutex,
                         ::testing::Values(Name{"mark 4", "Global\\" + MarkName(4)}));

// The light-weight acquire decides only under the machine's lock: it is granted with the lock,
// and refused while the lock cannot be had.
TEST(Arbitration, RefusedWithoutTheMachinesLock) {
  EXPECT_EQ(RunClient("acquire16"), kHad);
  Security shut(0);
  HANDLE mutex = CreateMutexA(shut.get(), FALSE, "Global\\tulmex.arbitration");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(RunClient("acquire16"), kRefused);
  CloseHandle(mutex);
}

// hold EVENT WHAT: takes the lock or the mark, sets the event and waits to be killed.
int Hold(int argc, char** argv) {
  bool had = false;
  if (std::strcmp(argv[3], "lock") == 0) {
    had = Calls().LockArbitration() != 0;
  } else if (std::strcmp(argv[3], "mark") == 0 && argc >= 5) {
    had = Calls().TryLockMark(static_cast<tmx::DWORD>(std::atoi(argv[4]))) != 0;
  }
  if (!had) return 3;
  if (!wintest::SetNamedEvent(argv[2])) return 4;
  Sleep(INFINITE);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "client") == 0) return static_cast<int>(Client(argc, argv));
  if (argc >= 4 && std::strcmp(argv[1], "hold") == 0) return Hold(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
