// A bare client of a device host's socket for the scenarios: greeted connections, the
// resolver's answer for the device, opens of its paths. Every wait is bounded; none is a sleep.
#ifndef TULMEX_TESTS_HWHOST_HOST_LINK_H
#define TULMEX_TESTS_HWHOST_HOST_LINK_H

#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "devhost/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/devhost_raw.h"

namespace hwhost {

namespace wire = tmx::wire;

constexpr uint16_t kVendorId = 0x7a11;
constexpr uint16_t kProductId = 0x0300;
constexpr const char* kMatch = "MDL:TX-300";
constexpr uint32_t kErrorNoAnswer = 0xDEAD;

// A connection to the host of `root`, greeted; not connected when no host answers.
inline std::unique_ptr<systest::RawClient> Greeted(const std::string& root) {
  auto raw = std::make_unique<systest::RawClient>(root + "/" + wire::kSocketName);
  wire::Writer hello(1, wire::kHello);
  hello.U32(wire::kVersion).U32(static_cast<uint32_t>(getpid()));
  systest::Frame f;
  if (!raw->connected() || !raw->Call(hello, &f)) raw->Close();
  return raw;
}

// The resolver's answer for the device by `match`: its path, "" for none.
inline std::string Resolve(systest::RawClient& raw, const std::string& match = kMatch) {
  wire::Writer w(2, wire::kResolve);
  w.U32(kVendorId).U32(kProductId).Text(match.c_str());
  systest::Frame f;
  if (!raw.Call(w, &f)) return "(no answer)";
  wire::Reader r = f.Fields();
  const uint32_t ok = r.U32();
  r.U32();
  return ok == 1 ? r.Text() : "";
}

// Opens `path` for reading and writing, exclusively: 0 with the handle, or the error.
inline uint32_t Open(systest::RawClient& raw, const std::string& path, uint32_t* handle) {
  wire::Writer w(3, wire::kOpen);
  w.Text(path.c_str()).U32(0xC0000000u).U32(0).U32(3).U32(0x40000000u);
  systest::Frame f;
  if (!raw.Call(w, &f)) return kErrorNoAnswer;
  wire::Reader r = f.Fields();
  const uint32_t ok = r.U32(), error = r.U32();
  *handle = r.U32();
  return ok == 1 ? 0 : error;
}

// Waits until the resolver of the host on `root` finds the device (or, with `found` false, no
// longer finds it); false when that did not come within 10 s.
inline bool AwaitResolved(const std::string& root, bool found) {
  auto raw = Greeted(root);
  if (!raw->connected()) return false;
  const auto deadline = systest::Clock::now() + systest::milliseconds(10000);
  for (;;) {
    const std::string path = Resolve(*raw);
    if (path != "(no answer)" && path.empty() != found) return true;
    if (systest::Clock::now() > deadline) return false;
    sched_yield();
  }
}

}  // namespace hwhost

#endif  // TULMEX_TESTS_HWHOST_HOST_LINK_H
