#include "devhost/contention_driver.h"

#include <algorithm>
#include <cstring>

namespace tmx::devhost {

Result ContentionDriver::Control(DWORD code, const uint8_t* in, DWORD in_size, uint8_t* out,
                                 DWORD out_size, DWORD* returned) {
  *returned = 0;
  if (code != kIoctlPortOwner) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_ != 0) return Result::Fail(fail_);
  if (in == nullptr || in_size == 0) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
  const auto* text = reinterpret_cast<const char*>(in);
  const std::string request(text, strnlen(text, in_size));
  if (request == "AA") {
    if (!known_) return Result::Fail(TULMEX_ERROR_NOT_READY);
    const std::string reply = raw_reply_.empty() ? owner_ : raw_reply_;
    const size_t with_nul = raw_reply_.empty() ? reply.size() + 1 : reply.size();
    if (out == nullptr || out_size < with_nul)
      return Result::Fail(TULMEX_ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, reply.c_str(), with_nul);
    *returned = static_cast<DWORD>(with_nul);
    return Result::Done();
  }
  owner_ = request;
  known_ = true;
  return Result::Done();
}

}  // namespace tmx::devhost
