// A client of tulmex.dll, linked against its import library as client applications are. Each
// command checks what this process sees, writes what differs to standard error, and exits 0 when
// everything was as expected.
//
//   hold CODE OTHER WINDOW  takes the port under CODE and runs "see" in a second process while it
//                           holds it; once that process has ended, finds the window it
//                           registered, and gives the port back
//   see CODE OTHER WINDOW   (that second process) the port's owner is CODE: registerAlet(WINDOW)
//                           returns it, and OTHER can neither take nor give back the port
//   fresh                   the shared record has its load values: no window, owner 0
//   wow64 EXPECTED          Is64BitSupport, called through the import library and looked up by
//                           its export name, is non-zero exactly when EXPECTED is 1
//   exports                 every export name resolves with LoadLibraryA and GetProcAddress
//   poll STARTED STOP       starts the polling thread, sets the event STARTED, and stops the
//                           thread once the event STOP is set
//   poll-stop               starts the polling thread, lets it register (1.5 s), and stops it:
//                           stopThread returns within 4 s (one interval and a pass)
//   attach-start            loads tulmex_attach_starter.dll, whose entry point calls startThread,
//                           then stops the thread
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"
#include "export_names.h"
#include "tulmex/tulmex.h"

namespace {

const char* g_command = "";
int g_failures = 0;

void Check(const char* what, unsigned long got, unsigned long expected) {
  if (got == expected) return;
  std::fprintf(stderr, "dll_client %s: %s: %lu, expected %lu\n", g_command, what, got, expected);
  ++g_failures;
}

unsigned long Number(const char* text) { return std::strtoul(text, nullptr, 0); }
unsigned long Handle(TulmexWindow window) { return reinterpret_cast<uintptr_t>(window); }
TulmexWindow Window(unsigned long value) { return reinterpret_cast<TulmexWindow>(value); }

void Hold(uint8_t code, const char* other, const char* window) {
  int32_t granted = -1;
  PortAcquire16(&code, &granted);
  Check("PortAcquire16(CODE) on the free port", granted, 1);
  const std::string see = wintest::ProgramBeside("tulmex_dll_client.exe") + " see " +
                          std::to_string(code) + " " + other + " " + window;
  Check("exit code of the second process", wintest::RunChild(see), 0);
  Check("GetRegisterAlet after the second process", Handle(GetRegisterAlet()), Number(window));
  int32_t released = -1;
  PortRelease16(&code, &released);
  Check("PortRelease16(CODE)", released, 1);
}

void See(uint8_t code, uint8_t other, TulmexWindow window) {
  Check("registerAlet: the owner before", registerAlet(window), code);
  int32_t result = -1;
  PortAcquire16(&other, &result);
  Check("PortAcquire16(OTHER) while CODE holds the port", result, 0);
  result = -1;
  PortRelease16(&other, &result);
  Check("PortRelease16(OTHER) while CODE holds the port", result, 0);
}

void Fresh() {
  Check("GetRegisterAlet", Handle(GetRegisterAlet()), 0);
  Check("registerAlet: the owner before", registerAlet(Window(0x5678)), OWNER_NONE);
}

void Wow64(bool expected) {
  const int linked = Is64BitSupport();
  Check("Is64BitSupport() != 0", linked != 0, expected);
  using Fn = int(TULMEX_CALL*)();
  auto by_name = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("tulmex.dll"), TULMEX_IS64BITSUPPORT_EXPORT)));
  if (by_name == nullptr) {
    Check("GetProcAddress(\"" TULMEX_IS64BITSUPPORT_EXPORT "\") found it", 0, 1);
    return;
  }
  Check("Is64BitSupport looked up by name, same as linked", by_name(), linked);
}

void Exports() {
  HMODULE dll = LoadLibraryA("tulmex.dll");
  if (dll == nullptr) {
    Check("LoadLibraryA(\"tulmex.dll\") error", GetLastError(), 0);
    return;
  }
  for (const char* name : kExportNames) {
    const char* export_name =
        std::strcmp(name, "Is64BitSupport") == 0 ? TULMEX_IS64BITSUPPORT_EXPORT : name;
    if (GetProcAddress(dll, export_name) == nullptr) {
      std::fprintf(stderr, "dll_client exports: GetProcAddress(\"%s\") failed\n", export_name);
      ++g_failures;
    }
  }
  FreeLibrary(dll);
}

void Poll(const char* started, const char* stop) {
  HANDLE stop_event = OpenEventA(SYNCHRONIZE, FALSE, stop);
  Check("the STOP event opens", stop_event != nullptr, 1);
  Check("startThread", startThread(), 1);
  Check("the STARTED event is set", wintest::SetNamedEvent(started), 1);
  if (stop_event != nullptr) {
    Check("STOP within 60 s", WaitForSingleObject(stop_event, 60000), WAIT_OBJECT_0);
    CloseHandle(stop_event);
  }
  Check("stopThread", stopThread(), 0);
}

void PollThenStop() {
  Check("startThread", startThread(), 1);
  Sleep(1500);
  const DWORD start = GetTickCount();
  Check("stopThread", stopThread(), 0);
  const DWORD took = GetTickCount() - start;
  Check("stopThread returned within 4000 ms", took < 4000, 1);
}

void AttachStart() {
  HMODULE starter = LoadLibraryA("tulmex_attach_starter.dll");
  if (starter == nullptr) {
    Check("LoadLibraryA(\"tulmex_attach_starter.dll\") error", GetLastError(), 0);
    return;
  }
  Check("stopThread", stopThread(), 0);
  FreeLibrary(starter);
}

}  // namespace

int main(int argc, char** argv) {
  g_command = argc > 1 ? argv[1] : "";
  const std::string command = g_command;
  if (command == "hold" && argc == 5) {
    Hold(static_cast<uint8_t>(Number(argv[2])), argv[3], argv[4]);
  } else if (command == "see" && argc == 5) {
    See(static_cast<uint8_t>(Number(argv[2])), static_cast<uint8_t>(Number(argv[3])),
        Window(Number(argv[4])));
  } else if (command == "fresh" && argc == 2) {
    Fresh();
  } else if (command == "wow64" && argc == 3) {
    Wow64(Number(argv[2]) != 0);
  } else if (command == "exports" && argc == 2) {
    Exports();
  } else if (command == "poll" && argc == 4) {
    Poll(argv[2], argv[3]);
  } else if (command == "poll-stop" && argc == 2) {
    PollThenStop();
  } else if (command == "attach-start" && argc == 2) {
    AttachStart();
  } else {
    std::fprintf(stderr,
                 "usage: tulmex_dll_client hold|see CODE OTHER WINDOW | fresh | "
                 "wow64 0|1 | exports | poll STARTED STOP | poll-stop | attach-start\n");
    return 2;
  }
  return g_failures == 0 ? 0 : 1;
}
