// The stand-in for the control path of the product's USB driver (driver/usb_stand_in.h) as the
// tests drive it: the answer it gives the status request, and what it was last asked.
#ifndef TULMEX_TESTS_WIN32_STATUS_STAND_IN_H
#define TULMEX_TESTS_WIN32_STATUS_STAND_IN_H

#include <windows.h>

#include <cstdint>
#include <vector>

#include "driver/usb_stand_in.h"

namespace wintest {

// The status request's input bytes, as the library sends them.
const std::vector<uint8_t>& StatusRequestBytes();

// The answer of every later status request: `reply` (at most 8 bytes; none answers nothing), or a
// failure when `refused`. False when the device cannot be opened or refuses the setting.
bool SetStatusAnswer(const std::vector<uint8_t>& reply, bool refused = false);

// What the stand-in has recorded; false when the device cannot be opened.
bool ReadStatusRecord(UsbStandInRecord* record);

// The last request's input bytes (at most the first 16).
std::vector<uint8_t> LastRequest(const UsbStandInRecord& record);

// Waits up to `milliseconds` for the count of status requests to pass `queries`; the record then
// seen in *record. False on time-out.
bool AwaitQueryAfter(unsigned long queries, DWORD milliseconds, UsbStandInRecord* record);

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_STATUS_STAND_IN_H
