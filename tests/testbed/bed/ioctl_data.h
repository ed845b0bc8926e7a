// Access to a client's memory from an ioctl handler: what an ioctl argument points to.
#pragma once

#include <umockdev.h>

#include <cstring>

namespace testbed {

// The `size` bytes at `offset` of what `data` points to, copied here (a new reference); null when
// the client's memory cannot be read.
inline UMockdevIoctlData* Resolve(UMockdevIoctlData* data, size_t offset, size_t size) {
  GError* error = nullptr;
  UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, offset, size, &error);
  if (error != nullptr) g_error_free(error);
  return out;
}

// Reads or writes the plain value an ioctl argument points to.
template <typename T>
bool Get(UMockdevIoctlData* arg, T* value) {
  UMockdevIoctlData* d = Resolve(arg, 0, sizeof(T));
  if (d == nullptr) return false;
  std::memcpy(value, d->data, sizeof(T));
  g_object_unref(d);
  return true;
}

template <typename T>
bool Put(UMockdevIoctlData* arg, const T& value) {
  UMockdevIoctlData* d = Resolve(arg, 0, sizeof(T));
  if (d == nullptr) return false;
  std::memcpy(d->data, &value, sizeof(T));
  g_object_unref(d);
  return true;
}

inline long Fail(int* error, int value) {
  *error = value;
  return -1;
}

inline long Result(int* error, int value) { return value == 0 ? 0 : Fail(error, value); }

}  // namespace testbed
