// A client of tulmex.dll on the device over USB, linked against the import library as client
// applications are. Each argument is one step, run in order; every step whose outcome differs is
// written to standard error, and the exit code is 0 only when all were as expected (1 otherwise,
// 2 on a usage error; --help and --version answer and exit 0). The match text is always "MDL:Tmx
// 100"; numbers may be written in hex with "0x".
//
//   acquire:CODE=R             PortAcquire(CODE) returns R
//   release:CODE=R             PortRelease(CODE) returns R
//   open:KIND:SET:VID:PID=R    DeviceOpen(KIND, SET, VID, PID, match) returns R
//   close:SET=R                DeviceClose(SET) returns R
//   interface=R                GetInterface() returns R
//   write:N:SEED=R             DeviceWrite of the N pattern bytes of SEED returns R (and, when R
//                              is 1, reports N bytes written)
//   read:N:SEED=R              DeviceRead of N bytes returns R; when R is 1 they are the N pattern
//                              bytes of SEED
//   ioctl:CODE:HEX:SIZE=R:HEX  GetDeviceIoControl(CODE) with the bytes HEX in and SIZE bytes of
//                              room out returns R; when R is non-zero the bytes returned are HEX
//   signal:NAME                sets the named event NAME (made by the test)
//   wait:NAME                  waits up to 20 s for the named event NAME
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "step_client.h"
#include "tulmex/tulmex.h"
#include "usb_driver_client.h"

namespace {

constexpr char kMatch[] = "MDL:Tmx 100";

wintest::StepReport g_report("usb_client");

void Differs(const std::string& step, const std::string& got) { g_report.Differs(step, got); }

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

long Number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 0); }

void Expect(const std::string& step, long got, const std::string& expected) {
  if (got != Number(expected)) Differs(step, std::to_string(got));
}

// False when the step is not known or not well formed.
bool Run(const std::string& step) {
  const size_t equals = step.find('=');
  const std::vector<std::string> words = Split(step.substr(0, equals), ':');
  const std::vector<std::string> expected = equals == std::string::npos
                                                ? std::vector<std::string>{}
                                                : Split(step.substr(equals + 1), ':');
  const std::string& name = words[0];
  const std::string result = expected.empty() ? "" : expected[0];
  if (name == "acquire" && words.size() == 2 && !result.empty()) {
    Expect(step, PortAcquire(Number(words[1])), result);
  } else if (name == "release" && words.size() == 2 && !result.empty()) {
    Expect(step, PortRelease(Number(words[1])), result);
  } else if (name == "open" && words.size() == 5 && !result.empty()) {
    Expect(
        step,
        DeviceOpen(Number(words[1]), Number(words[2]), Number(words[3]), Number(words[4]), kMatch),
        result);
  } else if (name == "close" && words.size() == 2 && !result.empty()) {
    Expect(step, DeviceClose(Number(words[1])), result);
  } else if (name == "interface" && words.size() == 1 && !result.empty()) {
    Expect(step, GetInterface(), result);
  } else if (name == "write" && words.size() == 3 && !result.empty()) {
    const std::vector<uint8_t> data =
        wintest::Pattern(Number(words[1]), static_cast<uint8_t>(Number(words[2])));
    uint32_t written = 0;
    const int32_t got = DeviceWrite(data.data(), data.size(), &written);
    Expect(step, got, result);
    if (got == 1 && written != data.size()) Differs(step, std::to_string(written) + " written");
  } else if (name == "read" && words.size() == 3 && !result.empty()) {
    const std::vector<uint8_t> want =
        wintest::Pattern(Number(words[1]), static_cast<uint8_t>(Number(words[2])));
    std::vector<uint8_t> buffer(want.size());
    uint32_t read = 0;
    const int32_t got = DeviceRead(buffer.data(), buffer.size(), &read);
    Expect(step, got, result);
    if (got == 1 && (read != want.size() || buffer != want))
      Differs(step, std::to_string(read) + " bytes, not the pattern");
  } else if (name == "ioctl" && words.size() == 4 && expected.size() == 2) {
    std::vector<uint8_t> in = wintest::Bytes(words[2]);
    std::vector<uint8_t> out(Number(words[3]));
    uint32_t returned = 0;
    const int32_t got = GetDeviceIoControl(Number(words[1]), in.data(), in.size(), out.data(),
                                           out.size(), &returned);
    Expect(step, got, result);
    if (got != 0 &&
        wintest::Hex(out.data(), returned < out.size() ? returned : out.size()) != expected[1])
      Differs(step, wintest::Hex(out.data(), returned < out.size() ? returned : out.size()));
  } else if ((name == "signal" || name == "wait") && words.size() == 2) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, words[1].c_str());
    if (event == nullptr) {
      Differs(step, "no such event");
    } else {
      if (name == "signal")
        SetEvent(event);
      else if (WaitForSingleObject(event, 20000) != WAIT_OBJECT_0)
        Differs(step, "no signal");
      CloseHandle(event);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help") {
    std::printf(
        "usage: tulmex_usb_client STEP...\n"
        "Runs the steps in order against tulmex.dll (see the top of usb_client.cpp for them).\n"
        "Exit status: 0 when every step went as expected, 1 when one did not, 2 on a usage "
        "error.\n");
    return 0;
  }
  if (first == "--version") {
    std::printf("tulmex_usb_client %s\n", TULMEX_VERSION_STRING);
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usb_client: no steps given; see --help\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (!Run(argv[i])) {
      std::fprintf(stderr, "usb_client: the step \"%s\" is not known; see the source for steps\n",
                   argv[i]);
      return 2;
    }
  }
  return g_report.ExitCode();
}
