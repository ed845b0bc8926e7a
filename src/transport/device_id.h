// Device identification: the rules of the identification text (finding a match text in it, the
// status bytes that its "DEVMON:" field carries) and the parallel port's identification check.
#ifndef TULMEX_TRANSPORT_DEVICE_ID_H
#define TULMEX_TRANSPORT_DEVICE_ID_H

#include <cstddef>
#include <cstdint>

namespace tmx {

constexpr size_t kDeviceIdSize = 256;

// 1 when the n bytes of the needle occur in the window at a start from 0 to size - n - 1 (zero
// bytes in the window do not end the search); 0 when n is 0 or not below the size.
int FindBytes(const uint8_t* window, const uint8_t* needle, size_t size, size_t n);

// The status carried by "DEVMON:" in a 256-byte identification buffer: the last four bytes of
// the text (up to its first NUL, n bytes long), the NUL and the three bytes behind it. False when
// the text is shorter than 4 bytes, ends beyond byte 252, or the buffer holds no NUL: no byte
// outside the buffer is taken.
bool DevmonStatus(const uint8_t (&id)[kDeviceIdSize], uint8_t (&status)[8]);

// The parallel identification check against a match text: 1 when the text occurs in the
// device's identification. Records the connection mode and the "DEVMON:" status. A null match
// text names no device: the check fails without reading the port. An empty match text matches
// no identification.
int MatchDeviceId(const char* match_text);

}  // namespace tmx

#endif  // TULMEX_TRANSPORT_DEVICE_ID_H
