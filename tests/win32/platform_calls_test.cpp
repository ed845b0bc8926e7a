// The Win32 backend's threads, marks, module file names, profile files, folders, registry and
// window posts under Wine, called through the table the DLL uses. A mark is shared by every
// process that shares the record: a second copy of this program (started with "hold-mark") holds
// one for the test, and a run with "--block-mark-names" first takes the marks' names with objects
// of another kind, so that no mark can be had: every one is refused, none is kept by the process
// alone.
// The library's platform header before <windows.h>, whose macros would otherwise replace the names
// of its constants.
#include "platform/platform.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alert_window.h"
#include "child_process.h"
#include "platform/win32/mark_name.h"

namespace {

const tmx::PlatformCalls& Calls() { return *tmx::PlatformDefault(); }

// The macros of <windows.h> stand for the table's constants of the same names.
tmx::HKEY CurrentUser() { return reinterpret_cast<tmx::HKEY>(HKEY_CURRENT_USER); }

// Set in main before the tests run; it decides which of the Marks tests are skipped.
bool g_names_blocked = false;

// Only builds the path and creates nothing. GetTempPathA ends its result with a backslash, and the
// process id keeps parallel runs apart.
std::string TempFolder(const char* what) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  return std::string(temp) + "tulmex-" + what + "-" + std::to_string(GetCurrentProcessId());
}

// Reads the raw file without the profile calls, so a test sees what is really on disk. A file that
// cannot be opened gives an empty string.
std::string Bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// ---- Threads ----

HANDLE g_go = nullptr;
// The entries take no argument, so they report to the test through these globals, which each test
// resets before it starts a thread.
std::atomic<DWORD> g_entry_thread{0};
std::atomic<bool> g_entry_done{false};

void WaitingEntry() {
  g_entry_thread = GetCurrentThreadId();
  WaitForSingleObject(g_go, 5000);
  g_entry_done = true;
}

TEST(StartThread, RunsTheEntryOnANewThreadWithoutWaitingForIt) {
  g_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_entry_thread = 0;
  g_entry_done = false;
  ASSERT_TRUE(Calls().StartThread(WaitingEntry));
  // Returned while the entry still waits for this thread.
  EXPECT_FALSE(g_entry_done);
  SetEvent(g_go);
  // The test has no handle of the thread to wait on, so it polls, for at most 500 * 10 ms = 5 s.
  for (int i = 0; i < 500 && !g_entry_done; ++i) Sleep(10);
  EXPECT_TRUE(g_entry_done);
  EXPECT_NE(g_entry_thread, 0u);
  EXPECT_NE(g_entry_thread, GetCurrentThreadId());
  CloseHandle(g_go);
}

TEST(StartThread, RefusesANullEntry) {
  // Cleared first, so that an error code left by an earlier call cannot pass for the one expected
  // here.
  SetLastError(0);
  EXPECT_FALSE(Calls().StartThread(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

void LoadThenLeave() {
  HMODULE module = LoadLibraryA("morlept.dll");
  // Stored after the load: once the test sees an id other than 0, the module is already in the
  // process.
  g_entry_thread = GetCurrentThreadId();
  WaitForSingleObject(g_go, 5000);
  Calls().FreeLibraryAndExitThread(module, 7);
  g_entry_done = true;  // not reached: the thread has ended
}

TEST(FreeLibraryAndExitThread, GivesBackTheLoadAndEndsTheThreadWithItsCode) {
  // The thread's load has to be the only one, or giving it back would not unload the module and
  // the last check would fail.
  ASSERT_EQ(GetModuleHandleA("morlept.dll"), nullptr);
  g_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_entry_thread = 0;
  g_entry_done = false;
  ASSERT_TRUE(Calls().StartThread(LoadThenLeave));
  for (int i = 0; i < 500 && g_entry_thread == 0; ++i) Sleep(10);
  // Opened while the thread still waits for g_go. The handle keeps the ended thread's exit code
  // readable, and the id cannot pass to another thread meanwhile.
  HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, g_entry_thread);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(GetModuleHandleA("morlept.dll"), nullptr);
  SetEvent(g_go);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(g_entry_done);
  EXPECT_EQ(GetModuleHandleA("morlept.dll"), nullptr);
  CloseHandle(thread);
  CloseHandle(g_go);
}

// ---- Marks ----

// A thread that takes a mark and keeps it until told to let go, or to end without letting go.
class MarkHolder {
 public:
  // Returns after the thread has tried the mark, or after 10 s, so taken() can be asked at once.
  // The thread starts in the body, when the events and flags it uses are already initialized.
  explicit MarkHolder(tmx::DWORD mark) : mark_(mark) {
    thread_ = std::thread([this] {
      taken_ = Calls().TryLockMark(mark_) != 0;
      SetEvent(ready_);
      WaitForSingleObject(release_, 10000);
      // Without this call the thread ends as the owner of the mark, which is the case that
      // End(false) produces.
      if (unlock_) Calls().UnlockMark(mark_);
    });
    WaitForSingleObject(ready_, 10000);
  }
  // Also ends the thread when a failed ASSERT leaves the test early; joining is needed because
  // destroying a joinable std::thread ends the process.
  ~MarkHolder() { End(false); }
  bool taken() const { return taken_; }
  void End(bool unlock) {
    if (!thread_.joinable()) return;
    // Written before the event is set, so the thread reads the new value when it wakes.
    unlock_ = unlock;
    SetEvent(release_);
    thread_.join();
  }

 private:
  tmx::DWORD mark_;
  HANDLE ready_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool taken_ = false;
  bool unlock_ = false;
  std::thread thread_;
};

// A mark that someone else holds is told from a number out of range by the error code: a sharing
// violation here, an invalid parameter there.
void ExpectRefused(tmx::DWORD mark) {
  SetLastError(0);
  EXPECT_FALSE(Calls().TryLockMark(mark)) << "mark " << mark;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(Marks, NumbersOutsideTheRangeAreRefused) {
  // Valid marks run from 0 to kMarkCount - 1; these are the first two numbers past the end and the
  // largest DWORD.
  for (tmx::DWORD mark : {tmx::kMarkCount, tmx::kMarkCount + 1, tmx::DWORD{0xFFFFFFFF}}) {
    SetLastError(0);
    EXPECT_FALSE(Calls().TryLockMark(mark)) << mark;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    Calls().UnlockMark(mark);  // no effect, no crash
  }
}

TEST(Marks, AMarkWhoseNameIsTakenIsRefusedToEveryThread) {
  if (!g_names_blocked) GTEST_SKIP() << "the marks' names are free";
  for (tmx::DWORD mark = 0; mark < tmx::kMarkCount; ++mark) {
    EXPECT_FALSE(Calls().TryLockMark(mark)) << mark;
    Calls().UnlockMark(mark);  // no effect, no crash
    // A second thread tries the same mark, because a refusal to this thread alone would not show
    // that the others are refused too.
    MarkHolder other(mark);
    EXPECT_FALSE(other.taken()) << mark;
    other.End(true);
  }
}

TEST(Marks, AMarkHeldByALiveThreadIsRefusedUntilItsHolderLetsGo) {
  if (g_names_blocked) GTEST_SKIP() << "no mark can be had";
  MarkHolder holder(3);
  ASSERT_TRUE(holder.taken());
  ExpectRefused(3);
  // Only the holder lets go.
  Calls().UnlockMark(3);
  ExpectRefused(3);
  // The others are free, each on its own.
  for (tmx::DWORD mark = 0; mark < tmx::kMarkCount; ++mark) {
    if (mark == 3) continue;
    EXPECT_TRUE(Calls().TryLockMark(mark)) << mark;
    Calls().UnlockMark(mark);
  }
  holder.End(true);
  EXPECT_TRUE(Calls().TryLockMark(3));
  Calls().UnlockMark(3);
}

TEST(Marks, AThreadThatEndsHoldingAMarkLetsItGo) {
  if (g_names_blocked) GTEST_SKIP() << "no mark can be had";
  MarkHolder holder(5);
  ASSERT_TRUE(holder.taken());
  ExpectRefused(5);
  holder.End(false);
  // The earlier owner never unlocked, so the lock has to pass on by the mere end of its thread. A
  // Win32 mutex reports this as WAIT_ABANDONED, which must count as taken.
  EXPECT_TRUE(Calls().TryLockMark(5));
  // And it is held again, against other threads.
  MarkHolder other(5);
  EXPECT_FALSE(other.taken());
  other.End(false);
  Calls().UnlockMark(5);
}

TEST(Marks, AMarkHeldInAnotherProcessIsRefusedUntilThatProcessIsKilled) {
  if (g_names_blocked) GTEST_SKIP() << "no mark can be had";
  const wintest::NamedEvent ready("tulmex-test-mark-ready");
  wintest::ChildProcess child(wintest::ProgramBeside("tulmex_platform_calls_test.exe") +
                              " hold-mark 6 " + ready.name());
  ASSERT_TRUE(child.started());
  // The child sets the event after it has taken the mark, so the refusal below cannot run too
  // early.
  ASSERT_TRUE(ready.Wait(10000));
  ExpectRefused(6);
  child.Kill();
  // Tried once and without a delay, so the child has to be gone when Kill() returns.
  EXPECT_TRUE(Calls().TryLockMark(6));
  Calls().UnlockMark(6);
}

// ---- Module file names ----

TEST(GetModuleFileNameA, APathThatDoesNotFitIsCutWithItsNul) {
  char full[MAX_PATH] = {};
  const DWORD length = Calls().GetModuleFileNameA(nullptr, full, sizeof full);
  ASSERT_GT(length, 3u);
  ASSERT_LT(length, sizeof full);
  EXPECT_EQ(std::strlen(full), length);
  EXPECT_EQ(std::strchr(full, '/'), nullptr) << full;
  const std::string path(full);
  // 31 is the length of the backslash and the file name; the length check above does not cover it,
  // but a shorter path would differ or make substr throw.
  EXPECT_EQ(path.substr(path.size() - 31), "\\tulmex_platform_calls_test.exe");

  struct Case {
    DWORD size, result, error;
    std::string text;
  };
  // A path that is cut reports the buffer size as its result, not the characters stored: size 5
  // holds four characters and the NUL and returns 5. The first size that fits is length + 1. An
  // error of 0 means that the last error is not checked.
  const Case cases[] = {
      {length + 1, length, 0, path},
      {length, length, ERROR_INSUFFICIENT_BUFFER, path.substr(0, length - 1)},
      {5, 5, ERROR_INSUFFICIENT_BUFFER, path.substr(0, 4)},
      {1, 1, ERROR_INSUFFICIENT_BUFFER, ""},
      {0, 0, ERROR_INSUFFICIENT_BUFFER, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    // One byte more than the largest size passed, so buffer[c.size] exists in each case; the fill
    // of '#' shows whether the call wrote to it.
    char buffer[MAX_PATH + 1];
    std::memset(buffer, '#', sizeof buffer);
    SetLastError(0);
    EXPECT_EQ(Calls().GetModuleFileNameA(nullptr, buffer, c.size), c.result);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // With size 0 nothing may be written, not even a NUL, so the buffer is no string to compare.
    if (c.size > 0) {
      EXPECT_EQ(std::string(buffer), c.text);
    }
    EXPECT_EQ(buffer[c.size], '#') << "written past the buffer";
  }
}

TEST(GetModuleFileNameA, ALoadedModuleAndOneThatIsNot) {
  char buffer[MAX_PATH] = {};
  const DWORD length =
      Calls().GetModuleFileNameA(GetModuleHandleA("kernel32.dll"), buffer, sizeof buffer);
  // Guards the subtraction below: "\kernel32.dll" has 13 characters. The comparison ignores case,
  // since the spelling of the system path may vary.
  ASSERT_GT(length, 13u);
  EXPECT_EQ(_stricmp(buffer + length - 13, "\\kernel32.dll"), 0) << buffer;

  SetLastError(0);
  EXPECT_EQ(
      Calls().GetModuleFileNameA(reinterpret_cast<tmx::HMODULE>(0x7FFE0000), buffer, sizeof buffer),
      0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  SetLastError(0);
  EXPECT_EQ(Calls().GetModuleFileNameA(nullptr, nullptr, 10), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- Profile files and folders ----

class FilesUnderWine : public ::testing::Test {
 protected:
  // Creates the folder but not the file, so each test starts with no settings.ini.
  void SetUp() override {
    folder_ = TempFolder("files");
    CreateDirectoryA(folder_.c_str(), nullptr);
    ini_ = folder_ + "\\settings.ini";
  }
  void TearDown() override {
    DeleteFileA(ini_.c_str());
    // The inner folder goes first, because RemoveDirectoryA removes only empty ones. Failures for
    // folders that a test never made are ignored.
    for (const char* sub : {"\\made\\deeper", "\\made"}) RemoveDirectoryA((folder_ + sub).c_str());
    RemoveDirectoryA(folder_.c_str());
  }

  std::string Read(const char* section, const char* key, DWORD size = 64) {
    // The call is told of size bytes and the vector has one more, which must keep its '#'. The
    // returned count has to leave out the NUL, and "(default)" shows that nothing was found.
    std::vector<char> out(size + 1, '#');
    const DWORD n =
        Calls().GetPrivateProfileStringA(section, key, "(default)", out.data(), size, ini_.c_str());
    EXPECT_EQ(out[size], '#') << "written past the buffer";
    EXPECT_EQ(n, std::strlen(out.data()));
    return out.data();
  }

  std::string folder_, ini_;
};

TEST_F(FilesUnderWine, WritesKeepEveryOtherLineAndNullsRemoveKeysAndSections) {
  // The temporary stream closes at the end of the statement, so the whole text is on disk before
  // the first read.
  std::ofstream(ini_, std::ios::binary)
      << "; kept as it is\r\n[First]\r\na=1\r\nb=2\r\n[Second]\r\nc=3\r\n";
  // Names are found without regard to case.
  EXPECT_EQ(Read("first", "B"), "2");
  ASSERT_TRUE(Calls().WritePrivateProfileStringA("FIRST", "b", "20", ini_.c_str()));
  ASSERT_TRUE(Calls().WritePrivateProfileStringA("Third", "d", "4", ini_.c_str()));
  std::string bytes = Bytes(ini_);
  for (const char* line : {"; kept as it is", "a=1", "c=3", "[Third]", "d=4"})
    EXPECT_NE(bytes.find(line), std::string::npos) << line << " in\n" << bytes;
  EXPECT_EQ(Read("First", "b"), "20");
  EXPECT_EQ(Read("First", "a"), "1");

  ASSERT_TRUE(Calls().WritePrivateProfileStringA("Second", "c", nullptr, ini_.c_str()));
  EXPECT_EQ(Read("Second", "c"), "(default)");
  // A null key removes the whole section, where a null value above removed one key. The raw bytes
  // are searched afterwards because Read alone cannot tell an empty section from a removed one.
  ASSERT_TRUE(Calls().WritePrivateProfileStringA("First", nullptr, nullptr, ini_.c_str()));
  EXPECT_EQ(Read("First", "a"), "(default)");
  EXPECT_EQ(Read("Third", "d"), "4");
  bytes = Bytes(ini_);
  EXPECT_EQ(bytes.find("[First]"), std::string::npos) << bytes;
}

TEST_F(FilesUnderWine, ReadsGiveTheDefaultForWhatIsMissingAndCutToTheBuffer) {
  EXPECT_EQ(Read("Any", "key"), "(default)");  // no file
  std::ofstream(ini_, std::ios::binary) << "[S]\r\nlong=abcdefgh\r\n";
  EXPECT_EQ(Read("T", "long"), "(default)");
  EXPECT_EQ(Read("S", "short"), "(default)");
  EXPECT_EQ(Read("S", "long"), "abcdefgh");
  // Four bytes hold three characters and the NUL, so "abcdefgh" is cut to "abc" and the count is
  // 3.
  EXPECT_EQ(Read("S", "long", 4), "abc");
  EXPECT_EQ(Calls().GetPrivateProfileStringA("S", "long", "", nullptr, 10, ini_.c_str()), 0u);
}

TEST_F(FilesUnderWine, AFileInAMissingFolderIsNotWritten) {
  const std::string file = folder_ + "\\missing\\settings.ini";
  SetLastError(0);
  EXPECT_FALSE(Calls().WritePrivateProfileStringA("S", "k", "v", file.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FilesUnderWine, CreateDirectoryMakesOneLevel) {
  const std::string made = folder_ + "\\made";
  struct Case {
    std::string path;
    tmx::BOOL ok;
    DWORD error;
  };
  // The order matters: the deeper folder fails while its parent is missing, the second case makes
  // the parent, and the last then succeeds. A trailing backslash changes nothing, so the third
  // case finds the folder already there.
  const Case cases[] = {
      {made + "\\deeper", FALSE, ERROR_PATH_NOT_FOUND},
      {made, TRUE, 0},
      {made + "\\", FALSE, ERROR_ALREADY_EXISTS},
      {made + "\\deeper\\", TRUE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetLastError(0);
    EXPECT_EQ(Calls().CreateDirectoryA(c.path.c_str(), nullptr), c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_NE(GetFileAttributesA((made + "\\deeper").c_str()), INVALID_FILE_ATTRIBUTES);
}

// ---- The registry ----

class RegistryUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Written with the Windows calls themselves, so the reads are checked against independent
    // data. The 7 bytes are the six letters and their NUL.
    RegSetValueExA(key, "name", 0, REG_SZ, reinterpret_cast<const BYTE*>("abcdef"), 7);
    RegCloseKey(key);
  }
  void TearDown() override { RegDeleteKeyA(HKEY_CURRENT_USER, subkey_.c_str()); }

  std::string subkey_ = "Software\\tulmex-test-" + std::to_string(GetCurrentProcessId());
};

TEST_F(RegistryUnderWine, AValueIsReadWithItsTypeAndSize) {
  tmx::HKEY key = nullptr;
  ASSERT_EQ(Calls().RegOpenKeyExA(CurrentUser(), subkey_.c_str(), 0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  struct Case {
    const char* what;
    tmx::DWORD size;
    bool with_data;
    LONG rc;
    tmx::DWORD size_after;
  };
  // The size goes in as the room and comes out as the bytes needed. Room for 3 gives
  // ERROR_MORE_DATA and 7, and a null buffer asks for the size alone and succeeds.
  const Case cases[] = {
      {"room enough", 16, true, ERROR_SUCCESS, 7},
      {"too small", 3, true, ERROR_MORE_DATA, 7},
      {"size only", 0, false, ERROR_SUCCESS, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One byte more than the largest room of 16, so data[c.size] can be checked in each case.
    uint8_t data[17];
    std::memset(data, '#', sizeof data);
    tmx::DWORD size = c.size, type = 0;
    EXPECT_EQ(
        Calls().RegQueryValueExA(key, "name", nullptr, &type, c.with_data ? data : nullptr, &size),
        c.rc);
    EXPECT_EQ(size, c.size_after);
    EXPECT_EQ(type, static_cast<tmx::DWORD>(REG_SZ));
    if (c.rc == ERROR_SUCCESS && c.with_data) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data)), "abcdef");
    }
    if (c.with_data) {
      EXPECT_EQ(data[c.size], '#') << "written past the buffer";
    }
  }
  tmx::DWORD size = 16;
  uint8_t data[16];
  EXPECT_EQ(Calls().RegQueryValueExA(key, "missing", nullptr, nullptr, data, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Calls().RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryUnderWine, AMissingKeyIsNotOpened) {
  // Starts as a value other than null, so the last check shows that a failed open clears the
  // handle.
  tmx::HKEY key = reinterpret_cast<tmx::HKEY>(1);
  EXPECT_EQ(Calls().RegOpenKeyExA(CurrentUser(), (subkey_ + "\\missing").c_str(), 0,
                                  KEY_QUERY_VALUE, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
}

TEST(Registry, WineKeepsTheLocalApplicationDataFolder) {
  tmx::HKEY key = nullptr;
  ASSERT_EQ(
      Calls().RegOpenKeyExA(
          CurrentUser(), "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\",
          0, KEY_QUERY_VALUE, &key),
      ERROR_SUCCESS);
  char data[MAX_PATH] = {};
  // Keeps the last byte out of the call's reach; it stays 0 from the initializer, so strlen ends
  // even if the value came without a NUL.
  tmx::DWORD size = sizeof data - 1, type = 0;
  EXPECT_EQ(Calls().RegQueryValueExA(key, "Local AppData", nullptr, &type,
                                     reinterpret_cast<uint8_t*>(data), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<tmx::DWORD>(REG_SZ));
  EXPECT_EQ(size, std::strlen(data) + 1);
  EXPECT_NE(GetFileAttributesA(data), INVALID_FILE_ATTRIBUTES) << data;
  Calls().RegCloseKey(key);
}

// ---- Window posts ----

TEST(PostMessageA, APostArrivesWithItsValuesWhole) {
  wintest::AlertWindow window;
  ASSERT_NE(window.handle(), nullptr);
  std::thread poster([&] {
    // Values at the edge of 32 bits: in a 64-bit process, 0xFFFFFFFF must not be sign-extended,
    // while INT32_MIN + 1 must stay negative.
    EXPECT_TRUE(Calls().PostMessageA(window.handle(), 0x465, 0xFFFFFFFFu,
                                     static_cast<tmx::LPARAM>(INT32_MIN + 1)));
    EXPECT_TRUE(Calls().PostMessageA(window.handle(), 0x466, 0x1008, 0x999));
  });
  // Both posts are in the queue before the first is taken, so the checks below also cover their
  // order.
  poster.join();
  wintest::Alert alert{};
  ASSERT_TRUE(window.Next(5000, &alert));
  EXPECT_EQ(alert.message, 0x465u);
  EXPECT_EQ(alert.wparam, 0xFFFFFFFFu);
  EXPECT_EQ(alert.lparam, static_cast<LPARAM>(INT32_MIN + 1));
  ASSERT_TRUE(window.Next(5000, &alert));
  EXPECT_EQ(alert.message, 0x466u);
  EXPECT_EQ(alert.wparam, 0x1008u);
  EXPECT_EQ(alert.lparam, 0x999);
}

TEST(PostMessageA, NoWindowIsRefused) {
  HWND gone = nullptr;
  {
    // The inner scope destroys the window, which leaves gone as the handle of a window that no
    // longer exists.
    wintest::AlertWindow window;
    gone = window.handle();
  }
  // Windows itself would accept the last two: a null window posts to the calling thread's queue,
  // and HWND_BROADCAST posts to the top-level windows. The table's call has to refuse both.
  for (HWND window : {gone, static_cast<HWND>(nullptr), HWND_BROADCAST}) {
    SetLastError(0);
    EXPECT_FALSE(Calls().PostMessageA(window, 0x465, 1, 2)) << window;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE)) << window;
  }
  // Nothing went to this thread's own queue instead.
  MSG msg;
  // The window handle -1 limits the search to messages posted to the thread and not to a window.
  EXPECT_FALSE(PeekMessageA(&msg, reinterpret_cast<HWND>(-1), 0x465, 0x465, PM_REMOVE));
}

// Takes the marks' names with events, so that no mark can be a mutex; true when every name is
// taken.
bool BlockMarkNames() {
  for (tmx::DWORD mark = 0; mark < tmx::kMarkCount; ++mark) {
    for (const char* prefix : {"Global\\", ""}) {
      const std::string name = std::string(prefix) + tmx::win32::MarkName(mark);
      if (CreateEventA(nullptr, TRUE, FALSE, name.c_str()) == nullptr) return false;
      if (GetLastError() == ERROR_ALREADY_EXISTS) return false;  // a mark of another process
    }
  }
  return true;
}

// hold-mark MARK EVENT: takes the mark, sets the event and waits to be killed.
int HoldMark(const char* mark, const char* event_name) {
  if (!Calls().TryLockMark(std::strtoul(mark, nullptr, 10))) return 3;
  // Set after the lock, so whoever waits for the event can rely on the mark being held. The
  // separate exit codes tell a refused mark (3) from an event that could not be set (4).
  if (!wintest::SetNamedEvent(event_name)) return 4;
  Sleep(INFINITE);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The helper process turns off here, before the test framework starts, and runs no tests.
  if (argc == 4 && std::strcmp(argv[1], "hold-mark") == 0) return HoldMark(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has taken its own flags out of argv by now, so this switch is found first even
  // when such flags came before it.
  if (argc >= 2 && std::strcmp(argv[1], "--block-mark-names") == 0) {
    if (!BlockMarkNames()) {
      std::fprintf(stderr, "the marks' names could not be taken\n");
      return 1;
    }
    g_names_blocked = true;
  }
  return RUN_ALL_TESTS();
}
