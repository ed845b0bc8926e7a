// DeviceOpen over each stage: the USB driver's pipes, the still-image devices, the parallel port
// through the ECP driver (installed and started on demand) and "LPT1".
#include "connection_steps.h"
#include "expect.h"
#include "sweep.h"

namespace sweep {

using tmx::Proc;
using tmx::Shared;

namespace {

// One failure hits one attempt; the next attempt runs without it. Only a failure that lasts, or
// a close that left a device open for good, may fail all three.
bool MayFailAll(const Fault& f) { return f.from_on || f.Is("CloseHandle"); }

// A refused open: refused only where one failure may fail every attempt, and keeping nothing
// (`kept` says what it kept otherwise).
std::string Refused(int64_t r, const Fault& f, bool keeps_nothing, const std::string& kept) {
  // Any result other than 0 is reported here, so a caller takes out its own success value first: 1
  // in most scenarios, -1 for the still-image one. A fault with `from_on` false in a call such as
  // CreateFileA fails the second condition, because a later attempt should have got through; the
  // same single fault in CloseHandle passes it.
  return Expect()(r == 0, "result " + N(r))(MayFailAll(f), "one failure failed every attempt")(
             keeps_nothing, kept)
      .Text();
}

// Returns an empty string when the driver was set up as wanted, otherwise the complaint. Callers
// test it with empty() and then call it again for the text, so it must stay free of side effects.
// It reads through `w.ecp`, so it belongs only in scenarios whose setup calls AddEcp.
std::string EcpConfigured(World& w) {
  // The five time-outs must match exactly and in this order, while mode and method each pass with
  // either of two values. std::equal reads five elements from `timeouts`, so the array there may
  // not be shorter than this one.
  const uint32_t want[5] = {1500, 0, 15000, 0, 15000};
  return Expect()(HeldOn(Proc().m_parhandle, kEcpPath), "m_parhandle is not the ECP device")(
             w.ecp->mode == 16 || w.ecp->mode == 0, "no mode was set")(
             w.ecp->method == 5 || w.ecp->method == 0, "no method was set")(
             std::equal(want, want + 5, w.ecp->timeouts), "the time-outs were not set")
      .Text();
}

// Checks the recorded CreateServiceA calls after the run. For "Quendal" the argument at index 6
// must be the system directory followed by "\Drivers\Quendal.sys". The first call that differs is
// returned as the complaint, and an empty string means that no recorded path was wrong.
std::string ServicePaths(const std::string& service) {
  const std::string want =
      tmx::testhost::TheMachine().SystemDirectory() + "\\Drivers\\" + service + ".sys";
  // A run without any such call passes, since a fault may end the install before the service is
  // created. The size test keeps a shorter record from being indexed past its end.
  for (const auto& call : tmx::testhost::CallsNamed("CreateServiceA"))
    if (call.args.size() > 6 && call.args[6] != want)
      return "created with the driver path '" + call.args[6] + "'";
  return "";
}

}  // namespace

// The check in each scenario first handles the success result, comparing the handle fields of the
// process state with the device paths they should name, and hands what is left to Refused with the
// fields that must then be empty. A new scenario needs both halves, or a handle kept after a
// failure goes unnoticed.
std::vector<Scenario> OpenScenarios() {
  std::vector<Scenario> list;
  list.push_back({"DeviceOpen", "USB pipes, all three (XP)",
                  [](World& w) {
                    w.On(World::kXp);
                    w.AddUsb();
                  },
                  Opens(KIND_USB_PIPES, PIPES_ALL), Closes(PIPES_ALL),
                  [](World&, int64_t r, const Fault& f) {
                    const tmx::ProcessState& p = Proc();
                    // Success needs all three pipes, each on its own path, so two fields that name
                    // the same pipe are caught as well.
                    if (r == 1)
                      return Expect()(HeldOn(p.m_ctrlpipe, kControlPath), "no control pipe")(
                                 HeldOn(p.m_writepipe, kWritePath), "no write pipe")(
                                 HeldOn(p.m_readpipe, kReadPath), "no read pipe")(
                                 Shared().m_connmode == CONN_USB_PIPES, "mode not USB pipes")
                          .Text();
                    // The pipes are opened as a set: when one of them cannot be had, those already
                    // opened must be closed and their fields cleared, so all three are tested
                    // together.
                    return Refused(
                        r, f, !Held(p.m_ctrlpipe) && !Held(p.m_writepipe) && !Held(p.m_readpipe),
                        "a failed open keeps a pipe");
                  },
                  nullptr});
  list.push_back({"DeviceOpen", "USB write and read pipes, else the ECP driver (XP)",
                  [](World& w) {
                    w.On(World::kXp);
                    w.AddUsb();
                    // With both devices present either stage may succeed, and the check has to
                    // learn from the recorded mode which one did.
                    w.AddEcp();
                  },
                  Opens(KIND_USB_OR_PARALLEL, PIPES_WRITE_READ), Closes(PIPES_WRITE_READ),
                  [](World& w, int64_t r, const Fault& f) {
                    const tmx::ProcessState& p = Proc();
                    const int32_t mode = Shared().m_connmode;
                    // The read pipe is required here, but the write field may also be empty. If it
                    // does hold a handle, that handle must be on the write path.
                    if (r == 1 && mode == CONN_USB_PIPES)
                      return Expect()(HeldOn(p.m_readpipe, kReadPath), "no read pipe")(
                                 !Held(p.m_writepipe) || HeldOn(p.m_writepipe, kWritePath),
                                 "the write field names another device")
                          .Text();
                    // Success in any mode but USB pipes has to be the parallel fallback, so
                    // another mode is reported by its number.
                    if (r == 1)
                      return Expect()(mode == CONN_PARALLEL, "mode " + N(mode))(
                                 EcpConfigured(w).empty(), EcpConfigured(w))
                          .Text();
                    // A failed open may have passed through the USB stage and the parallel stage,
                    // so the fields of both must be empty.
                    return Refused(
                        r, f, !Held(p.m_parhandle) && !Held(p.m_readpipe) && !Held(p.m_writepipe),
                        "a failed open keeps a handle");
                  },
                  nullptr});
  list.push_back({"DeviceOpen", "parallel port, ECP driver (NT 4)",
                  [](World& w) {
                    w.On(World::kNt4);
                    w.AddEcp();
                  },
                  Opens(KIND_PARALLEL, 0), Closes(0),
                  [](World& w, int64_t r, const Fault& f) {
                    if (r == 1)
                      return Expect()(Shared().m_connmode == CONN_PARALLEL, "mode not parallel")(
                                 EcpConfigured(w).empty(), EcpConfigured(w))
                          .Text();
                    return Refused(r, f, !Held(Proc().m_parhandle), "a failed open keeps the port");
                  },
                  nullptr});
  list.push_back(
      {"DeviceOpen", "parallel port, ECP driver to install and start (NT 4)",
       [](World& w) {
         w.On(World::kNt4);
         w.AddEcp(/*running=*/false);
       },
       Opens(KIND_PARALLEL, 0), Closes(0),
       [](World& w, int64_t r, const Fault& f) {
         // The path is worked out before the result is looked at, because a service created with a
         // wrong path is an error even when the open then fails. That complaint takes precedence
         // over the one from Refused.
         const std::string paths = ServicePaths("Quendal");
         if (r == 1)
           return Expect()(paths.empty(), paths)(EcpConfigured(w).empty(), EcpConfigured(w)).Text();
         return paths.empty()
                    ? Refused(r, f, !Held(Proc().m_parhandle), "a failed open keeps the port")
                    : paths;
       },
       nullptr});
  list.push_back({"DeviceOpen", "parallel port, LPT1 (Windows 98)",
                  [](World& w) {
                    w.On(World::kWin98);
                    w.AddLpt();
                  },
                  Opens(KIND_PARALLEL, 0), Closes(0),
                  [](World&, int64_t r, const Fault& f) {
                    if (r == 1)
                      return Expect()(HeldOn(Proc().m_parhandle, kLptPath), "m_parhandle not LPT1")(
                                 Shared().m_connmode == CONN_PARALLEL, "mode not parallel")
                          .Text();
                    return Refused(r, f, !Held(Proc().m_parhandle), "a failed open keeps the port");
                  },
                  nullptr});
  list.push_back({"DeviceOpen", "still-image, the second device matches (XP)",
                  [](World& w) {
                    w.On(World::kXp);
                    // The first device carries other IDs, so the open has to go on past it to the
                    // second. The check below therefore insists on the handle for USBSCAN2.
                    w.AddStillImage(1, 0x1111, 0x2222);
                    w.AddStillImage(2, kVid, kPid);
                  },
                  Opens(KIND_USBSCAN, 0), Closes(0),
                  [](World&, int64_t r, const Fault& f) {
                    // A still-image connection reports success as -1. A result of 1 would fall
                    // through to Refused and be reported there as "result 1".
                    if (r == -1)
                      return Expect()(HeldOn(Proc().m_usbscan, "\\\\.\\USBSCAN2"),
                                      "m_usbscan is not the matching device")(
                                 Shared().m_connmode == CONN_USBSCAN, "mode not still-image")
                          .Text();
                    return Refused(r, f, !Held(Proc().m_usbscan), "a failed open keeps a device");
                  },
                  nullptr});
  list.push_back({"DeviceOpen", "no still-image device, then LPT1 (Windows 98)",
                  [](World& w) {
                    w.On(World::kWin98);
                    w.AddLpt();
                  },
                  Opens(KIND_USBSCAN_OR_PARALLEL, 0), Closes(0),
                  [](World&, int64_t r, const Fault& f) {
                    // This open succeeds through the parallel port, so the result is 1 although
                    // the kind asked for still-image first. On a refusal the fields of both stages
                    // must be empty.
                    if (r == 1)
                      return Unless(HeldOn(Proc().m_parhandle, kLptPath), "m_parhandle not LPT1");
                    return Refused(r, f, !Held(Proc().m_parhandle) && !Held(Proc().m_usbscan),
                                   "a failed open keeps a handle");
                  },
                  nullptr});
  return list;
}

}  // namespace sweep
