#include "sim/witness.h"

#include "devhost/contention_driver.h"

#include <cstring>
#include <sstream>

namespace tmx::sim {
namespace {

// PID:CLASS:KIND
std::string HolderText(long pid, uint32_t owner_class, bool light) {
  return std::to_string(pid) + ":" + std::to_string(owner_class) + (light ? ":light" : ":full");
}

}  // namespace

std::string Witness::Request(uint32_t handle, const std::string& request, bool* ok) {
  std::istringstream in(request);
  std::string verb;
  in >> verb;
  std::lock_guard<std::mutex> lock(mu_);
  *ok = true;
  if (verb == "enter") {
    long pid = 0;
    long owner_class = -1;
    std::string kind, pending, extra;
    if (!(in >> pid >> owner_class >> kind) || pid <= 0 || owner_class < 0 || owner_class > 255 ||
        (kind != "full" && kind != "light")) {
      *ok = false;
      return "enter PID CLASS full|light [pending]";
    }
    if ((in >> pending) && (pending != "pending" || kind != "light" || (in >> extra))) {
      *ok = false;
      return "enter PID CLASS full|light [pending]";
    }
    ++enters_;
    holders_[handle] = {pid, static_cast<uint32_t>(owner_class), kind == "light", false,
                        !pending.empty()};
    if (!pending.empty()) return "ok";
    return Judge(handle) ? "overlap" : "ok";
  }
  if (verb == "confirm" && in.peek() == EOF) {
    auto h = holders_.find(handle);
    if (h == holders_.end() || !h->second.pending) {
      *ok = false;
      return "no pending holder";
    }
    h->second.pending = false;
    return !h->second.replaced && Judge(handle) ? "overlap" : "ok";
  }
  if (verb == "leave" && in.peek() == EOF) return holders_.erase(handle) != 0 ? "ok" : "out";
  if (verb == "report" && in.peek() == EOF) return ReportLocked();
  *ok = false;
  return "no request \"" + request + "\" (enter, leave, report)";
}

bool Witness::Judge(uint32_t handle) {
  const Holder& me = holders_.at(handle);
  bool overlap = false;
  for (const auto& [other, h] : holders_) {
    if (other == handle || h.replaced || h.pending) continue;
    if (h.owner_class == me.owner_class) {
      ++shared_;
      continue;
    }
    if (!overlap && first_overlap_.empty())
      first_overlap_ = HolderText(me.pid, me.owner_class, me.light) + " over " +
                       HolderText(h.pid, h.owner_class, h.light);
    overlap = true;
  }
  if (overlap) ++overlaps_;
  return overlap;
}

Result Witness::ControlOn(uint32_t handle, DWORD code, const uint8_t* in, DWORD in_size,
                          uint8_t* out, DWORD out_size, DWORD* returned) {
  *returned = 0;
  if (code != kIoctlWitness) return Result::Fail(TULMEX_ERROR_INVALID_FUNCTION);
  if (in == nullptr || in_size == 0) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
  const auto* text = reinterpret_cast<const char*>(in);
  bool ok = false;
  const std::string answer = Request(handle, std::string(text, strnlen(text, in_size)), &ok);
  if (!ok) return Result::Fail(TULMEX_ERROR_INVALID_PARAMETER);
  if (out == nullptr || out_size < answer.size())
    return Result::Fail(TULMEX_ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, answer.data(), answer.size());
  *returned = static_cast<DWORD>(answer.size());
  return Result::Done();
}

void Witness::DriverRequest(DWORD code, const uint8_t* in, DWORD in_size) {
  if (code != devhost::kIoctlPortOwner || in == nullptr || in_size == 0) return;
  const auto* text = reinterpret_cast<const char*>(in);
  if (std::string(text, strnlen(text, in_size)) != "AA") return;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [handle, h] : holders_) {
    if (h.light && !h.replaced) {
      h.replaced = true;
      ++replaced_;
    }
  }
}

void Witness::Closed(uint32_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  holders_.erase(handle);
}

std::string Witness::Report() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ReportLocked();
}

std::string Witness::ReportLocked() const {
  std::string holders;
  for (const auto& [handle, h] : holders_)
    holders += (holders.empty() ? "" : ",") + HolderText(h.pid, h.owner_class, h.light) +
               (h.replaced ? ":replaced" : "");
  std::string report = "enters " + std::to_string(enters_) + " overlaps " +
                       std::to_string(overlaps_) + " shared " + std::to_string(shared_) +
                       " replaced " + std::to_string(replaced_) + " holders " +
                       (holders.empty() ? "-" : holders);
  if (!first_overlap_.empty()) report += " first " + first_overlap_;
  return report;
}

}  // namespace tmx::sim
