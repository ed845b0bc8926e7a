// The test host: the platform of the unit tests. Time is virtual (a sleep costs nothing and is
// recorded), every call is recorded with its arguments, every debug text is captured exactly, and
// any call can be made to fail once or from its Nth call on with a chosen last-error code.
#ifndef TULMEX_PLATFORM_TESTHOST_TESTHOST_H
#define TULMEX_PLATFORM_TESTHOST_TESTHOST_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tmx::devhost {
class Machine;
}

namespace tmx::testhost {

// One platform call: its name and its arguments as text (numbers in decimal, texts as they are).
struct Call {
  std::string name;
  std::vector<std::string> args;
};

// Back to a fresh process on a fresh machine: the process start given below run, the shared
// record at its load values, no calls recorded, the clock at 0, no failures armed, Windows Vista
// (2/6.0) accepting both record sizes, a native 32-bit process (IsWow64Process present and
// answering FALSE).
void Reset();

// What a fresh process of the code on the host starts with (its own per-process state), run
// first by every Reset; the host knows nothing of that code. Given by the program that puts the
// code on the host before its first Reset: Reset refuses to run without it.
void SetProcessStart(void (*start)());

// Reset, SetVersion, SetWow64, FailCall and ClearFailures change what the host may answer to the
// system queries, so each tells the library (SystemAnswersChanged): its next classification of
// the system, and its next note on the holders' board, ask the host again.

// What GetVersionExA reports. With `extended` false the 156-byte record is refused and only the
// 148-byte one is filled.
void SetVersion(uint32_t platform_id, uint32_t major, uint32_t minor, bool extended = true);

enum class Wow64 { kAbsent, kNo, kYes, kCallFails };
// How "IsWow64Process" of "kernel32" behaves; kCallFails returns FALSE without an answer.
void SetWow64(Wow64 wow64);

// Makes the call `name` fail at its `nth` call from now (1 = the next one) with `error` as the
// last-error code; with `from_on` every call from that one on fails.
void FailCall(const std::string& name, int nth, DWORD error, bool from_on = false);
// Disarms every failure armed with FailCall; calls made from now on succeed again.
void ClearFailures();
// How many calls the armed failures made fail since Reset().
int FailuresDealt();

std::vector<Call> Calls();
std::vector<Call> CallsNamed(const std::string& name);
size_t CountCalls(const std::string& name);
// The texts written with OutputDebugStringA, in order, exactly.
std::vector<std::string> DebugTexts();
// What DebugTextWanted answers: whether a listener is on the debug channel (Reset(): one is).
// The texts written while none is are still recorded.
void SetDebugTextWanted(bool wanted);
// The sleeps in order, in milliseconds, and the virtual time they add up to.
std::vector<DWORD> Sleeps();
uint64_t Now();

// Runs `hook` on the sleeping thread after each sleep has been recorded (null: no hook).
void OnSleep(std::function<void(DWORD milliseconds)> hook);

// The machine the process runs on: its devices and its service table. Reset() makes a new
// one, with no devices and no services.
devhost::Machine& TheMachine();
// With `none`, the system has no service manager: OpenSCManagerA fails.
void NoServiceManager(bool none);

// The resolver module "morlept.dll": present or not, with or without its "Control". It answers
// from TheMachine().Resolve(), or, after SetResolverAnswer, with exactly those bytes.
void SetResolver(bool present, bool has_control = true);
void SetResolverAnswer(const std::string& bytes);
// Bookkeeping that shows leaks: modules loaded and not freed, allocations not freed, events
// closed while their transfer was still running, events open.
int LoadedModules();
int OutstandingAllocations();
int ReleasedWhilePending();
size_t OpenEvents();
// Registry keys opened with RegOpenKeyExA and not closed.
int OpenKeys();
// The device path a handle given out by CreateFileA was opened with, "" when it is not open.
std::string HandlePath(HANDLE handle);

// Runs `hook` after each call has been recorded, on the calling thread and before the call does
// anything (null: no hook). A test can hold a thread of the library at a chosen call this way.
void OnCall(std::function<void(const Call& call)> hook);
// Runs `hook` on a thread that asks GetOverlappedResult to wait for a transfer that nothing will
// end (it was never cancelled and its device never answers), in place of ending the process. The
// hook must not return (null: the process ends with a message, as a unit test must not hang).
void OnEndlessWait(std::function<void()> hook);
// Runs `hook` on the waiting thread each time a WaitForSingleObject ends by time-out, after the
// clock moved on (null: no hook).
void OnWait(std::function<void(DWORD milliseconds)> hook);

// ---- Who holds the port ----
// The board PortHolderBoard gives (Reset(): all zero).
const void* HolderBoard();
// Who GetProcessIdentity says the process is (Reset(): pid 4242, start time 7000, "client.exe").
void SetProcessIdentity(DWORD pid, uint64_t start_time, const char* name);

// ---- Threads and marks ----
// The threads started with StartThread that have not ended.
int RunningThreads();
// Waits, in real time but at most `seconds`, until no thread started with StartThread runs.
// False when one still runs then (a test must not Reset() under a running thread).
bool JoinThreads(int seconds = 10);
// Whether a thread holds the mark.
bool MarkHeld(DWORD mark);

// ---- Modules, files, the registry, windows ----
// The library's own module "tulmex.dll" (its export "PortTest" is the library's) and the
// companion module "lorvenic.dll": present or not, and their file paths. Reset() makes both
// present, at "C:\WINDOWS\system32\tulmex.dll" and
// "C:\Program Files\Common Files\Tulmex\lorvenic.dll".
void SetSelfModule(bool present);
void SetCompanionModule(bool present, const std::string& path = "");
// The path of the process's executable (Reset(): "C:\Program Files\Tulmex\client.exe").
void SetProgramPath(const std::string& path);
// The simulated disk: folders and files, paths compared without case, '\' and '/' alike, runs of
// separators as one. Reset() leaves the folders of the paths above and of the local
// application-data folder, and no file.
void AddFolder(const std::string& path);  // with its parents
bool FolderExists(const std::string& path);
void SetFile(const std::string& path, const std::string& text);  // makes its folders too
std::optional<std::string> FileText(const std::string& path);
std::vector<std::string> Files();
// The "Local AppData" value of the user's shell folders (Reset():
// "C:\Users\user\AppData\Local"); nullopt: the value is missing. `raw` gives the value's bytes
// exactly, without a NUL added. With `key_present` false the shell folders key cannot be opened.
void SetLocalAppData(std::optional<std::string> value);
void SetLocalAppDataRaw(const std::string& bytes);
void SetShellFoldersKey(bool key_present);

// A post made with PostMessageA.
struct Post {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
std::vector<Post> Posts();

// The test host's table (what PlatformDefault() returns in the unit tests).
const PlatformCalls* Table();

}  // namespace tmx::testhost

#endif  // TULMEX_PLATFORM_TESTHOST_TESTHOST_H
