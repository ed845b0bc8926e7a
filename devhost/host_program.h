// The start and the end of a program that runs a device host (tulmex-devsim, tulmex-devhost):
// SIGTERM and SIGINT end it, in whichever thread they arrive, and a client that goes away in the
// middle of an answer does not.
#ifndef TULMEX_DEVHOST_HOST_PROGRAM_H
#define TULMEX_DEVHOST_HOST_PROGRAM_H

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>

#include <string>

#include "devhost/device_host.h"
#include "devhost/system_folder.h"

namespace tmx::devhost {

// Blocks SIGTERM and SIGINT (before any thread starts, so that every thread inherits it) and
// ignores SIGPIPE; returns the signals to wait for.
inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return stop;
}

// The folder a host program serves with --system: the system folder, whose place is the build's,
// so no --root goes with it. The host makes it (MakeSystemFolder) before it serves.
inline bool ChooseSystemFolder(bool root_given, std::string* root, std::string* error) {
  if (root_given) {
    *error = std::string("--system serves ") + SystemRoot() + ", so no --root goes with it";
    return false;
  }
  *root = SystemRoot();
  return true;
}

// Says "ready SOCKET" on stdout, serves until one of `stop` arrives, then stops the host.
inline void ServeUntilStopped(DeviceHost& host, const sigset_t& stop) {
  std::printf("ready %s\n", host.SocketPath().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  while (sigwait(&stop, &signal_number) != 0) {
  }
  host.Stop();
}

}  // namespace tmx::devhost

#endif  // TULMEX_DEVHOST_HOST_PROGRAM_H
