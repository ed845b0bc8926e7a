// The client process of the system tests: loads libtulmex.so (and tulmex-host), reads one command
// a line from stdin and answers each with one line on stdout: "ok ..." with the results, or
// "fail ERRNO", or "timeout". Handles and numbers in answers are hexadecimal where noted.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "tulmex/host.h"
#include "tulmex/tulmex.h"

namespace {

TulmexWindow ParseHandle(const std::string& text) {
  return reinterpret_cast<TulmexWindow>(
      static_cast<uintptr_t>(std::strtoull(text.c_str(), nullptr, 16)));
}

uintptr_t HandleValue(TulmexWindow window) { return reinterpret_cast<uintptr_t>(window); }

std::string Escape(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p)
    out += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  return out;
}

}  // namespace

int main() {
  TulmexHostWindow* window = nullptr;
  TulmexDebugListener* listener = nullptr;
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "exit") break;
    if (command == "pid") {
      std::printf("ok %ld\n", static_cast<long>(getpid()));
    } else if (command == "acquire16" || command == "release16") {
      unsigned code = 0;
      in >> code;
      const auto owner = static_cast<uint8_t>(code);
      int32_t result = -1;
      (command == "acquire16" ? PortAcquire16 : PortRelease16)(&owner, &result);
      std::printf("ok %d\n", static_cast<int>(result));
    } else if (command == "window") {  // window [NUMBER in hex]: makes this process's window
      std::string number;
      in >> number;
      tulmex_window_destroy(window);
      window = number.empty() ? tulmex_window_create()
                              : tulmex_window_create_number(static_cast<uint32_t>(
                                    std::strtoul(number.c_str(), nullptr, 16)));
      if (window == nullptr)
        std::printf("fail %d\n", errno);
      else
        std::printf("ok %" PRIxPTR "\n", HandleValue(tulmex_window_handle(window)));
    } else if (command == "destroy") {
      tulmex_window_destroy(window);
      window = nullptr;
      std::printf("ok\n");
    } else if (command == "register") {  // register [HANDLE]: this process's window by default
      std::string handle;
      in >> handle;
      const TulmexWindow w = handle.empty() ? tulmex_window_handle(window) : ParseHandle(handle);
      std::printf("ok %u\n", static_cast<unsigned>(registerAlet(w)));
    } else if (command == "unregister") {
      std::string handle;
      in >> handle;
      unregisterAlet(handle.empty() ? tulmex_window_handle(window) : ParseHandle(handle));
      std::printf("ok\n");
    } else if (command == "registered") {
      std::printf("ok %" PRIxPTR "\n", HandleValue(GetRegisterAlet()));
    } else if (command == "interface") {
      std::printf("ok %d\n", static_cast<int>(GetInterface()));
    } else if (command == "receive") {  // receive MS: the next message of this process's window
      int ms = 0;
      in >> ms;
      TulmexMessage m{};
      const int rc = tulmex_window_receive(window, ms, &m);
      if (rc == 1)
        std::printf("ok %" PRIx32 " %" PRIx32 " %" PRId32 "\n", m.message, m.wparam, m.lparam);
      else if (rc == 0)
        std::printf("timeout\n");
      else
        std::printf("fail %d\n", errno);
    } else if (command == "post") {  // post HANDLE MESSAGE WPARAM (hex) LPARAM (decimal)
      std::string handle, message, wparam;
      long lparam = 0;
      in >> handle >> message >> wparam >> lparam;
      std::printf("ok %d\n", tulmex_window_post(
                                 ParseHandle(handle),
                                 static_cast<uint32_t>(std::strtoul(message.c_str(), nullptr, 16)),
                                 static_cast<uint32_t>(std::strtoul(wparam.c_str(), nullptr, 16)),
                                 static_cast<int32_t>(lparam)));
    } else if (command == "exists") {
      std::string handle;
      in >> handle;
      std::printf("ok %d\n", tulmex_window_exists(ParseHandle(handle)));
    } else if (command == "listen") {
      listener = tulmex_debug_open();
      if (listener == nullptr)
        std::printf("fail %d\n", errno);
      else
        std::printf("ok\n");
    } else if (command == "unlisten") {
      tulmex_debug_close(listener);
      listener = nullptr;
      std::printf("ok\n");
    } else if (command == "text") {  // text MS: the next debug text, line feeds written as \n
      int ms = 0;
      in >> ms;
      char text[TULMEX_DEBUG_TEXT_MAX];
      const int rc = tulmex_debug_receive(listener, ms, text, sizeof text);
      if (rc == 1)
        std::printf("ok %s\n", Escape(text).c_str());
      else if (rc == 0)
        std::printf("timeout\n");
      else
        std::printf("fail %d\n", errno);
    } else if (command == "root") {
      std::printf("ok %s\n", tulmex_runtime_folder());
    } else {
      std::printf("fail unknown command\n");
    }
    std::fflush(stdout);
  }
  tulmex_window_destroy(window);
  tulmex_debug_close(listener);
  return 0;
}
