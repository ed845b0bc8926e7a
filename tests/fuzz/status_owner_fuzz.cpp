// Fuzzes what the library makes of the replies of the drivers outside it: the USB driver's status
// reply (classified by the poll cycle) and the port contention driver's owner text (read by
// PortTest and PortAcquire), and the owner name conversions both ways.
//
// Input: byte 0 picks how the drivers answer, then 8 status bytes, then the owner reply (any
// length; the driver is offered a 10-byte buffer), which is also the text given to
// OwnerCodeFromName.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arbitration/contention_channel.h"
#include "core/shared_state.h"
#include "devhost/contention_driver.h"
#include "devhost/device_model.h"
#include "devhost/machine.h"
#include "monitor/poll_cycle.h"
#include "platform/testhost/testhost.h"
#include "tests/hosted_library.h"
#include "tulmex/tulmex.h"

namespace {

constexpr uint16_t kVid = 0x7A11, kPid = 0x0300;
constexpr const char* kMatch = "MDL:TX-300";
constexpr const char* kUsbPath = "\\\\?\\usb#vid_7a11&pid_0300#sim0";

// A driver that answers every control request with the given bytes (cut to the buffer, as the
// system's I/O manager does) and claims any count.
class Replying : public tmx::devhost::DeviceModel {
 public:
  Replying(std::string reply, bool ok, uint32_t claimed)
      : reply_(std::move(reply)), ok_(ok), claimed_(claimed) {}
  tmx::devhost::Result Control(tmx::devhost::DWORD, const uint8_t*, tmx::devhost::DWORD,
                               uint8_t* out, tmx::devhost::DWORD out_size,
                               tmx::devhost::DWORD* returned) override {
    const size_t n = reply_.size() < out_size ? reply_.size() : out_size;
    if (n > 0) std::memcpy(out, reply_.data(), n);
    *returned = claimed_;
    return ok_ ? tmx::devhost::Result::Done() : tmx::devhost::Result::Fail(31);
  }

 private:
  std::string reply_;
  bool ok_;
  uint32_t claimed_;
};

const char* const kNames[] = {"PRINT", "SCAN",  "USEPT", "WIA", "FAXTO",
                              "FAXSM", "SMART", "RCP",   "INST"};

void Require(bool holds) {
  if (!holds) std::abort();
}

// The owner names: a text gives a code only when it is one of the nine names, whole, and that code
// gives the name back; every code gives a name that a request buffer holds.
void CheckOwnerNames(const std::string& text) {
  const uint8_t code = tmx::OwnerCodeFromName(text.c_str());
  bool named = false;
  for (const char* name : kNames) named = named || text == name;
  Require(named == (code != OWNER_NONE));
  if (code != OWNER_NONE) Require(text == tmx::OwnerNameFromCode(code));
  const char* back = tmx::OwnerNameFromCode(static_cast<uint8_t>(text.empty() ? 0 : text[0]));
  Require(back != nullptr && std::strlen(back) <= 5);
}

// The owner text the library reads from a reply: up to the first NUL of the 10 bytes offered.
std::string ReplyText(const std::string& reply) {
  const std::string offered = reply.substr(0, tmx::kOwnerNameSize);
  return offered.substr(0, offered.find('\0'));
}

void CheckPortCalls(uint8_t mode, const std::string& reply) {
  HostTheLibrary();
  tmx::testhost::Reset();
  tmx::testhost::SetVersion(2, 6, 0);  // Vista: the contention driver keeps the owner
  const bool ok = (mode & 2) != 0;
  uint32_t claimed = 0;
  std::memcpy(&claimed, reply.data(), reply.size() < 4 ? reply.size() : 4);
  tmx::testhost::TheMachine().AddDevice(tmx::devhost::kContentionDevice,
                                        std::make_shared<Replying>(reply, ok, claimed));
  const std::string text = ReplyText(reply);
  const uint8_t named = tmx::OwnerCodeFromName(text.c_str());
  const int32_t free_before = tmx::Shared().m_portfree;
  const int32_t test = PortTest();
  if (!ok) {
    Require(test == free_before);
  } else if (text == "NOT") {
    Require(test == 1);
  } else {
    Require(test == (named != OWNER_NONE ? 0 : free_before));
  }
  // An acquire takes the driver's owner first: granted only when that owner is none or scan.
  // A failed query leaves the owner as it was (none); a release takes it from the driver again.
  const int32_t granted = PortAcquire(2);
  Require((granted == 1) == (!ok || named == OWNER_NONE || named == OWNER_SCAN));
  if (granted == 1) Require(PortRelease(2) == (!ok || named == OWNER_SCAN ? 1 : 0));
}

void CheckStatusPoll(uint8_t mode, const uint8_t (&status)[8], uint32_t claimed) {
  HostTheLibrary();
  tmx::testhost::Reset();
  tmx::testhost::SetVersion(2, 5, 1);  // XP: class 5, USB first
  tmx::Shared().m_osclass = 5;
  tmx::testhost::SetResolver(true);
  tmx::devhost::Machine& machine = tmx::testhost::TheMachine();
  machine.AddUsbDriverDevice(kVid, kPid, kMatch, kUsbPath);
  const std::string reply(reinterpret_cast<const char*>(status), (mode >> 2 & 7) + 1);
  const bool ok = (mode & 0x20) != 0;
  machine.AddDevice(kUsbPath, std::make_shared<Replying>(reply, ok, claimed));
  const auto window = reinterpret_cast<TulmexWindow>(uintptr_t{0x2b04e});
  tmx::Shared().m_alertwnd = window;
  Require(DeviceCheck(kMatch, kVid, kPid, 1) == 1);
  tmx::PollOnce();

  // The device is present; a reply is told when the driver answered with some bytes and they
  // are of a kind, with byte 3 of what it answered (0 where it answered fewer bytes).
  uint8_t seen[8] = {};
  std::copy(reply.begin(), reply.end(), seen);
  const tmx::StatusKind kind = tmx::ClassifyStatus(seen);
  const auto posts = tmx::testhost::Posts();
  Require(!posts.empty() && posts[0].wparam == ALERT_DEVICE_PRESENT && posts[0].lparam == 0);
  const bool told = ok && claimed > 0 && kind != tmx::STATUS_NONE;
  Require(posts.size() == (told ? 2u : 1u));
  if (told) {
    static const uint32_t kCodes[] = {0, ALERT_REPLY_1, ALERT_REPLY_2, ALERT_REPLY_3};
    Require(posts[1].wparam == kCodes[kind] && posts[1].lparam == seen[3]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint8_t mode = data[0];
  uint8_t status[8];
  std::memcpy(status, data + 1, 8);
  const std::string reply(reinterpret_cast<const char*>(data) + 9, size - 9);

  // The classification looks at bytes 0 to 6 only.
  uint8_t other = status[7] ^ 0xFF;
  uint8_t changed[8];
  std::memcpy(changed, status, 8);
  changed[7] = other;
  Require(tmx::ClassifyStatus(status) == tmx::ClassifyStatus(changed));

  CheckOwnerNames(reply.substr(0, reply.find('\0')));
  CheckPortCalls(mode, reply);
  uint32_t claimed = 0;
  std::memcpy(&claimed, status + 4, 4);
  CheckStatusPoll(mode, status, (mode & 1) != 0 ? claimed : 8);
  return 0;
}
