// A client of tulmex.dll on the parallel port, linked against the import library as client
// applications are. Each argument is one step, run in order; every step whose outcome differs is
// written to standard error. Exit code 0 when all were as expected, 1 when one was not, 2 on a
// usage error.
//
//   match:TEXT          the match text of the later checks and opens (at first "MDL:TX-300")
//   check=R             DeviceCheck(match, 0x7A11, 0x0300, 0) returns R
//   check-usb-only=R    the same with the USB-only flag set
//   open:KIND=R         DeviceOpen(KIND, PIPES_CONTROL, 0x7A11, 0x0300, match) returns R
//   write:HEX=R/N       DeviceWrite of the bytes returns R with N bytes written
//   read:N=R/HEX        DeviceRead of N bytes returns R with the bytes HEX read
//   timeout:T=R         SetDeviceTimeout(T) returns R
//   ioctl:CODE:N=R/HEX  GetDeviceIoControl(CODE, no input, N bytes out) returns R with HEX
//   close=R             DeviceClose(PIPES_CONTROL) returns R
//   interface=M         GetInterface() returns M
//   acquire:CODE=R      PortAcquire(CODE) returns R
//   release:CODE=R      PortRelease(CODE) returns R
//   register:WINDOW=R   registerAlet(WINDOW, hexadecimal) returns R, the owner before
//   unregister:WINDOW   unregisterAlet(WINDOW)
//   start=R, stop=R     startThread(), stopThread() return R
//   signal:NAME         sets the named event NAME
//   wait:NAME           waits up to 60 s for the named event NAME
//   hold                waits until the process is ended from outside
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alert_window.h"
#include "step_client.h"
#include "tulmex/tulmex.h"

namespace {

wintest::StepReport g_report("parallel_client");
std::string g_match = "MDL:TX-300";
constexpr uint32_t kVendor = 0x7A11;
constexpr uint32_t kProduct = 0x0300;

void Differs(const std::string& step, const std::string& got) { g_report.Differs(step, got); }

void Expect(const std::string& step, const std::string& got, const std::string& expected) {
  if (got != expected) Differs(step, got);
}

uint32_t Number(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 0); }

// The first `count` of the bytes, as hex.
std::string Hex(const std::vector<unsigned char>& bytes, size_t count) {
  return wintest::Hex(bytes.data(), count < bytes.size() ? count : bytes.size());
}

bool NamedEvent(const std::string& step, const std::string& name, bool wait) {
  HANDLE event = OpenEventA(wait ? SYNCHRONIZE : EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (event == nullptr) {
    Differs(step, "no such event");
    return false;
  }
  const bool ok = wait ? WaitForSingleObject(event, 60000) == WAIT_OBJECT_0 : SetEvent(event) != 0;
  CloseHandle(event);
  if (!ok) Differs(step, wait ? "no signal within 60 s" : "not set");
  return ok;
}

// False for a step this program does not know.
bool Run(const std::string& text) {
  const wintest::Step s = wintest::ParseStep(text);
  if (s.name == "match") {
    g_match = s.argument;
  } else if (s.name == "check") {
    Expect(text, std::to_string(DeviceCheck(g_match.c_str(), kVendor, kProduct, 0)), s.expected);
  } else if (s.name == "check-usb-only") {
    Expect(text, std::to_string(DeviceCheck(g_match.c_str(), kVendor, kProduct, 1)), s.expected);
  } else if (s.name == "open") {
    Expect(text,
           std::to_string(
               DeviceOpen(Number(s.argument), PIPES_CONTROL, kVendor, kProduct, g_match.c_str())),
           s.expected);
  } else if (s.name == "write") {
    const std::vector<unsigned char> bytes = wintest::Bytes(s.argument);
    uint32_t written = 0xFFFFFFFF;
    const int32_t result = DeviceWrite(bytes.data(), bytes.size(), &written);
    Expect(text, std::to_string(result) + "/" + std::to_string(written), s.expected);
  } else if (s.name == "read") {
    std::vector<unsigned char> buffer(Number(s.argument) + 1);
    uint32_t read = 0;
    const int32_t result = DeviceRead(buffer.data(), Number(s.argument), &read);
    Expect(text, std::to_string(result) + "/" + Hex(buffer, read), s.expected);
  } else if (s.name == "timeout") {
    Expect(text, std::to_string(SetDeviceTimeout(Number(s.argument))), s.expected);
  } else if (s.name == "ioctl") {
    const size_t colon = s.argument.find(':');
    const uint32_t size = Number(s.argument.substr(colon + 1));
    std::vector<unsigned char> out(size + 1);
    uint32_t returned = 0;
    const int32_t result = GetDeviceIoControl(Number(s.argument.substr(0, colon)), nullptr, 0,
                                              out.data(), size, &returned);
    Expect(text, std::to_string(result != 0 ? 1 : 0) + "/" + Hex(out, returned), s.expected);
  } else if (s.name == "close") {
    Expect(text, std::to_string(DeviceClose(PIPES_CONTROL)), s.expected);
  } else if (s.name == "interface") {
    Expect(text, std::to_string(GetInterface()), s.expected);
  } else if (s.name == "acquire") {
    Expect(text, std::to_string(PortAcquire(Number(s.argument))), s.expected);
  } else if (s.name == "release") {
    Expect(text, std::to_string(PortRelease(Number(s.argument))), s.expected);
  } else if (s.name == "register") {
    Expect(text, std::to_string(registerAlet(wintest::WindowFromArgument(s.argument.c_str()))),
           s.expected);
  } else if (s.name == "unregister") {
    unregisterAlet(wintest::WindowFromArgument(s.argument.c_str()));
  } else if (s.name == "start") {
    Expect(text, std::to_string(startThread()), s.expected);
  } else if (s.name == "stop") {
    Expect(text, std::to_string(stopThread()), s.expected);
  } else if (s.name == "signal") {
    NamedEvent(text, s.argument, false);
  } else if (s.name == "wait") {
    NamedEvent(text, s.argument, true);
  } else if (s.name == "hold") {
    Sleep(INFINITE);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tulmex_parallel_client STEP...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (!Run(argv[i])) {
      std::fprintf(stderr, "parallel_client: unknown step %s\n", argv[i]);
      return 2;
    }
  }
  return g_report.ExitCode();
}
