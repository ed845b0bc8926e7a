// The device on the parallel port, as the library reaches it: "LPT1" of the 9x family and the
// product's ECP driver "\\.\Quendal1" of the NT family.
#ifndef TULMEX_SIM_PARALLEL_PORT_H
#define TULMEX_SIM_PARALLEL_PORT_H

#include <deque>
#include <string>
#include <vector>

#include "devhost/device_model.h"

namespace tmx::sim {

using devhost::DWORD;
using devhost::Result;

constexpr const char* kLptDevice = "LPT1";
constexpr const char* kEcpDevice = "\\\\.\\Quendal1";

// What the printer on the port holds; both port models answer from it.
struct ParallelPrinter {
  std::string device_id;       // the IEEE 1284 device ID, bytes as the port returns them
  std::string status;          // the status reply: up to 8 bytes per status read
  bool refuse_status = false;  // status reads fail (ERROR_GEN_FAILURE)
  // False while the printer is unplugged from the port: the port is there, but its device ID
  // requests, reads and writes fail with ERROR_DEVICE_NOT_CONNECTED.
  bool connected = true;
  std::vector<uint8_t> received;  // every byte written to the port
  std::deque<uint8_t> reply;      // bytes a data read takes, in order
};

// "LPT1": control code 17 answers the device ID into the caller's buffer; 8-byte status reads;
// the port's time-outs.
class LptPort : public devhost::DeviceModel {
 public:
  explicit LptPort(ParallelPrinter* printer) : printer_(printer) {}
  Result Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                 DWORD* returned) override;
  Result Read(uint8_t* out, DWORD size, DWORD* transferred) override;
  Result Write(const uint8_t* in, DWORD size, DWORD* transferred) override;
  Result GetTimeouts(DWORD (&timeouts)[5]) override;
  Result SetTimeouts(const DWORD (&timeouts)[5]) override;

  DWORD timeouts[5] = {};

 private:
  ParallelPrinter* printer_;
};

// "\\.\Quendal1": mode, direction and method requests (each may be told to refuse), device ID size
// and ID, serial time-outs, reads (status while no data reply waits) and writes.
class EcpDriver : public devhost::DeviceModel {
 public:
  explicit EcpDriver(ParallelPrinter* printer) : printer_(printer) {}
  Result Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out, DWORD out_size,
                 DWORD* returned) override;
  Result Read(uint8_t* out, DWORD size, DWORD* transferred) override;
  Result Write(const uint8_t* in, DWORD size, DWORD* transferred) override;

  bool refuse_ecp_mode = false;     // mode 16
  bool refuse_nibble_mode = false;  // mode 0
  bool refuse_method_5 = false;
  bool refuse_method_0 = false;
  bool refuse_timeouts = false;
  bool fail_id_size = false;
  bool report_id_size = false;  // answer `id_size` instead of the ID's length
  int32_t id_size = 0;
  std::vector<DWORD> directions;  // every direction set, in order
  uint8_t mode = 0xFF, method = 0xFF;
  DWORD timeouts[5] = {};

 private:
  ParallelPrinter* printer_;
};

}  // namespace tmx::sim

#endif  // TULMEX_SIM_PARALLEL_PORT_H
