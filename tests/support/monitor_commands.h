// The commands of the status monitor's client processes (monitor_client.cpp, monitor_probe.cpp):
// one a line, each answered with one line, "ok" and the results, "timeout", or "error WHAT".
// Besides the device commands of transport_commands.h (check, interface, ...):
//
//   window                    makes this process's alert window; a thread of the process
//                             takes every message it receives   -> ok HANDLE (hex)
//   register | unregister     registerAlet / unregisterAlet of that window -> ok [PREVIOUS]
//   received                  the messages the window took since the last time asked
//                                                                -> ok MESSAGE MESSAGE ...  ("-")
//   receive MS                the next message the window takes, waiting up to MS
//                                                                -> ok MESSAGE | timeout
//   start | stop              startThread / stopThread          -> ok RESULT
//   quickscan PATH FORMAT     QuickScan (PATH "-": a null path) -> ok RESULT
//   acquire16 CODE            PortAcquire16                     -> ok RESULT
//   release16 CODE            PortRelease16                     -> ok RESULT
//   pid                       this process's id                 -> ok PID
//
// A MESSAGE is WPARAM/LPARAM in hexadecimal ("1008/0") for WM_DEVICE_ALERT, else
// MESSAGE:WPARAM/LPARAM.
#ifndef TULMEX_TESTS_SYSTEM_MONITOR_COMMANDS_H
#define TULMEX_TESTS_SYSTEM_MONITOR_COMMANDS_H

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/alert_answers.h"
#include "tests/support/transport_commands.h"
#include "tulmex/host.h"
#include "tulmex/tulmex.h"

namespace systest {

class MonitorCommands {
 public:
  MonitorCommands() = default;
  MonitorCommands(const MonitorCommands&) = delete;
  MonitorCommands& operator=(const MonitorCommands&) = delete;
  ~MonitorCommands() {
    ending_ = true;
    if (reader_.joinable()) reader_.join();
    tulmex_window_destroy(window_);
  }

  // Runs one command; false when it is none of these.
  bool Run(const std::string& command, std::istringstream& in, std::string* answer) {
    std::ostringstream out;
    out << "ok";
    if (command == "window") {
      if (window_ != nullptr) return Error("a window exists already", answer);
      window_ = tulmex_window_create();
      if (window_ == nullptr) return Error("no window", answer);
      reader_ = std::thread([this] { Read(); });
      out << ' ' << std::hex << reinterpret_cast<uintptr_t>(tulmex_window_handle(window_));
    } else if (command == "register" || command == "unregister") {
      if (window_ == nullptr) return Error("no window", answer);
      if (command == "register")
        out << ' ' << static_cast<unsigned>(registerAlet(tulmex_window_handle(window_)));
      else
        unregisterAlet(tulmex_window_handle(window_));
    } else if (command == "received") {
      std::lock_guard<std::mutex> lock(mu_);
      out << ' ' << Joined(messages_, ' ');
      messages_.clear();
    } else if (command == "receive") {
      int ms = 0;
      in >> ms;
      std::unique_lock<std::mutex> lock(mu_);
      if (!came_.wait_for(lock, std::chrono::milliseconds(ms),
                          [this] { return !messages_.empty(); })) {
        *answer = "timeout";
        return true;
      }
      out << ' ' << messages_.front();
      messages_.pop_front();
    } else if (command == "start") {
      out << ' ' << startThread();
    } else if (command == "stop") {
      out << ' ' << stopThread();
    } else if (command == "quickscan") {
      std::string path;
      int32_t format = 0;
      in >> path >> format;
      out << ' ' << QuickScan(path == "-" ? nullptr : path.c_str(), format);
    } else if (command == "acquire16" || command == "release16") {
      unsigned code = 0;
      in >> code;
      const auto owner = static_cast<uint8_t>(code);
      int32_t result = -1;
      (command == "acquire16" ? PortAcquire16 : PortRelease16)(&owner, &result);
      out << ' ' << result;
    } else if (command == "pid") {
      out << ' ' << getpid();
    } else {
      return devices_.Run(command, in, answer);
    }
    *answer = out.str();
    return true;
  }

 private:
  static bool Error(const char* what, std::string* answer) {
    *answer = std::string("error ") + what;
    return true;
  }

  // Takes the window's messages as they come, so that its queue never fills.
  void Read() {
    while (!ending_) {
      TulmexMessage m{};
      if (tulmex_window_receive(window_, 20, &m) != 1) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        messages_.push_back(MessageText(m.message, m.wparam, static_cast<uint32_t>(m.lparam)));
      }
      came_.notify_all();
    }
  }

  DeviceCommands devices_;
  TulmexHostWindow* window_ = nullptr;
  std::thread reader_;
  std::atomic<bool> ending_{false};
  std::mutex mu_;
  std::condition_variable came_;
  std::deque<std::string> messages_;
};

}  // namespace systest

#endif  // TULMEX_TESTS_SYSTEM_MONITOR_COMMANDS_H
