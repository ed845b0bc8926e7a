// devmon demo-client: a client process of the demo. It reads one command a line on stdin, makes
// the library call and answers with what it did, then a line "." with the results as KEY=VALUE.
// Once it has an alert window, every alert the window receives is written at once as a line
// "alert MONOTONIC_US CLOCK CODE LPARAM" (code hexadecimal, lParam decimal), between answers.
//
//   window NUMBER                    an alert window                   . window=HANDLE
//   check VID PID USBONLY MATCH      DeviceCheck                       . result=R
//   register | unregister            registerAlet | unregisterAlet     . result=PREVIOUS owner=O
//   start | stop                     startThread | stopThread          . result=R
//   acquire CODE | release CODE      PortAcquire | PortRelease         . result=R owner=O
//                                                                      before=US after=US
//   open KIND PIPES VID PID MATCH    DeviceOpen                        . result=R
//   write HEX                        DeviceWrite                       . result=R count=N
//   read SIZE                        DeviceRead                        . result=R count=N bytes=HEX
//   close PIPES                      DeviceClose                       . result=R
//   quickscan FORMAT PATH            QuickScan                         . result=R
//
// O is the owner code in the shared record after the call; US the monotonic clock (in
// microseconds) just before and just after it. Ids are hexadecimal, other numbers
// decimal; MATCH and PATH are the rest of the line.
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "core/shared_state.h"
#include "demo_text.h"
#include "devmon.h"
#include "platform/posix/shared_record.h"

namespace devmon {
namespace {

// The owner code in the shared record now; -1 when it cannot be looked at.
int OwnerNow() {
  int owner = -1;
  std::string error;
  tmx::posix::LookAtSharedRecord(
      tulmex_runtime_folder(), sizeof(tmx::MonitorShared),
      [&](const tmx::posix::SharedRecordLook& look) {
        if (look.record != nullptr)
          owner = static_cast<const tmx::MonitorShared*>(look.record)->m_portex;
      },
      &error);
  return owner;
}

std::string OwnerNowText() {
  const int owner = OwnerNow();
  return owner < 0 ? std::string("(no record)") : OwnerText(static_cast<uint8_t>(owner));
}

std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  return rest.empty() || rest[0] != ' ' ? rest : rest.substr(1);
}

class ClientState {
 public:
  ~ClientState() { tulmex_window_destroy(window_); }

  int WindowFd() const { return window_ == nullptr ? -1 : tulmex_window_fd(window_); }

  // Writes every alert the window has queued.
  void WriteAlerts() {
    TulmexMessage m{};
    while (window_ != nullptr && tulmex_window_receive(window_, 0, &m) == 1) {
      if (m.message != WM_DEVICE_ALERT) continue;
      std::printf("alert %lld %s %" PRIx32 " %" PRId32 "\n", DemoMonotonicUs(), ClockText().c_str(),
                  m.wparam, m.lparam);
    }
    std::fflush(stdout);
  }

  // Runs one command line, then writes the alerts that came while the call ran, its answer and
  // its end line.
  void Run(const std::string& line) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) {
      std::printf("no memory for the answer\n.\n");
      std::fflush(stdout);
      return;
    }
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string end = ".";
    const TulmexWindow handle = tulmex_window_handle(window_);
    if (command == "window") {
      unsigned long number = 0;
      in >> number;
      tulmex_window_destroy(window_);
      window_ = tulmex_window_create_number(static_cast<uint32_t>(number));
      if (window_ == nullptr) window_ = tulmex_window_create();  // the number is taken here
      if (window_ == nullptr) {
        std::fprintf(out, "no window: %s\n", std::strerror(errno));
        end += " window=null";
      } else {
        std::fprintf(out, "made alert window %s\n",
                     HandleText(tulmex_window_handle(window_)).c_str());
        end += " window=" + HandleText(tulmex_window_handle(window_));
      }
    } else if (command == "check") {
      uint32_t vid = 0, pid = 0, usb_only = 0;
      in >> std::hex >> vid >> pid >> std::dec >> usb_only;
      // The library keeps the pointer, not the text: it stays for the life of the process.
      texts_.push_back(Rest(in));
      const int32_t r = DeviceCheck(texts_.back().c_str(), vid, pid, usb_only);
      std::fprintf(out,
                   "DeviceCheck(\"%s\", 0x%04" PRIx32 ", 0x%04" PRIx32 ", %" PRIu32 ") = %" PRId32
                   ": %s\n",
                   texts_.back().c_str(), vid, pid, usb_only, r,
                   r != 0 ? "the device can be reached" : "the device cannot be reached");
      end += " result=" + std::to_string(r);
    } else if (command == "register") {
      const uint8_t previous = registerAlet(handle);
      std::fprintf(out, "registerAlet(%s) returned %s; owner now %s\n", HandleText(handle).c_str(),
                   OwnerText(previous).c_str(), OwnerNowText().c_str());
      end += " result=" + std::to_string(previous) + " owner=" + std::to_string(OwnerNow());
    } else if (command == "unregister") {
      unregisterAlet(handle);
      std::fprintf(out, "unregisterAlet(%s); owner now %s\n", HandleText(handle).c_str(),
                   OwnerNowText().c_str());
      end += " owner=" + std::to_string(OwnerNow());
    } else if (command == "start" || command == "stop") {
      const int32_t r = command == "start" ? startThread() : stopThread();
      std::fprintf(out, "%s() = %" PRId32 "\n", command == "start" ? "startThread" : "stopThread",
                   r);
      end += " result=" + std::to_string(r);
    } else if (command == "acquire" || command == "release") {
      uint32_t code = 0;
      in >> code;
      const bool take = command == "acquire";
      const long long before = DemoMonotonicUs();
      const int32_t r = take ? PortAcquire(code) : PortRelease(code);
      const long long after = DemoMonotonicUs();
      std::fprintf(out, "%s(%" PRIu32 ") = %" PRId32 " (%s); owner now %s\n",
                   take ? "PortAcquire" : "PortRelease", code, r,
                   r == 1 ? (take ? "granted" : "accepted") : "refused", OwnerNowText().c_str());
      end += " result=" + std::to_string(r) + " owner=" + std::to_string(OwnerNow()) +
             " before=" + std::to_string(before) + " after=" + std::to_string(after);
    } else if (command == "open") {
      uint32_t kind = 0, pipes = 0, vid = 0, pid = 0;
      in >> kind >> pipes >> std::hex >> vid >> pid >> std::dec;
      const std::string match = Rest(in);
      const int32_t r = DeviceOpen(kind, pipes, vid, pid, match.c_str());
      std::fprintf(out,
                   "DeviceOpen(%" PRIu32 ", %" PRIu32 ", 0x%04" PRIx32 ", 0x%04" PRIx32
                   ", \"%s\") = %" PRId32 "%s\n",
                   kind, pipes, vid, pid, match.c_str(), r,
                   r == 1    ? ": opened"
                   : r == -1 ? ": opened (still-image device)"
                             : ": failed");
      end += " result=" + std::to_string(r);
    } else if (command == "write") {
      std::string hex;
      in >> hex;
      std::vector<uint8_t> data;
      if (!DemoFromHex(hex, &data)) {
        std::fprintf(out, "not hexadecimal bytes: %s\n", hex.c_str());
      } else {
        uint32_t written = 0;
        const int32_t r = DeviceWrite(data.data(), static_cast<uint32_t>(data.size()), &written);
        std::fprintf(out, "DeviceWrite(%s, %zu) = %" PRId32 ", %" PRIu32 " bytes written\n",
                     DemoSpacedHex(data.data(), data.size()).c_str(), data.size(), r, written);
        end += " result=" + std::to_string(r) + " count=" + std::to_string(written);
      }
    } else if (command == "read") {
      uint32_t size = 0;
      in >> size;
      if (size > 4096) size = 4096;
      std::vector<uint8_t> data(size + 1u);
      uint32_t count = 0;
      const int32_t r = DeviceRead(data.data(), size, &count);
      const size_t shown = count <= size ? count : 0;
      std::fprintf(out, "DeviceRead(%" PRIu32 ") = %" PRId32 ", %" PRIu32 " bytes read: %s\n", size,
                   r, count, DemoSpacedHex(data.data(), shown).c_str());
      end += " result=" + std::to_string(r) + " count=" + std::to_string(count) +
             " bytes=" + DemoHex(data.data(), shown);
    } else if (command == "close") {
      uint32_t pipes = 0;
      in >> pipes;
      const int32_t r = DeviceClose(pipes);
      std::fprintf(out, "DeviceClose(%" PRIu32 ") = %" PRId32 "\n", pipes, r);
      end += " result=" + std::to_string(r);
    } else if (command == "quickscan") {
      int32_t format = 0;
      in >> format;
      const std::string path = Rest(in);
      const int32_t r = QuickScan(path.c_str(), format);
      std::fprintf(out, "QuickScan(\"%s\", %" PRId32 ") = %" PRId32 "\n", path.c_str(), format, r);
      end += " result=" + std::to_string(r);
    } else {
      std::fprintf(out, "unknown command: %s\n", line.c_str());
      end += " unknown=1";
    }
    std::fprintf(out, "%s\n", end.c_str());
    std::fclose(out);
    WriteAlerts();
    std::fputs(text, stdout);
    std::fflush(stdout);
    std::free(text);
  }

 private:
  TulmexHostWindow* window_ = nullptr;
  std::list<std::string> texts_;
};

}  // namespace

int DemoClientCommand() {
  ClientState state;
  std::string pending;
  for (;;) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {state.WindowFd(), POLLIN, 0}};
    const int n = poll(p, p[1].fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (p[1].fd >= 0 && (p[1].revents & POLLIN) != 0) state.WriteAlerts();
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char chunk[512];
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<size_t>(got));
    for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line == "exit") return 0;
      state.WriteAlerts();  // what came before the call is written before its answer
      state.Run(line);
    }
  }
  return 0;
}

}  // namespace devmon
