// DeviceClose, SetDeviceTimeout and GetDeviceIoControl on each connection.
#include <algorithm>

#include "connection_steps.h"
#include "expect.h"
#include "sweep.h"

namespace sweep {

using tmx::Proc;

namespace {

// Differs from the other waits expected in this file (5000, 1500, 0 and 0xFFFFFFFF), so finding it
// shows that the call under test put it there.
constexpr uint32_t kTimeout = 4321;
constexpr uint32_t kQueryIdSize = 0x160010;

// Gives an empty text when the result is 1 and all the listed handle fields are null. The handles
// are passed by value, so callers must read the fields after the close, as the contracts do.
std::string Closed(int64_t r, std::initializer_list<tmx::HANDLE> fields) {
  bool all = true;
  for (tmx::HANDLE h : fields) all = all && h == nullptr;
  return Expect()(r == 1, "result " + N(r))(all, "a closed field is not null").Text();
}

int64_t SetsTimeout(World&) { return SetDeviceTimeout(kTimeout); }
void AllPipesOpen(World& w) { PipesOpen(w); }

// SetDeviceTimeout on a parallel connection, opened by `open`: refused as it always is, with the
// time-outs that `timeouts` reads set to `first`, 0, the wait, 0, the wait, unless `call`, which
// sets them, failed (`what` says they were not set).
Scenario ParallelTimeout(const char* name, void (*open)(World&),
                         const tmx::DWORD* (*timeouts)(World&), uint32_t first, const char* call,
                         const char* what) {
  return {"SetDeviceTimeout",
          name,
          open,
          SetsTimeout,
          Closes(0),
          [timeouts, first, call, what](World& w, int64_t r, const Fault& f) {
            // For the ECP driver this reads 1500, 0, 4321, 0, 4321. The comparison takes five
            // values from the pointer, so the array behind it must hold at least that many.
            const uint32_t want[5] = {first, 0, kTimeout, 0, kTimeout};
            // The armed failure excuses the time-outs but not the result, which must be 0 either
            // way. The excuse goes by the call's name, whichever of its occurrences failed.
            return Expect()(r == 0, "result " + N(r))(
                       std::equal(want, want + 5, timeouts(w)) || f.Is(call), what)
                .Text();
          },
          nullptr};
}

}  // namespace

// CloseAct makes the close the call under test, while Closes makes it a release step. An act that
// closes the whole connection therefore has no release steps, and one that closes a part leaves
// the rest to them.
std::vector<Scenario> ConnectionControlScenarios() {
  std::vector<Scenario> list;
  list.push_back({"DeviceClose", "USB pipes, all three", AllPipesOpen, CloseAct(PIPES_ALL), nullptr,
                  [](World&, int64_t r, const Fault&) {
                    const tmx::ProcessState& p = Proc();
                    // Closed is run once for the verdict and once for the text, so a finding says
                    // whether the result or a field was wrong. The close must also leave the
                    // transfer wait at 5000 ms.
                    return Expect()(Closed(r, {p.m_ctrlpipe, p.m_writepipe, p.m_readpipe}).empty(),
                                    Closed(r, {p.m_ctrlpipe, p.m_writepipe, p.m_readpipe}))(
                               p.m_iotimeout == 5000, "the transfer wait is not 5000 ms")
                        .Text();
                  },
                  nullptr});
  // The act closes one pipe of three, and the release steps close the other two. The contract
  // looks at both sides: the control field is null, and the other fields are still held on their
  // own paths.
  list.push_back({"DeviceClose", "USB pipes, the control pipe only", AllPipesOpen,
                  CloseAct(PIPES_CONTROL), Closes(PIPES_WRITE_READ),
                  [](World&, int64_t r, const Fault&) {
                    const tmx::ProcessState& p = Proc();
                    return Expect()(Closed(r, {p.m_ctrlpipe}).empty(), "control pipe not closed")(
                               HeldOn(p.m_writepipe, kWritePath) && HeldOn(p.m_readpipe, kReadPath),
                               "a pipe outside the set was closed")
                        .Text();
                  },
                  nullptr});
  // The argument is a set of pipes; this connection has none, so it is 0.
  list.push_back({"DeviceClose", "parallel port, ECP driver (NT 4)", EcpOpen, CloseAct(0), nullptr,
                  [](World&, int64_t r, const Fault&) { return Closed(r, {Proc().m_parhandle}); },
                  nullptr});
  list.push_back({"DeviceClose", "still-image", StillImageOpen, CloseAct(0), nullptr,
                  [](World&, int64_t r, const Fault&) { return Closed(r, {Proc().m_usbscan}); },
                  nullptr});

  // On pipes the call succeeds with 1 and the wait is kept in the process state, unlike the
  // parallel connections below, where the result is 0 and the values go to the driver or port.
  list.push_back({"SetDeviceTimeout", "USB pipes", AllPipesOpen, SetsTimeout, Closes(PIPES_ALL),
                  [](World&, int64_t r, const Fault&) {
                    return Expect()(r == 1, "result " + N(r))(Proc().m_iotimeout == kTimeout,
                                                              "the transfer wait was not set")
                        .Text();
                  },
                  nullptr});
  // The time-outs are fetched through a function because w.ecp belongs to the World of a run,
  // which does not exist yet when the list is built. The lambda captures nothing, so it converts
  // to the plain pointer that ParallelTimeout takes.
  list.push_back(ParallelTimeout(
      "parallel port, ECP driver (NT 4)", EcpOpen,
      [](World& w) -> const tmx::DWORD* { return w.ecp->timeouts; }, 1500, "DeviceIoControl",
      "the driver's time-outs were not set"));
  list.push_back(ParallelTimeout(
      "parallel port, LPT1 (Windows 98)", LptOpen,
      [](World& w) -> const tmx::DWORD* { return w.lpt->timeouts; }, 0xFFFFFFFF, "SetCommTimeouts",
      "the port's time-outs were not set"));

  list.push_back(
      {"GetDeviceIoControl", "USB pipes, status request on the control pipe", AllPipesOpen,
       [](World& w) {
         // The contract finds these buffers by position: 0 is the input, 1 the reply, 2 the count.
         // Changing the order here, or taking a buffer in the setup, would shift them.
         Guarded& in = w.Buffer(8);
         Guarded& out = w.Buffer(8);
         Guarded& count = w.Buffer(4);
         const uint8_t request[8] = {0x1B, 0x2A, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00};
         std::copy(request, request + 8, in.data());
         return int64_t{GetDeviceIoControl(0x22003C, in.data(), 8, out.data(), 8, CountPtr(count))};
       },
       Closes(PIPES_ALL),
       [](World& w, int64_t r, const Fault& f) {
         // A result of 0 is acceptable when DeviceIoControl was the call armed to fail. Any other
         // result must come with the full reply, even in a run with a failure.
         if (r == 0) return Unless(f.Is("DeviceIoControl"), "failed with no failure");
         const std::vector<uint8_t> out = w.buffers[1].Contents();
         // The string is built from the whole range, so zero bytes count and the lengths must
         // agree as well.
         return Expect()(Count(w.buffers[2]) == 8, "count not 8")(
                    std::string(out.begin(), out.end()) == w.usb->status,
                    "the reply is not the device's status")
             .Text();
       },
       nullptr});
  list.push_back({"GetDeviceIoControl", "parallel port, ECP driver (NT 4), device ID size", EcpOpen,
                  [](World& w) {
                    // There is no input buffer here, so the positions differ from the entry above:
                    // 0 is the reply and 1 the count.
                    Guarded& out = w.Buffer(4);
                    Guarded& count = w.Buffer(4);
                    return int64_t{GetDeviceIoControl(kQueryIdSize, nullptr, 0, out.data(), 4,
                                                      CountPtr(count))};
                  },
                  Closes(0),
                  [](World& w, int64_t r, const Fault& f) {
                    if (r == 0) return Unless(f.Is("DeviceIoControl"), "failed with no failure");
                    // The reply is itself a four-byte number, so Count reads it from the reply
                    // buffer; it must equal the length of the ID that the simulated printer holds.
                    return Unless(Count(w.buffers[0]) == w.printer.device_id.size(),
                                  "the size is not the device's");
                  },
                  nullptr});
  return list;
}

}  // namespace sweep
