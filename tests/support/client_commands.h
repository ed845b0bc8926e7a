// The one command language of the library's client processes (tests/system/library/client.cpp,
// the transport probe, the status host probe): a client writes "ready" once it runs (the library
// is loaded by then), then answers each line of its standard input with one line, until "exit" or
// the end of its input. An answer is "ok" and the results, "timeout", or "error WHAT" (WHAT the
// errno where the system gave one). A probe adds its own commands before these (see each probe).
//
// The device and the port:
//   check VID PID USBONLY MATCH     DeviceCheck                          -> ok RESULT
//   open KIND PIPES VID PID MATCH   DeviceOpen                           -> ok RESULT
//   write HEX                       DeviceWrite of these bytes           -> ok RESULT COUNT
//   fill SIZE                       DeviceWrite of SIZE pattern bytes    -> ok RESULT COUNT
//   read SIZE                       DeviceRead                           -> ok RESULT COUNT HEX
//   close PIPES                     DeviceClose                          -> ok RESULT
//   timeout MS                      SetDeviceTimeout                     -> ok RESULT
//   ioctl CODE HEX OUTSIZE          GetDeviceIoControl                   -> ok RESULT COUNT HEX
//   interface                       GetInterface                         -> ok MODE
//   acquire CODE | release CODE     PortAcquire / PortRelease            -> ok RESULT
//   test                            PortTest                             -> ok RESULT
//   acquire16 CODE | release16 CODE PortAcquire16 / PortRelease16        -> ok RESULT
//   state                           the shared record's m_portex m_aquirecount m_portfree
//                                                                        -> ok PORTEX COUNT FREE
//   stress BOARD CODE CYCLES        CYCLES rounds of PortAcquire/PortRelease under CODE, counted
//                                   on the board file BOARD (port_stress.h)
//                                   -> ok GRANTS REFUSALS REFUSED_RELEASES DOUBLE_GRANTS
//                                         LOWEST_COUNT MOST_PRINT_HOLDERS
// The status monitor and quick scan:
//   start | stop                    startThread / stopThread             -> ok RESULT
//   register [HANDLE]               registerAlet of HANDLE, by default this process's window
//                                                                        -> ok PREVIOUS
//   unregister [HANDLE]             unregisterAlet, the same way         -> ok
//   registered                      GetRegisterAlet                      -> ok HANDLE
//   quickscan PATH FORMAT           QuickScan (PATH "-": a null path)    -> ok RESULT
// Alert windows (tulmex/host.h):
//   window [NUMBER]                 makes this process's window (the one before is destroyed),
//                                   of the number given or one the host chooses; a thread of the
//                                   process takes every message it receives  -> ok HANDLE
//   destroy                         destroys it                          -> ok
//   receive MS                      the next message it took, waiting up to MS
//                                                                        -> ok MESSAGE | timeout
//   lparam                          the LPARAM of the message the last receive answered, as a
//                                   window procedure has it (signed, pointer-wide) -> ok LPARAM
//   received                        the messages it took since the last time asked
//                                                                        -> ok MESSAGE ...  ("-")
//   post HANDLE MESSAGE WPARAM LPARAM   a post to any window              -> ok RESULT
//   exists HANDLE                   whether a window has that handle     -> ok 0|1
// The debug channel and the process:
//   listen | unlisten               opens / closes the debug channel's listener -> ok
//   text MS                         the next debug text, waiting up to MS, line feeds as \n
//                                                                        -> ok TEXT | timeout
//   root                            the runtime folder                   -> ok PATH
//   pid                             this process's id                    -> ok PID
//   lasterror                       the code the last call left (tulmex_last_error) -> ok CODE
//
// Ids, handles, messages, WPARAMs and control codes are hexadecimal, LPARAMs and the other numbers
// decimal; MATCH is the rest of the line. Byte strings and the pattern bytes are as byte_strings.h
// says ("-" when empty), a MESSAGE as alert_answers.h says ("1008/0").
#ifndef TULMEX_TESTS_SUPPORT_CLIENT_COMMANDS_H
#define TULMEX_TESTS_SUPPORT_CLIENT_COMMANDS_H

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alert_answers.h"
#include "tests/support/byte_strings.h"
#include "tests/support/mapped_record.h"
#include "tests/support/port_stress.h"
#include "tulmex/host.h"
#include "tulmex/tulmex.h"

namespace systest {

inline uintptr_t HandleValue(TulmexWindow window) { return reinterpret_cast<uintptr_t>(window); }

class ClientCommands {
 public:
  ClientCommands() = default;
  ClientCommands(const ClientCommands&) = delete;
  ClientCommands& operator=(const ClientCommands&) = delete;
  ~ClientCommands() {
    DestroyWindow();
    tulmex_debug_close(listener_);
  }

  // Runs one command; false when it is none of these.
  bool Run(const std::string& command, std::istringstream& in, std::string* answer) {
    std::ostringstream out;
    out << "ok";
    if (command == "check") {
      uint32_t vid = 0, pid = 0, usb_only = 0;
      in >> std::hex >> vid >> pid >> std::dec >> usb_only;
      // The library keeps the pointer, not the text: it stays for the life of the process.
      texts_.push_back(Rest(in));
      out << ' ' << DeviceCheck(texts_.back().c_str(), vid, pid, usb_only);
    } else if (command == "open") {
      uint32_t kind = 0, pipes = 0, vid = 0, pid = 0;
      in >> kind >> pipes >> std::hex >> vid >> pid >> std::dec;
      const std::string match = Rest(in);
      out << ' ' << DeviceOpen(kind, pipes, vid, pid, match.c_str());
    } else if (command == "write" || command == "fill") {
      std::vector<uint8_t> data;
      if (command == "write") {
        std::string hex;
        in >> hex;
        if (!FromHex(hex, &data)) return Error("bad bytes", answer);
      } else {
        size_t size = 0;
        in >> size;
        for (size_t i = 0; i < size; ++i) data.push_back(PatternByte(i));
      }
      uint32_t written = 0xFFFFFFFF;
      const int32_t result = DeviceWrite(data.data(), static_cast<uint32_t>(data.size()), &written);
      out << ' ' << result << ' ' << written;
    } else if (command == "read") {
      uint32_t size = 0;
      in >> size;
      std::vector<uint8_t> data(size + 1);
      uint32_t count = 0;
      const int32_t result = DeviceRead(data.data(), size, &count);
      out << ' ' << result << ' ' << count << ' ' << ToHex(data.data(), count <= size ? count : 0);
    } else if (command == "close") {
      uint32_t pipes = 0;
      in >> pipes;
      out << ' ' << DeviceClose(pipes);
    } else if (command == "timeout") {
      uint32_t ms = 0;
      in >> ms;
      out << ' ' << SetDeviceTimeout(ms);
    } else if (command == "ioctl") {
      uint32_t code = 0, out_size = 0;
      std::string hex;
      in >> std::hex >> code >> std::dec >> hex >> out_size;
      std::vector<uint8_t> request;
      if (!FromHex(hex, &request)) return Error("bad bytes", answer);
      std::vector<uint8_t> reply(out_size + 1);
      uint32_t returned = 0;
      const int32_t result = GetDeviceIoControl(code, request.empty() ? nullptr : request.data(),
                                                static_cast<uint32_t>(request.size()), reply.data(),
                                                out_size, &returned);
      out << ' ' << result << ' ' << returned << ' '
          << ToHex(reply.data(), returned <= out_size ? returned : 0);
    } else if (command == "interface") {
      out << ' ' << GetInterface();
    } else if (command == "acquire" || command == "release") {
      uint32_t code = 0;
      in >> code;
      out << ' ' << (command == "acquire" ? PortAcquire : PortRelease)(code);
    } else if (command == "test") {
      out << ' ' << PortTest();
    } else if (command == "acquire16" || command == "release16") {
      unsigned code = 0;
      in >> code;
      const auto owner = static_cast<uint8_t>(code);
      int32_t result = -1;
      (command == "acquire16" ? PortAcquire16 : PortRelease16)(&owner, &result);
      out << ' ' << result;
    } else if (command == "state") {
      const tmx::MonitorShared* record = Record();
      if (record == nullptr) return Error("no shared record", answer);
      out << ' ' << static_cast<int>(record->m_portex.load()) << ' ' << record->m_aquirecount.load()
          << ' ' << record->m_portfree.load();
    } else if (command == "stress") {
      std::string file;
      uint32_t code = 0;
      long cycles = 0;
      if (!(in >> file >> code >> cycles)) return Error("stress BOARD CODE CYCLES", answer);
      const tmx::MonitorShared* record = Record();
      StressBoard* board = MapStressBoard(file);
      if (board == nullptr || record == nullptr)
        return Error("no board or no shared record", answer);
      const StressTally t = StressPort(board, code, cycles, *record);
      munmap(board, sizeof *board);
      out << ' ' << t.grants << ' ' << t.refusals << ' ' << t.refused_releases << ' '
          << t.double_grants << ' ' << t.min_count << ' ' << t.max_print;
    } else if (command == "start") {
      out << ' ' << startThread();
    } else if (command == "stop") {
      out << ' ' << stopThread();
    } else if (command == "register") {
      out << ' ' << static_cast<unsigned>(registerAlet(HandleOr(in)));
    } else if (command == "unregister") {
      unregisterAlet(HandleOr(in));
    } else if (command == "registered") {
      out << ' ' << std::hex << HandleValue(GetRegisterAlet());
    } else if (command == "quickscan") {
      std::string path;
      int32_t format = 0;
      in >> path >> format;
      out << ' ' << QuickScan(path == "-" ? nullptr : path.c_str(), format);
    } else if (command == "window") {
      std::string number;
      in >> number;
      DestroyWindow();
      window_ = number.empty() ? tulmex_window_create()
                               : tulmex_window_create_number(static_cast<uint32_t>(
                                     std::strtoul(number.c_str(), nullptr, 16)));
      if (window_ == nullptr) return Errno(answer);
      ending_ = false;
      reader_ = std::thread([this] { Read(); });
      out << ' ' << std::hex << HandleValue(tulmex_window_handle(window_));
    } else if (command == "destroy") {
      DestroyWindow();
    } else if (command == "receive") {
      int ms = 0;
      in >> ms;
      std::unique_lock<std::mutex> lock(mu_);
      if (!came_.wait_for(lock, std::chrono::milliseconds(ms),
                          [this] { return !messages_.empty(); })) {
        *answer = "timeout";
        return true;
      }
      out << ' ' << messages_.front().text;
      last_lparam_ = messages_.front().lparam;
      messages_.pop_front();
    } else if (command == "lparam") {
      if (!last_lparam_.has_value()) return Error("no message received", answer);
      out << ' ' << *last_lparam_;
    } else if (command == "received") {
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<std::string> texts;
      for (const Message& m : messages_) texts.push_back(m.text);
      out << ' ' << Joined(texts, ' ');
      messages_.clear();
    } else if (command == "post") {
      std::string handle, message, wparam;
      long lparam = 0;
      in >> handle >> message >> wparam >> lparam;
      out << ' '
          << tulmex_window_post(ParseHandle(handle), static_cast<uint32_t>(Hex32(message)),
                                static_cast<uint32_t>(Hex32(wparam)), static_cast<int32_t>(lparam));
    } else if (command == "exists") {
      std::string handle;
      in >> handle;
      out << ' ' << tulmex_window_exists(ParseHandle(handle));
    } else if (command == "listen") {
      listener_ = tulmex_debug_open();
      if (listener_ == nullptr) return Errno(answer);
    } else if (command == "unlisten") {
      tulmex_debug_close(listener_);
      listener_ = nullptr;
    } else if (command == "text") {
      int ms = 0;
      in >> ms;
      char text[TULMEX_DEBUG_TEXT_MAX];
      const int rc = tulmex_debug_receive(listener_, ms, text, sizeof text);
      if (rc == 0) {
        *answer = "timeout";
        return true;
      }
      if (rc != 1) return Errno(answer);
      out << ' ' << Escaped(text);
    } else if (command == "root") {
      out << ' ' << tulmex_runtime_folder();
    } else if (command == "pid") {
      out << ' ' << getpid();
    } else if (command == "lasterror") {
      out << ' ' << tulmex_last_error();
    } else {
      return false;
    }
    *answer = out.str();
    return true;
  }

 private:
  static unsigned long Hex32(const std::string& text) {
    return std::strtoul(text.c_str(), nullptr, 16);
  }
  static TulmexWindow ParseHandle(const std::string& text) {
    return reinterpret_cast<TulmexWindow>(
        static_cast<uintptr_t>(std::strtoull(text.c_str(), nullptr, 16)));
  }
  // The handle the rest of the line gives, else this process's window's (0 with none).
  TulmexWindow HandleOr(std::istringstream& in) const {
    std::string handle;
    in >> handle;
    return handle.empty() ? tulmex_window_handle(window_) : ParseHandle(handle);
  }
  static std::string Escaped(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p)
      out += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    return out;
  }
  static bool Errno(std::string* answer) {
    *answer = "error " + std::to_string(errno);
    return true;
  }

  // Takes the window's messages as they come, so that its queue never fills.
  void Read() {
    while (!ending_) {
      TulmexMessage m{};
      if (tulmex_window_receive(window_, 20, &m) != 1) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Kept as it came and widened as a Windows LPARAM is: a negative one stays negative.
        messages_.push_back({MessageText(m.message, m.wparam, static_cast<uint32_t>(m.lparam)),
                             static_cast<intptr_t>(m.lparam)});
      }
      came_.notify_all();
    }
  }
  void DestroyWindow() {
    ending_ = true;
    if (reader_.joinable()) reader_.join();
    tulmex_window_destroy(window_);
    window_ = nullptr;
  }

  // Mapped at the first need: the library has made the record by the time a command comes.
  const tmx::MonitorShared* Record() {
    if (record_ == nullptr) record_ = MapSharedRecord();
    return record_;
  }

  static std::string Rest(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    return rest.empty() || rest[0] != ' ' ? rest : rest.substr(1);
  }
  static bool Error(const char* what, std::string* answer) {
    *answer = std::string("error ") + what;
    return true;
  }
  std::list<std::string> texts_;
  TulmexHostWindow* window_ = nullptr;
  TulmexDebugListener* listener_ = nullptr;
  std::thread reader_;
  std::atomic<bool> ending_{false};
  std::mutex mu_;
  std::condition_variable came_;
  struct Message {
    std::string text;  // as alert_answers.h writes it
    intptr_t lparam;
  };
  std::deque<Message> messages_;
  std::optional<intptr_t> last_lparam_;
  const tmx::MonitorShared* record_ = nullptr;
};

// Writes "ready", then answers each line of the standard input with one line, until "exit" or the
// end of the input. `extra(command, rest_of_line, &answer)` answers a program's own commands
// before the common ones; false when it knows none.
template <typename Extra>
void ServeCommands(ClientCommands& commands, Extra extra) {
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, answer;
    in >> command;
    if (command == "exit") break;
    if (!extra(command, in, &answer) && !commands.Run(command, in, &answer))
      answer = "error unknown command " + command;
    std::cout << answer << std::endl;
  }
}
inline void ServeCommands(ClientCommands& commands) {
  ServeCommands(commands,
                [](const std::string&, std::istringstream&, std::string*) { return false; });
}

}  // namespace systest

#endif  // TULMEX_TESTS_SUPPORT_CLIENT_COMMANDS_H
