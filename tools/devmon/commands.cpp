// The commands that call the library: port, register, unregister, debug.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "devmon.h"
#include "error_text.h"

namespace devmon {
namespace {

// Runs the port, register, unregister and debug commands and prints what the library answered,
// turning it into an exit code. ParseOwner and OwnerText translate owner codes through one table.
// The commands that wait share one mechanism: CatchStopSignals installs a handler that sets a flag
// and writes to a pipe, and WaitReadable polls that pipe together with the descriptor of interest.
// CatchStopSignals must therefore run before the wait, as Hold and DebugCommand do.
struct OwnerName {
  uint8_t code;
  const char* name;  // without the prefix OWNER_
};

// Read in both directions: a row added here is at once accepted by ParseOwner and named by
// OwnerText.
const OwnerName kOwners[] = {
    {OWNER_NONE, "NONE"},   {OWNER_PRINT, "PRINT"},     {OWNER_SCAN, "SCAN"},
    {OWNER_USEPT, "USEPT"}, {OWNER_WIA, "WIA"},         {OWNER_FAXTO, "FAXTO"},
    {OWNER_FAXSM, "FAXSM"}, {OWNER_SMART, "SMART"},     {OWNER_RCP, "RCP"},
    {OWNER_INST, "INST"},   {OWNER_MONITOR, "MONITOR"}, {OWNER_IFQUERY, "IFQUERY"},
};

// Written by the signal handler: the first stop signal, and a pipe that wakes up a waiting
// command.
volatile sig_atomic_t g_stop = 0;
// Both ends are -1 while there is no pipe: the handler then skips its write, and poll ignores a
// negative descriptor.
int g_wake[2] = {-1, -1};

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler stays for the whole run: a second signal lands here too, and the unwind that the
// first one started goes on to its end.
void OnStopSignal(int signal_number) {
  if (g_stop == 0) g_stop = signal_number;
  const int saved = errno;
  if (g_wake[1] >= 0) (void)!write(g_wake[1], "x", 1);
  errno = saved;
}

void PrintMessage(TulmexWindow window, const TulmexMessage& m) {
  std::printf("window %s received message 0x%" PRIx32 "%s, wParam 0x%" PRIx32 ", lParam %" PRId32
              "\n",
              HandleText(window).c_str(), m.message,
              m.message == WM_DEVICE_ALERT ? " (WM_DEVICE_ALERT)" : "", m.wparam, m.lparam);
  std::fflush(stdout);
}

}  // namespace

// Takes a name in any letter case, with or without OWNER_, or a number from 0 to 255; *code is
// left alone on failure. The number is parsed from the whole text, so "OWNER_2" is refused. Base 0
// makes "0x20" 32 and "010" 8.
bool ParseOwner(const std::string& text, uint8_t* code) {
  if (text.empty()) return false;
  const char* name = text.c_str();
  if (strncasecmp(name, "OWNER_", 6) == 0) name += 6;
  for (const OwnerName& o : kOwners) {
    if (strcasecmp(name, o.name) == 0) {
      *code = o.code;
      return true;
    }
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // strtoul accepts a minus sign and wraps the value round, hence the separate test for '-'.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > 255 || text[0] == '-')
    return false;
  *code = static_cast<uint8_t>(value);
  return true;
}

std::string OwnerText(uint8_t code) {
  std::string text = std::to_string(code);
  for (const OwnerName& o : kOwners)
    if (o.code == code) return text + " (OWNER_" + o.name + ")";
  return text;
}

std::string HandleText(const void* handle) {
  if (handle == nullptr) return "null";
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(handle));
  return text;
}

void CatchStopSignals() {
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // A library call in flight goes on as if no signal had come; the command looks at the request
  // once the call has returned.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int s : kStopSignals) sigaddset(&action.sa_mask, s);
  for (const int s : kStopSignals) sigaction(s, &action, nullptr);
}

bool StopRequested() { return g_stop != 0; }

std::string StopSignalName() {
  switch (g_stop) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

bool HoldFor(int ms) {
  CatchStopSignals();
  WaitReadable(-1, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), false);
  return !StopRequested();
}

// True when fd has input; false on a stop request, at `end`, or when poll fails. With `forever`
// set, `end` is not looked at. A stop is checked first, so it wins over input that is already
// there.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point end, bool forever) {
  for (;;) {
    if (StopRequested()) return false;
    int left = -1;
    if (!forever) {
      // Rounded up, so that a remainder of 0.4 ms still waits 1 ms instead of counting as the end.
      const auto rest =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (rest.count() <= 0) return false;
      left = static_cast<int>(rest.count());
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    const int n = poll(p, 2, left);
    // An interrupted poll goes round again, where the stop flag and the time left are checked
    // anew.
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (p[0].revents & POLLIN) != 0) return true;
  }
}

void Hold(int ms, TulmexHostWindow* window) {
  CatchStopSignals();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  const int fd = tulmex_window_fd(window);
  while (WaitReadable(fd, end, false)) {
    TulmexMessage m{};
    while (tulmex_window_receive(window, 0, &m) == 1) PrintMessage(tulmex_window_handle(window), m);
  }
}

int PortAcquire16Command(uint8_t code, int hold_ms) {
  int32_t result = 0;
  if (hold_ms > 0) CatchStopSignals();
  PortAcquire16(&code, &result);
  std::printf("PortAcquire16 with %s: %s\n", OwnerText(code).c_str(),
              result == 1 ? "granted" : "refused");
  if (result == 1 && hold_ms == 0) SayWhereTheGrantGoes(code, "release16", false);
  if (result == 1 && hold_ms > 0) {
    std::printf("keeping the library loaded for %d ms (Ctrl-C gives the port back first)\n",
                hold_ms);
    std::fflush(stdout);
    Hold(hold_ms, nullptr);
    if (StopRequested()) {
      int32_t released = 0;
      PortRelease16(&code, &released);
      std::printf("stopped: PortRelease16 with %s: %s\n", OwnerText(code).c_str(),
                  released == 1 ? "released" : "refused");
      return released == 1 ? 0 : 1;
    }
  }
  return result == 1 ? 0 : 1;
}

int PortRelease16Command(uint8_t code) {
  int32_t result = 0;
  PortRelease16(&code, &result);
  std::printf("PortRelease16 with %s: %s\n", OwnerText(code).c_str(),
              result == 1 ? "released" : "refused");
  return result == 1 ? 0 : 1;
}

TulmexHostWindow* RegisteredWindow(uint8_t* previous, std::FILE* said) {
  TulmexHostWindow* window = tulmex_window_create();
  if (window == nullptr) {
    const int error = errno;
    std::fflush(said);
    std::fprintf(stderr,
                 "devmon: cannot make an alert window under %s: %s; no alert can reach this "
                 "program\n",
                 tulmex_runtime_folder(), SystemErrorText(error).c_str());
    return nullptr;
  }
  const TulmexWindow handle = tulmex_window_handle(window);
  *previous = registerAlet(handle);
  std::fprintf(said, "registerAlet(%s) returned %s\n", HandleText(handle).c_str(),
               OwnerText(*previous).c_str());
  return window;
}

void GiveBackWindow(TulmexHostWindow* window, std::FILE* said) {
  const TulmexWindow handle = tulmex_window_handle(window);
  // Only while it is ours: unregisterAlet of any handle takes OWNER_MONITOR from the port, which
  // would stop the polling for a window registered since.
  const bool ours = GetRegisterAlet() == handle;
  if (ours) unregisterAlet(handle);
  tulmex_window_destroy(window);
  std::fprintf(said, "%s; window %s closed and removed\n",
               ours ? ("unregisterAlet(" + HandleText(handle) + ")").c_str()
                    : ("window " + HandleText(handle) + " was no longer registered").c_str(),
               HandleText(handle).c_str());
  std::fflush(said);
}

int RegisterCommand(int hold_ms) {
  CatchStopSignals();
  uint8_t previous = 0;
  TulmexHostWindow* window = RegisteredWindow(&previous);
  if (window == nullptr) return 1;
  const TulmexWindow handle = tulmex_window_handle(window);
  if (hold_ms > 0 && !StopRequested()) {
    std::printf("keeping the window and the library for %d ms\n", hold_ms);
    std::fflush(stdout);
    Hold(hold_ms, window);
  }
  if (StopRequested()) {
    std::printf("stopped by %s: ", StopSignalName().c_str());
    GiveBackWindow(window);
    return 0;
  }
  tulmex_window_destroy(window);
  std::printf("window %s closed; it stays registered until it is replaced or unregistered\n",
              HandleText(handle).c_str());
  return 0;
}

// With no text the currently registered window is unregistered. Text is read as hexadecimal with
// or without 0x, so "10" means 16; bad text returns 2 before anything is unregistered.
int UnregisterCommand(const std::string& window_text) {
  TulmexWindow window = GetRegisterAlet();
  if (!window_text.empty()) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(window_text.c_str(), &end, 16);
    if (errno != 0 || end == window_text.c_str() || *end != '\0') {
      std::fprintf(stderr, "devmon: %s: not a window handle\n", window_text.c_str());
      return 2;
    }
    window = reinterpret_cast<TulmexWindow>(static_cast<uintptr_t>(value));
  }
  unregisterAlet(window);
  std::printf("unregisterAlet(%s); the registered window is now %s\n", HandleText(window).c_str(),
              HandleText(GetRegisterAlet()).c_str());
  return 0;
}

int DebugCommand(int for_ms) {
  TulmexDebugListener* listener = tulmex_debug_open();
  if (listener == nullptr) {
    // Copied at once, since the calls that build the message could change errno.
    const int e = errno;
    std::fprintf(stderr, "devmon: cannot listen on %s/debug: %s\n", tulmex_runtime_folder(),
                 e == EADDRINUSE ? "another listener has it" : std::strerror(e));
    return 1;
  }
  CatchStopSignals();
  // Notices go to stderr, so stdout carries only the received texts.
  std::fprintf(stderr, "devmon: listening on %s/debug%s\n", tulmex_runtime_folder(),
               for_ms < 0 ? " (Ctrl-C to stop)" : "");
  if (std::getenv("TULMEX_DEBUG") != nullptr)
    std::fprintf(stderr,
                 "devmon: TULMEX_DEBUG is set: processes started with it write their texts "
                 "there, not here\n");
  // For a negative for_ms this lies in the past, which does no harm because the wait then ignores
  // it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(for_ms);
  char text[TULMEX_DEBUG_TEXT_MAX];
  int32_t pid = -1;
  while (WaitReadable(tulmex_debug_fd(listener), end, for_ms < 0)) {
    // Takes every text that is queued before waiting again.
    while (tulmex_debug_receive_from(listener, 0, text, sizeof text, &pid) == 1) {
      const size_t length = std::strlen(text);
      std::printf("%s  pid %-7s ", ClockText().c_str(),
                  pid > 0 ? std::to_string(pid).c_str() : "?");
      std::fputs(text, stdout);
      // Ends the line only where the text did not; testing for length 0 first keeps the index from
      // going below the buffer.
      if (length == 0 || text[length - 1] != '\n') std::fputc('\n', stdout);
      std::fflush(stdout);
    }
  }
  tulmex_debug_close(listener);
  return 0;
}

}  // namespace devmon
