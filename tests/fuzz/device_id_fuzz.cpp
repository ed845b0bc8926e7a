// Fuzzes the identification check with arbitrary identification buffers and match texts: the
// first 256 bytes of the input are what the port returns, the rest is the match text. Nothing may
// read or write outside its buffer, whatever the device says.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/shared_state.h"
#include "devhost/machine.h"
#include "platform/testhost/testhost.h"
#include "sim/parallel_port.h"
#include "tests/hosted_library.h"
#include "transport/device_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t id_size = size < tmx::kDeviceIdSize ? size : tmx::kDeviceIdSize;
  HostTheLibrary();
  tmx::testhost::Reset();
  tmx::testhost::SetVersion(2, 5, 1);
  tmx::Shared().m_osclass = 5;
  tmx::sim::ParallelPrinter printer;
  printer.device_id.assign(reinterpret_cast<const char*>(data), id_size);
  auto ecp = std::make_shared<tmx::sim::EcpDriver>(&printer);
  // Half of the runs let the driver claim any size, as a faulty device may.
  if (size > 0 && (data[0] & 1) != 0) {
    ecp->report_id_size = true;
    int32_t claimed = 0;
    std::memcpy(&claimed, data + (size >= 4 ? size - 4 : 0), size >= 4 ? 4 : 0);
    ecp->id_size = claimed;
  }
  tmx::testhost::TheMachine().AddDevice(tmx::sim::kEcpDevice, ecp);

  // The match text, NUL-terminated, in a buffer of exactly its size.
  const std::string match(reinterpret_cast<const char*>(data) + id_size, size - id_size);
  const std::unique_ptr<char[]> text(new char[match.size() + 1]);
  std::memcpy(text.get(), match.c_str(), match.size() + 1);

  tmx::MatchDeviceId(text.get());

  uint8_t id[tmx::kDeviceIdSize] = {};
  std::memcpy(id, data, id_size);
  uint8_t status[8];
  tmx::DevmonStatus(id, status);
  tmx::FindBytes(id, reinterpret_cast<const uint8_t*>(text.get()), sizeof id, match.size());
  return 0;
}
