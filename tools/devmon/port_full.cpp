// devmon port acquire|release|test: the full arbitration calls, with the owner that holds the
// port named on a refusal.
#include <climits>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "devmon.h"

namespace devmon {
namespace {

// One object serves both acquire and release, since a single run carries out one of them. Release
// has no --hold and does not read hold_ms; test takes no options.
struct FullOptions {
  std::string code;
  int hold_ms = 0;
};

// The full calls take a 32-bit owner; only its low byte counts, so the owner codes read as bytes.
uint32_t Code(const std::string& text) {
  // Parsed into a byte and widened on return, so the upper 24 bits are zero: "200" gives
  // 0x000000C8. CheckOwnerCode has already refused text that ParseOwner does not accept.
  uint8_t code = 0;
  ParseOwner(text, &code);
  return code;
}

int Acquire(const FullOptions& o) {
  const uint32_t code = Code(o.code);
  // Caught before the port is taken, so that no stop leaves it taken.
  if (o.hold_ms > 0) CatchStopSignals();
  const int32_t granted = PortAcquire(code);
  std::printf("PortAcquire(%s): %s\n", OwnerText(static_cast<uint8_t>(code)).c_str(),
              granted == 1 ? "granted" : "refused");
  if (granted != 1) {
    std::printf("the port is held: %s\n", PortOwnersText().c_str());
    return kExitFailed;
  }
  if (o.hold_ms == 0) SayWhereTheGrantGoes(static_cast<uint8_t>(code), "release", true);
  if (o.hold_ms > 0) {
    std::printf("keeping the library loaded for %d ms (Ctrl-C gives the port back first)\n",
                o.hold_ms);
    std::fflush(stdout);
    Hold(o.hold_ms, nullptr);
    if (StopRequested()) {
      const int32_t released = PortRelease(code);
      std::printf("stopped: PortRelease(%s): %s\n", OwnerText(static_cast<uint8_t>(code)).c_str(),
                  released == 1 ? "released" : "refused");
      return released == 1 ? kExitDone : kExitFailed;
    }
  }
  return kExitDone;
}

int Release(const FullOptions& o) {
  const uint32_t code = Code(o.code);
  const int32_t released = PortRelease(code);
  std::printf("PortRelease(%s): %s\n", OwnerText(static_cast<uint8_t>(code)).c_str(),
              released == 1 ? "released" : "refused");
  if (released != 1)
    std::printf(
        "%s: %s\n",
        PortIsFree() ? "the port is not held, there is nothing to give back" : "the port is held",
        PortOwnersText().c_str());
  return released == 1 ? kExitDone : kExitFailed;
}

int Test() {
  // Any value but 0 means free, whereas PortAcquire and PortRelease must return exactly 1.
  const int32_t free = PortTest();
  std::printf("PortTest: %s\n", free != 0 ? "the port may be used" : "the port is held");
  if (free == 0) std::printf("the port is held: %s\n", PortOwnersText().c_str());
  return free != 0 ? kExitDone : kExitFailed;
}

}  // namespace

void SayWhereTheGrantGoes(uint8_t code, const char* release, bool full) {
  const std::string again = "devmon port " + std::string(release) + " " + std::to_string(code);
  const long others = OtherLibraryUsers();
  std::fflush(stdout);
  if (others == 0) {
    std::fprintf(stderr,
                 "devmon: the grant ends with this program in the record: no other process has "
                 "the library loaded, so the record returns to its load values (port free) now\n");
  } else {
    std::fprintf(stderr,
                 "devmon: the grant outlives this program in the record while %s: the port stays "
                 "held by %s until %s\n",
                 others == 1 ? "1 other process has the library loaded"
                 : others > 1
                     ? (std::to_string(others) + " other processes have the library loaded").c_str()
                     : "other processes have the library loaded",
                 OwnerText(code).c_str(), again.c_str());
  }
  if (full && ContentionDriverInUse())
    std::fprintf(stderr,
                 "devmon: the contention driver keeps the owner after this program: other owners "
                 "are refused until %s\n",
                 again.c_str());
}

namespace {

std::string CheckOwnerCode(const std::string& text) {
  uint8_t code = 0;
  return ParseOwner(text, &code)
             ? std::string()
             : "owner code " + text + ": not a number from 0 to 255 nor an owner name";
}

}  // namespace

void AddFullPortCommands(CLI::App* port, Commands* commands) {
  // The parser writes into this object after the function has returned. The lambdas for acquire
  // and release each hold a share, which keeps it alive until one of them runs.
  auto options = std::make_shared<FullOptions>();
  const auto owner_check = CLI::Validator(CheckOwnerCode, "CODE", "owner code");
  const std::string code_help =
      "owner code: 1 or print, 2 or scan, another number from 0 to 255 or an owner name (wia, "
      "faxto, ...)";

  CLI::App* acquire = port->add_subcommand(
      "acquire", "PortAcquire: take the port under an owner code (the full arbitration)");
  acquire->footer(
      std::string("PortAcquire: take the port under an owner code, with the full arbitration "
                  "(aliases, the print count, the contention driver). A refusal names who "
                  "holds the port."));
  acquire->add_option("CODE", options->code, code_help)->required()->check(owner_check);
  acquire
      ->add_option("--hold", options->hold_ms,
                   "keep the library loaded this many milliseconds; Ctrl-C gives the port back "
                   "first")
      ->check(CLI::Range(0, INT_MAX));
  commands->push_back({acquire, [options] { return Acquire(*options); }});

  CLI::App* release = port->add_subcommand(
      "release", "PortRelease: give the port back under an owner code (the full arbitration)");
  release->footer(
      std::string("PortRelease: give the port back under an owner code (one print "
                  "acquire at a time for print)."));
  release->add_option("CODE", options->code, code_help)->required()->check(owner_check);
  commands->push_back({release, [options] { return Release(*options); }});

  CLI::App* test =
      port->add_subcommand("test", "PortTest: whether the port may be used (the full arbitration)");
  test->footer(
      std::string("PortTest: whether the port may be used (exit 0) or is held by a full "
                  "acquire (exit 1, naming who holds it). Does not see acquire16."));
  commands->push_back({test, [] { return Test(); }});
}

}  // namespace devmon
