// The status host of the status monitor tests: the library's own code and its POSIX backend
// linked into this program, with some calls of the platform table replaced.
//
// - WaitForSingleObject and Sleep record the time-out asked for and wait a hundredth of it when it
//   is 100 ms or more (INFINITE as it is), so that the polling thread's passes come every ~10 ms
//   while the library believes that its 1000 or 1500 ms went by.
// - PostMessageA posts and records each post.
// - The library's own module "tulmex.dll", which the polling thread loads to stay in memory, is
//   this program: its "PortTest" is the one linked here.
//
// Waits and posts go into one log, in the order they were made, so that the posts of each pass
// of the polling thread lie between the wait that began the pass and the next one. Besides the
// client commands (tests/support/client_commands.h) it answers:
//
//   mark       forgets the log so far                             -> ok
//   passes N   the next N whole passes in the log after the first wait in it
//                                                -> ok MS:MESSAGE,MESSAGE MS: ...  | timeout
//   posted     the messages queued at their window since the last time asked
//                                                                 -> ok MESSAGE ...  ("-")
//   sleeps     the sleeps since the last time asked, in ms        -> ok MS,MS,...   ("-")
//
// A pass is MS (the wait's time-out) and the messages posted until the next wait began. The log
// that `passes` returns is forgotten. It writes "ready" once it runs; "exit" ends it.
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/client_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long `passes` waits for the passes it was asked for, in real time.
constexpr std::chrono::seconds kPassesWait{20};
tmx::HMODULE const kSelf = reinterpret_cast<tmx::HMODULE>(uintptr_t{0x7e570000});

struct Entry {
  bool wait;
  std::string text;  // the time-out, or the message
};

// Never destroyed: a polling thread may still wait or post while the process ends.
struct Records {
  std::mutex mu;
  std::condition_variable logged;
  std::vector<Entry> log;
  std::vector<std::string> posted, sleeps;
};
Records& R() {
  static auto* const records = new Records;
  return *records;
}

tmx::PlatformCalls g_calls;

const tmx::PlatformCalls& Posix() { return *tmx::PlatformDefault(); }

tmx::DWORD Scaled(tmx::DWORD ms) { return ms >= 100 && ms != tmx::INFINITE ? ms / 100 : ms; }

tmx::DWORD RecordedWait(tmx::HANDLE handle, tmx::DWORD ms) {
  {
    std::lock_guard<std::mutex> lock(R().mu);
    R().log.push_back({true, std::to_string(ms)});
  }
  R().logged.notify_all();
  return Posix().WaitForSingleObject(handle, Scaled(ms));
}

void RecordedSleep(tmx::DWORD ms) {
  {
    std::lock_guard<std::mutex> lock(R().mu);
    R().sleeps.push_back(std::to_string(ms));
  }
  Posix().Sleep(Scaled(ms));
}

tmx::BOOL RecordedPost(tmx::HWND window, tmx::UINT message, tmx::WPARAM wparam,
                       tmx::LPARAM lparam) {
  const std::string text =
      systest::MessageText(message, static_cast<uint32_t>(wparam), static_cast<uint32_t>(lparam));
  const tmx::BOOL queued = Posix().PostMessageA(window, message, wparam, lparam);
  {
    std::lock_guard<std::mutex> lock(R().mu);
    R().log.push_back({false, text});
    // A window whose reader fell behind may have a full queue: what was not queued never comes.
    if (queued) R().posted.push_back(text);
  }
  return queued;
}

tmx::HMODULE Load(const char* name) {
  if (name != nullptr && strcasecmp(name, "tulmex.dll") == 0) return kSelf;
  return Posix().LoadLibraryA(name);
}

tmx::FARPROC Lookup(tmx::HMODULE module, const char* name) {
  if (module != kSelf) return Posix().GetProcAddress(module, name);
  if (name != nullptr && std::strcmp(name, "PortTest") == 0)
    return reinterpret_cast<tmx::FARPROC>(&PortTest);
  return nullptr;
}

tmx::BOOL Free(tmx::HMODULE module) { return module == kSelf ? 1 : Posix().FreeLibrary(module); }

void FreeAndExit(tmx::HMODULE module, tmx::DWORD code) {
  if (module != kSelf) Posix().FreeLibraryAndExitThread(module, code);
}

std::string Take(std::vector<std::string>* list, char separator) {
  std::lock_guard<std::mutex> lock(R().mu);
  std::string out = systest::Joined(*list, separator);
  list->clear();
  return out;
}

std::string Passes(size_t n) {
  Records& r = R();
  std::unique_lock<std::mutex> lock(r.mu);
  // The waits in the log: the first begins the first pass, the (n+1)th ends the nth.
  auto waits = [&r] {
    std::vector<size_t> at;
    for (size_t i = 0; i < r.log.size(); ++i)
      if (r.log[i].wait) at.push_back(i);
    return at;
  };
  if (!r.logged.wait_for(lock, kPassesWait, [&] { return waits().size() > n; }))
    return "timeout after " + std::to_string(waits().size()) + " waits";
  const std::vector<size_t> at = waits();
  std::string out = "ok";
  for (size_t p = 0; p < n; ++p) {
    std::vector<std::string> posts;
    for (size_t i = at[p] + 1; i < at[p + 1]; ++i) posts.push_back(r.log[i].text);
    out += " " + r.log[at[p]].text + ":" + (posts.empty() ? "" : systest::Joined(posts, ','));
  }
  r.log.erase(r.log.begin(), r.log.begin() + static_cast<std::ptrdiff_t>(at[n]));
  return out;
}

}  // namespace

int main() {
  g_calls = *tmx::PlatformDefault();
  g_calls.WaitForSingleObject = RecordedWait;
  g_calls.Sleep = RecordedSleep;
  g_calls.PostMessageA = RecordedPost;
  g_calls.LoadLibraryA = Load;
  g_calls.GetProcAddress = Lookup;
  g_calls.FreeLibrary = Free;
  g_calls.FreeLibraryAndExitThread = FreeAndExit;
  tmx::PlatformInstall(&g_calls);

  systest::ClientCommands commands;
  systest::ServeCommands(
      commands, [&](const std::string& command, std::istringstream& in, std::string* answer) {
        if (command == "mark") {
          std::lock_guard<std::mutex> lock(R().mu);
          R().log.clear();
          *answer = "ok";
        } else if (command == "passes") {
          size_t n = 0;
          in >> n;
          *answer = Passes(n);
        } else if (command == "posted") {
          *answer = "ok " + Take(&R().posted, ' ');
        } else if (command == "sleeps") {
          *answer = "ok " + Take(&R().sleeps, ',');
        } else {
          return false;
        }
        return true;
      });
  // The table stays installed: a polling thread that still runs keeps using it.
  return 0;
}
