// What `tulmex-devhost --list` prints: the devices the host would serve, one line each
// ("PATH KIND VVVV:PPPP MODEL", "-" for what is not known), or as a JSON array for scripts.
#ifndef TULMEX_HW_DEVICE_LIST_H
#define TULMEX_HW_DEVICE_LIST_H

#include <string>
#include <vector>

#include "devhost/machine.h"

namespace tmx::hw {

std::string DeviceListText(const std::vector<devhost::ListedDevice>& devices);
std::string DeviceListJson(const std::vector<devhost::ListedDevice>& devices);

}  // namespace tmx::hw

#endif  // TULMEX_HW_DEVICE_LIST_H
