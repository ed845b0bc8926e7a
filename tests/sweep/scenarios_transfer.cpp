// DeviceRead and DeviceWrite on each connection: the bytes that arrive, the counts reported, and
// the result when a call of the transfer fails.
#include <algorithm>

#include "connection_steps.h"
#include "expect.h"
#include "sweep.h"

namespace sweep {

namespace {

constexpr uint32_t kPipeBytes = 10000;  // three pieces: 4096, 4096, 1808
constexpr uint32_t kOneBytes = 512;

// A failed overlapped step reports the code the failing call gave; a transfer that was left
// pending and then cancelled has no code of the caller's to report.
bool CodeFits(int64_t r, const Fault& f) {
  // With the pending code any result but success will do. Otherwise the result must equal the code
  // the fault gave: a fault with error 5 must come back as 5. Error 1 is the exception, since 1
  // already means success to the caller, so ERROR_GEN_FAILURE is accepted in its place.
  if (f.error == tmx::ERROR_IO_PENDING) return r != 1;
  return r == static_cast<int64_t>(f.error) || (f.error == 1 && r == tmx::ERROR_GEN_FAILURE);
}

// Builds a read scenario for one connection: `open` connects, `feed` gives the device its bytes,
// and `transfer_calls` names the calls whose failure may fail the read. A fault in any other call
// must leave the read successful and complete.
Scenario Read(const char* name, std::function<void(World&)> open, uint32_t size,
              std::function<void(World&, const std::vector<uint8_t>&)> feed,
              std::vector<const char*> transfer_calls) {
  return {"DeviceRead",
          name,
          [open, feed, size](World& w) {
            // The connection comes first because FeedUsb writes through `w.usb`, which must exist
            // by then. The pattern stays in `w.data` for the comparison after the read.
            open(w);
            w.data = Pattern(size, 0x31);
            feed(w, w.data);
          },
          [size](World& w) {
            // The order of the two requests fixes the indexes the check uses: 0 for the data, 1
            // for the count. `buffer` is still used after the second request, so that request must
            // not move the first buffer.
            Guarded& buffer = w.Buffer(size);
            Guarded& count = w.Buffer(4);
            // Filling the count with 0xEE lets a check tell a count that was never written from
            // one that was set to 0.
            std::fill(count.data(), count.data() + 4, uint8_t{0xEE});
            return int64_t{DeviceRead(buffer.data(), size, CountPtr(count))};
          },
          [](World&) { DeviceClose(PIPES_ALL); },
          [transfer_calls, size](World& w, int64_t r, const Fault& f) {
            const uint32_t count = Count(w.buffers[1]);
            // Success is judged the same way with or without a fault: the full count and the
            // device's exact bytes. A short read may not be reported as 1.
            if (r == 1)
              return Expect()(count == size, "count " + N(count) + " for " + N(size) + " bytes")(
                         w.buffers[0].Contents() == w.data, "the bytes read are not the device's")
                  .Text();
            bool may_fail = false;
            for (const char* call : transfer_calls) may_fail = may_fail || f.Is(call);
            // The second condition stays quiet when the first already complains. A failed
            // CreateEventA is excused from the code comparison, as it strikes before any transfer
            // has begun; a failed ReadFile, for example, must have its own code reported.
            return Expect()(may_fail, "failed (" + N(r) + ") though no transfer call failed")(
                       !may_fail || f.Is("CreateEventA") || CodeFits(r, f),
                       "reported " + N(r) + " for " + ErrorName(f.error))
                .Text();
          },
          nullptr};
}

// Builds the write counterpart of Read. `received` gives access to what the device got, and
// `last_error` says how failure is reported: true accepts any result but 1, false demands exactly
// 0. The data is sent straight from `w.data`, so the count is the only buffer requested and has
// index 0.
Scenario Write(const char* name, std::function<void(World&)> open, uint32_t size,
               std::function<const std::vector<uint8_t>&(World&)> received, bool last_error,
               std::vector<const char*> transfer_calls) {
  return {"DeviceWrite",
          name,
          [open, size](World& w) {
            open(w);
            w.data = Pattern(size, 0x57);
          },
          [size](World& w) {
            Guarded& count = w.Buffer(4);
            std::fill(count.data(), count.data() + 4, uint8_t{0xEE});
            return int64_t{DeviceWrite(w.data.data(), size, CountPtr(count))};
          },
          [](World&) { DeviceClose(PIPES_ALL); },
          [received, last_error, transfer_calls, size](World& w, int64_t r, const Fault& f) {
            const uint32_t count = Count(w.buffers[0]);
            const std::vector<uint8_t>& got = received(w);
            // What arrived must be the beginning of what was sent. The size is compared first,
            // because std::equal reads as many bytes from `w.data` as the device received.
            const bool prefix =
                got.size() <= w.data.size() && std::equal(got.begin(), got.end(), w.data.begin());
            if (r == 1)
              return Expect()(count == size, "count " + N(count))(got == w.data,
                                                                  "the device got other bytes")
                  .Text();
            bool may_fail = false;
            for (const char* call : transfer_calls) may_fail = may_fail || f.Is(call);
            // A write may fail part of the way. If the second piece of 10000 bytes fails, the
            // device holds 4096 bytes, and the count must then be 4096 or never have been written.
            // Bytes out of order or repeated fail the prefix condition.
            return Expect()(may_fail, "failed (" + N(r) + ") though no transfer call failed")(
                       prefix, "the device got bytes that were not sent")(
                       count == kUntouched || count == got.size(),
                       "count " + N(count) + " but the device got " + N(got.size()))(
                       last_error ? r != 1 : r == 0, "result " + N(r))
                .Text();
          },
          nullptr};
}

// Also feeds the still-image scenarios, whose data passes through the same `w.usb` device.
void FeedUsb(World& w, const std::vector<uint8_t>& bytes) {
  w.usb->reply.assign(bytes.begin(), bytes.end());
}
void FeedParallel(World& w, const std::vector<uint8_t>& bytes) {
  w.printer.reply.assign(bytes.begin(), bytes.end());
}
const std::vector<uint8_t>& UsbGot(World& w) { return w.usb->received; }
const std::vector<uint8_t>& ParallelGot(World& w) { return w.printer.received; }

// Needs `w.usb`, so it is called after the connection is open.
void Silent(World& w) { w.usb->never_complete = true; }

// A transfer on a device that never answers ends only by its cancel. When the cancel is refused,
// its record may be released only once it has ended, so the caller waits for as long as the
// device stays silent.
bool CancelRefused(const Fault& f) { return f.Is("CancelIo"); }

}  // namespace

std::vector<Scenario> TransferScenarios() {
  // The USB pipes and the still-image device use overlapped transfers, where creating the event or
  // fetching the result can fail too. The parallel port's transfers are synchronous, so only the
  // read or write call itself may excuse a failure there.
  const std::vector<const char*> overlapped = {"CreateEventA", "ReadFile", "WriteFile",
                                               "GetOverlappedResult"};
  const std::vector<const char*> sync = {"ReadFile", "WriteFile"};
  std::vector<Scenario> list;
  list.push_back(Read(
      "USB pipes, 10000 bytes in three pieces", [](World& w) { PipesOpen(w); }, kPipeBytes, FeedUsb,
      overlapped));
  list.push_back(Read("still-image, 512 bytes", StillImageOpen, kOneBytes, FeedUsb, overlapped));
  list.push_back(Read("parallel port, ECP driver (NT 4)", EcpOpen, kOneBytes, FeedParallel, sync));
  list.push_back(Read("parallel port, LPT1 (Windows 98)", LptOpen, kOneBytes, FeedParallel, sync));
  list.push_back({"DeviceRead", "USB pipes, a device that never answers",
                  [](World& w) {
                    PipesOpen(w);
                    Silent(w);
                  },
                  [](World& w) {
                    Guarded& buffer = w.Buffer(100);
                    Guarded& count = w.Buffer(4);
                    std::fill(count.data(), count.data() + 4, uint8_t{0xEE});
                    return int64_t{DeviceRead(buffer.data(), 100, CountPtr(count))};
                  },
                  [](World&) { DeviceClose(PIPES_ALL); },
                  [](World& w, int64_t r, const Fault&) {
                    // No particular code is asked for, only that the read does not claim success.
                    // The count may be untouched or 0, but no other value, since no byte arrived.
                    return Expect()(r != 1, "read reported although nothing arrived")(
                               Count(w.buffers[1]) == kUntouched || Count(w.buffers[1]) == 0,
                               "count " + N(Count(w.buffers[1])) + " for a read that got nothing")
                        .Text();
                  },
                  CancelRefused});

  list.push_back(Write(
      "USB pipes, 10000 bytes in three pieces", [](World& w) { PipesOpen(w); }, kPipeBytes, UsbGot,
      false, overlapped));
  list.push_back(
      Write("still-image, 512 bytes", StillImageOpen, kOneBytes, UsbGot, false, overlapped));
  list.push_back(
      Write("parallel port, ECP driver (NT 4)", EcpOpen, kOneBytes, ParallelGot, true, sync));
  list.push_back(
      Write("parallel port, LPT1 (Windows 98)", LptOpen, kOneBytes, ParallelGot, true, sync));
  list.push_back({"DeviceWrite", "USB pipes, a device that never answers",
                  [](World& w) {
                    PipesOpen(w);
                    Silent(w);
                    w.data = Pattern(100, 0x11);
                  },
                  [](World& w) {
                    Guarded& count = w.Buffer(4);
                    std::fill(count.data(), count.data() + 4, uint8_t{0xEE});
                    return int64_t{DeviceWrite(w.data.data(), 100, CountPtr(count))};
                  },
                  [](World&) { DeviceClose(PIPES_ALL); },
                  [](World& w, int64_t r, const Fault&) {
                    // Stricter than the read above: the result must be 0 and the count must really
                    // have been set to 0. A count still filled with 0xEE fails here.
                    return Expect()(r == 0, "result " + N(r))(Count(w.buffers[0]) == 0,
                                                              "count " + N(Count(w.buffers[0])))
                        .Text();
                  },
                  CancelRefused});
  return list;
}

}  // namespace sweep
