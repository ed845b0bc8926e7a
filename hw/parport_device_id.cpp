#include "hw/parport_device_id.h"

#include "hw/device_id.h"

namespace tmx::hw {

size_t ParallelIdLength(uint8_t first, uint8_t second) {
  const auto usable = [](size_t length) { return length >= 2 && length <= kMaxDeviceIdReply; };
  const size_t big = (size_t{first} << 8) | second;
  const size_t little = (size_t{second} << 8) | first;
  // Big-endian wins when both readings are usable: 01 02 gives 258, not 513.
  if (usable(big)) return big;
  return usable(little) ? little : 0;
}

bool ParallelIdText(const uint8_t* reply, size_t got, std::string* text) {
  text->clear();
  if (reply == nullptr || got < 2) return false;
  const size_t length = ParallelIdLength(reply[0], reply[1]);
  if (length == 0 || length > got) return false;
  // Zero bytes within the length are the ID's own: the library searches every byte it is given,
  // as it does the simulator's ID.
  text->assign(reply + 2, reply + length);
  return true;
}

}  // namespace tmx::hw
