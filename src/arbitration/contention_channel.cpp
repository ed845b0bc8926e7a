#include "arbitration/contention_channel.h"

#include <cstring>

#include "platform/platform.h"
#include "tulmex/tulmex.h"

namespace tmx {
namespace {

struct NamedOwner {
  const char* name;
  uint8_t code;
};

// In the order the driver's replies are compared.
constexpr NamedOwner kOwners[] = {
    {"SCAN", OWNER_SCAN},   {"WIA", OWNER_WIA},     {"RCP", OWNER_RCP},
    {"PRINT", OWNER_PRINT}, {"SMART", OWNER_SMART}, {"INST", OWNER_INST},
    {"FAXTO", OWNER_FAXTO}, {"USEPT", OWNER_USEPT}, {"FAXSM", OWNER_FAXSM},
};

// How often, and how far apart, an exclusive open that meets another handle is made again.
constexpr int kOpenTries = 50;
constexpr DWORD kOpenStep = 10;

// Every exchange runs under the arbitration lock, so another handle on the device is one that a
// process left open when it was killed holding the lock; the system closes it a moment later.
// Until then the open meets it: an exchange that failed there would grant the port without
// telling the driver, and the next refresh would give the port to a second client.
HANDLE OpenDevice() {
  for (int attempt = 1;; ++attempt) {
    HANDLE device = Sys().CreateFileA("\\\\.\\VARNODC", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device != INVALID_HANDLE_VALUE || attempt == kOpenTries ||
        Sys().GetLastError() != ERROR_SHARING_VIOLATION)
      return device;
    Sys().Sleep(kOpenStep);
  }
}

// One exchange: open the device exclusively, send the request text with its NUL, take a 10-byte
// reply that was all zero before the call, close.
bool Exchange(const char* request, char reply[kOwnerNameSize]) {
  HANDLE device = OpenDevice();
  if (device == INVALID_HANDLE_VALUE) return false;
  char buffer[kOwnerNameSize] = {};
  const size_t length = std::strlen(request);  // at most 5: the names of this module
  std::memcpy(buffer, request, length + 1);
  std::memset(reply, 0, kOwnerNameSize);
  DWORD returned = 0;
  const BOOL done =
      Sys().DeviceIoControl(device, IOCTL_PORT_OWNER, buffer, static_cast<DWORD>(length + 1), reply,
                            kOwnerNameSize, &returned, nullptr);
  Sys().CloseHandle(device);
  return done != 0;
}

}  // namespace

bool QueryPortOwner(OwnerName* reply) {
  char raw[kOwnerNameSize];
  if (!Exchange("AA", raw)) return false;
  std::memcpy(reply->text, raw, kOwnerNameSize);
  reply->text[kOwnerNameSize] = '\0';
  return true;
}

void SetPortOwner(const char* name) {
  char ignored[kOwnerNameSize];
  (void)Exchange(name, ignored);
}

uint8_t OwnerCodeFromName(const char* text) {
  for (const NamedOwner& owner : kOwners)
    if (std::strcmp(text, owner.name) == 0) return owner.code;
  return OWNER_NONE;
}

const char* OwnerNameFromCode(uint8_t code) {
  if (code == OWNER_PRINT_ALIAS) return "PRINT";
  if (code == OWNER_SCAN_ALIAS) return "SCAN";
  for (const NamedOwner& owner : kOwners)
    if (owner.code == code) return owner.name;
  return "NOT";
}

}  // namespace tmx
