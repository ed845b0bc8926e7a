// devmon: the command-line program of the device monitor library.
#ifndef TULMEX_TOOLS_DEVMON_DEVMON_H
#define TULMEX_TOOLS_DEVMON_DEVMON_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "tulmex/host.h"
#include "tulmex/tulmex.h"

namespace devmon {

// ---- Owner codes and other values as a person reads them ----

// An owner code: a number from 0 to 255 (decimal, or hexadecimal with 0x) or a name of the owner
// table (scan, OWNER_SCAN, ...; any case). False for anything else.
bool ParseOwner(const std::string& text, uint8_t* code);
// "32 (OWNER_SCAN)"; a code without a name is the number alone ("200").
std::string OwnerText(uint8_t code);
// "0x00010001", or "null".
std::string HandleText(const void* handle);

// ---- Stopping a command that waits ----

// From now on SIGINT, SIGTERM and SIGHUP ask the running command to stop instead of ending the
// process, so that it gives back what it took (port, connection, window, polling thread) on the
// way out. A command calls it before it takes anything, and looks at StopRequested after each
// step.
void CatchStopSignals();
bool StopRequested();
// The first stop signal's name ("SIGINT").
std::string StopSignalName();
// Waits `ms` milliseconds or until a stop request; false when stopped.
bool HoldFor(int ms);
// Keeps the process, and with it the library, for `ms` milliseconds (until a stop request),
// printing every message that arrives at `window` (which may be null).
void Hold(int ms, TulmexHostWindow* window);

// ---- Commands; each returns the program's exit code ----

// Waits until `fd` (may be -1) is readable, a stop is requested or `end` has passed (never, with
// `forever`). True when `fd` is readable.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point end, bool forever);

// An alert code's name ("ALERT_REPLY_2"), and what a code with its lParam tells.
std::string AlertName(uint32_t code);
std::string AlertText(uint32_t code, int32_t lparam);

// A new alert window, registered with registerAlet (*previous: what it returned); null, with the
// reason written, when no window can be made. The call is told on `said`.
TulmexHostWindow* RegisteredWindow(uint8_t* previous, std::FILE* said = stdout);

// Unregisters `window` while it is the registered one, removes it and says so on `said`.
void GiveBackWindow(TulmexHostWindow* window, std::FILE* said = stdout);

int PortAcquire16Command(uint8_t code, int hold_ms);
int PortRelease16Command(uint8_t code);
int RegisterCommand(int hold_ms);
int UnregisterCommand(const std::string& window);
// With `json`, one JSON object (the footer of devmon state --help names its members).
int StateCommand(bool json);
struct WatchOptions {
  std::string match = "MDL:TX-300";
  uint32_t vendor_id = 0x7A11, product_id = 0x0300;
  bool usb_only = false;
  int for_ms = -1;    // -1: until Ctrl-C
  bool json = false;  // JSON Lines: one object an alert on stdout, the explanations on stderr
};
int WatchCommand(const WatchOptions& options);
int DebugCommand(int for_ms);
int DemoCommand(bool keep);
// The client process of the demo: reads one command a line from stdin and answers on stdout.
int DemoClientCommand();

// How PrintState shows the record: each line begins with `indent`; the runtime folder is written
// as `shown_root` when that is set; a process of `names` is shown with its name.
struct StateView {
  std::string indent;
  std::string shown_root;
  std::map<long, std::string> names;
  // Each field followed by what its value means, and the contention driver's owner where the
  // library uses the driver.
  bool legend = false;
};

// Prints the shared record of `root` field by field, and which processes have the library
// loaded. False with *error when there is nothing to look at.
bool PrintState(std::FILE* out, const std::string& root, const StateView& view, std::string* error);

}  // namespace devmon

#endif  // TULMEX_TOOLS_DEVMON_DEVMON_H
