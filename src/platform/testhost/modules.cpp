// Modules and memory of the test host: the resolver module "morlept.dll" is played in the
// process, answering from the simulated machine's USB devices.
#include <algorithm>
#include <cstdlib>

#include "platform/resolver_module.h"
#include "platform/testhost/host_state.h"

namespace tmx::testhost {
namespace {

// Plays module loading and local memory with fixed handle values and counters in the Host.
// LoadLibraryA hands out a handle for one of three known names, and ResolverExport turns the
// resolver's handle and the name "Control" into a pointer to ResolverControl, which asks the
// simulated machine for a device path. Loads and allocations raise a counter that the matching
// release lowers, so the Host shows what is still held.
constexpr uintptr_t kResolver = 0x6d6f0000;

int32_t ResolverControl(char* path, int32_t size, uint32_t product_id, uint32_t vendor_id,
                        const char* match) {
  Enter("Control",
        {Num(static_cast<uint32_t>(size)), Num(product_id), Num(vendor_id), Text(match)});
  Host& h = H();
  // Rejects a negative size before the casts below would turn it into a huge one.
  if (path == nullptr || size <= 0) return 0;
  if (h.resolver_raw_set) {
    const size_t n = std::min(h.resolver_raw.size(), static_cast<size_t>(size));
    std::copy_n(h.resolver_raw.begin(), n, path);  // exactly these bytes, no NUL added
    return 1;
  }
  // Resolve takes the vendor first, while the export takes the product first.
  const std::string found = TheMachine().Resolve(static_cast<uint16_t>(vendor_id),
                                                 static_cast<uint16_t>(product_id), Text(match));
  // The path is never cut: 9 characters fit a size of 10 with the NUL, and 10 characters give 0
  // with the buffer untouched.
  if (found.empty() || found.size() + 1 > static_cast<size_t>(size)) return 0;
  std::memcpy(path, found.c_str(), found.size() + 1);
  return 1;
}

}  // namespace

HMODULE LoadLibraryA(const char* name) {
  if (Enter(call::LoadLibraryA, {Text(name)})) return nullptr;
  Host& h = H();
  std::lock_guard<std::mutex> lock(h.mu);
  if (name != nullptr && std::strcmp(name, "morlept.dll") == 0 && h.resolver_present) {
    ++h.loaded_modules;
    return reinterpret_cast<HMODULE>(kResolver);
  }
  if (name != nullptr && std::strcmp(name, "tulmex.dll") == 0 && h.self_present) {
    ++h.loaded_modules;
    return SelfModule();
  }
  if (name != nullptr && std::strcmp(name, "lorvenic.dll") == 0 && h.companion_present) {
    ++h.loaded_modules;
    return CompanionModule();
  }
  t_last_error = ERROR_MOD_NOT_FOUND;
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  if (Enter(call::FreeLibrary, {Ptr(module)})) return 0;
  std::lock_guard<std::mutex> lock(H().mu);
  const bool known = reinterpret_cast<uintptr_t>(module) == kResolver || module == SelfModule() ||
                     module == CompanionModule();
  if (!known || H().loaded_modules == 0) {
    t_last_error = ERROR_INVALID_HANDLE;
    return 0;
  }
  --H().loaded_modules;
  return 1;
}

HMODULE SelfModule() { return reinterpret_cast<HMODULE>(uintptr_t{0x10000000}); }
HMODULE CompanionModule() { return reinterpret_cast<HMODULE>(uintptr_t{0x6c6f0000}); }

FARPROC ResolverExport(HMODULE module, const char* name) {
  if (reinterpret_cast<uintptr_t>(module) == kResolver && name != nullptr &&
      std::strcmp(name, "Control") == 0 && H().resolver_has_control) {
    // Assigning to the typed pointer lets the compiler check the signature, which the cast to
    // FARPROC would hide.
    ResolverControlFn control = &ResolverControl;
    return reinterpret_cast<FARPROC>(control);
  }
  return nullptr;
}

void* LocalAlloc(UINT flags, size_t bytes) {
  if (Enter(call::LocalAlloc, {Num(flags), Num(bytes)})) return nullptr;
  // The simulated machine has 1 MiB to give: larger requests fail as on a machine out of memory.
  void* memory = bytes <= (size_t{1} << 20) ? std::calloc(bytes == 0 ? 1 : bytes, 1) : nullptr;
  if (memory == nullptr) {
    t_last_error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(H().mu);
  ++H().allocations;
  return memory;
}

void* LocalFree(void* memory) {
  Enter(call::LocalFree, {});
  if (memory != nullptr) {
    std::lock_guard<std::mutex> lock(H().mu);
    --H().allocations;
  }
  std::free(memory);
  return nullptr;
}

}  // namespace tmx::testhost
