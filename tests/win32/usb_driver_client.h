// The product's USB driver of the tests (driver/usb_driver.c) as the test programs drive it: its
// service, what the device answers, and what it was sent.
#ifndef TULMEX_TESTS_WIN32_USB_DRIVER_CLIENT_H
#define TULMEX_TESTS_WIN32_USB_DRIVER_CLIENT_H

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/usb_test_codes.h"

namespace wintest {

// The service of the driver, "TMXUSB". The library never installs this driver: the product's
// set-up does, and here the tests do, from the file the build made (TULMEX_WINE_USB_DRIVER).
constexpr char kUsbService[] = "TMXUSB";
std::string BuiltUsbDriver();
// Registers the service when it is missing, starts it and waits for it to run; true when it runs.
bool StartUsbDriver();

// The device description for the resolver (TULMEX_SIM_USB): the driver's path under these ids.
std::string UsbDescription(uint16_t vendor_id, uint16_t product_id, const char* match);

// The test-only requests; each is false when the device cannot be opened or refuses it.
bool ResetUsbDevice();
bool SetUsbDevice(const UsbTestSettings& settings);
bool FeedUsbReply(const std::vector<uint8_t>& bytes);
bool ReadUsbRecord(UsbTestRecord* record);
// Every byte written to the device since the reset (the first 64 KiB).
std::vector<uint8_t> UsbReceived();

// Polls the record every 5 ms until `done` holds for it, up to `milliseconds`; the last record
// read is in *record. False on time-out.
bool AwaitUsbRecord(const std::function<bool(const UsbTestRecord&)>& done, DWORD milliseconds,
                    UsbTestRecord* record);

// The bytes of a test transfer: `size` bytes that differ from their neighbours, from `seed`.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed);

// The status request's input bytes, as the library sends them.
const std::vector<uint8_t>& StatusRequestBytes();
// Settings that answer every status request with `reply` (at most 8 bytes; none answers
// nothing), or refuse it.
UsbTestSettings StatusAnswer(const std::vector<uint8_t>& reply, bool refused = false);
// The first bytes kept of the last status request.
std::vector<uint8_t> LastStatusRequest(const UsbTestRecord& record);
// The sizes kept of the record's first writes or reads.
std::vector<unsigned long> WriteSizes(const UsbTestRecord& record);
std::vector<unsigned long> ReadSizes(const UsbTestRecord& record);

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_USB_DRIVER_CLIENT_H
