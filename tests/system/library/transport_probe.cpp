// The probe of the transport tests: the library's own code and its POSIX backend linked into this
// program, with two calls of the platform table replaced. Sleep returns at once and is recorded,
// so that a test sees the sleeps the library makes without waiting for them; CreateFileA is
// recorded with its path, share mode and outcome. It runs the client commands
// (tests/support/client_commands.h), and answers these besides:
//
//   sleeps    the sleeps since the last time asked, in ms        -> ok MS,MS,...  ("-": none)
//   opens     the device opens since the last time asked         -> ok PATH|SHARE|ERROR ...
//             (ERROR 0 for an open that succeeded; "-": none)
//   devmon    this process's DEVMON status of the last check     -> ok VALID HEX
//   hostwait MS  how long the device host may take to take the connection and greet, and to
//             answer under the arbitration lock, from now on           -> ok
//
// It writes "ready" once it runs; "exit" ends it.
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "platform/platform.h"
#include "platform/posix/devhost_link.h"
#include "tests/support/client_commands.h"

namespace {

std::mutex g_mu;
std::vector<std::string> g_sleeps, g_opens;
tmx::PlatformCalls g_calls;

void RecordedSleep(tmx::DWORD milliseconds) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sleeps.push_back(std::to_string(milliseconds));
}

tmx::HANDLE RecordedCreateFileA(const char* path, tmx::DWORD access, tmx::DWORD share,
                                void* security, tmx::DWORD disposition, tmx::DWORD flags,
                                tmx::HANDLE template_file) {
  const tmx::PlatformCalls& posix = *tmx::PlatformDefault();
  tmx::HANDLE handle =
      posix.CreateFileA(path, access, share, security, disposition, flags, template_file);
  const tmx::DWORD error = handle == tmx::INVALID_HANDLE_VALUE ? posix.GetLastError() : 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_opens.push_back(std::string(path != nullptr ? path : "(null)") + "|" + std::to_string(share) +
                      "|" + std::to_string(error));
  }
  if (handle == tmx::INVALID_HANDLE_VALUE) posix.SetLastError(error);
  return handle;
}

std::string Take(std::vector<std::string>* list, char separator) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::string out = systest::Joined(*list, separator);
  list->clear();
  return out;
}

}  // namespace

int main() {
  g_calls = *tmx::PlatformDefault();
  g_calls.Sleep = RecordedSleep;
  g_calls.CreateFileA = RecordedCreateFileA;
  tmx::PlatformInstall(&g_calls);

  systest::ClientCommands commands;
  systest::ServeCommands(
      commands, [&](const std::string& command, std::istringstream& in, std::string* answer) {
        if (command == "sleeps") {
          *answer = "ok " + Take(&g_sleeps, ',');
        } else if (command == "opens") {
          *answer = "ok " + Take(&g_opens, ' ');
        } else if (command == "hostwait") {
          int ms = 0;
          in >> ms;
          tmx::posix::SetHostWait(ms);
          *answer = "ok";
        } else if (command == "devmon") {
          const tmx::ProcessState& p = tmx::Proc();
          *answer = "ok " + std::to_string(p.m_devmonvalid) + " " +
                    systest::ToHex(p.m_devmonstatus, sizeof p.m_devmonstatus);
        } else {
          return false;
        }
        return true;
      });
  tmx::PlatformInstall(nullptr);
  return 0;
}
