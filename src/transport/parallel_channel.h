// The parallel port side of the device transport: "LPT1" on the 9x family, the product's ECP
// driver "\\.\Quendal1" on the NT family.
#ifndef TULMEX_TRANSPORT_PARALLEL_CHANNEL_H
#define TULMEX_TRANSPORT_PARALLEL_CHANNEL_H

#include <cstdint>

namespace tmx {

// The ECP driver's own requests (device type FILE_DEVICE_PRINTER) and the standard ones it
// answers.
constexpr uint32_t IOCTL_ECP_SET_MODE = 0x182004;
constexpr uint32_t IOCTL_ECP_SET_DIRECTION = 0x182008;
constexpr uint32_t IOCTL_ECP_SET_METHOD = 0x182014;
constexpr uint32_t IOCTL_PAR_QUERY_DEVICE_ID_SIZE = 0x160010;
constexpr uint32_t IOCTL_PAR_QUERY_DEVICE_ID = 0x16000C;
constexpr uint32_t IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0020;
constexpr uint32_t IOCTL_SERIAL_SET_TIMEOUTS = 0x1B001C;
// "LPT1" answers the device identification to this control code.
constexpr uint32_t IOCTL_LPT_DEVICE_ID = 17;

constexpr const char* kEcpDevice = "\\\\.\\Quendal1";
constexpr const char* kLptDevice = "LPT1";

// Up to 8 status bytes into `buffer`; 1 when at least one arrived (bytes that did not keep the
// caller's values), else 0.
int ReadParallelStatus(uint8_t* buffer);
// The IEEE 1284 device ID into `buffer`; 1 with *count the bytes written (at least 1, at most
// `size`: a longer identification is cut to the buffer), else 0.
int ReadParallelDeviceId(uint8_t* buffer, uint32_t size, uint32_t* count);
// Sends the data direction (0 read, 1 write) on the open parallel connection.
int SetParallelDirection(uint32_t direction);

}  // namespace tmx

#endif  // TULMEX_TRANSPORT_PARALLEL_CHANNEL_H
