/* What the test kernel drivers share: counted names over constant texts, byte copies (kernel
 * mode has no C runtime), request completion and the making and removing of named devices. Each
 * driver includes it once; every function is static inline, so an unused one costs nothing. */
#ifndef TULMEX_TESTS_WIN32_DRIVER_DRIVER_UTIL_H
#define TULMEX_TESTS_WIN32_DRIVER_DRIVER_UTIL_H

#include <ntddk.h>

/* A counted name over the constant text `text` of `bytes` bytes, its NUL included. */
static inline UNICODE_STRING Name(const WCHAR* text, USHORT bytes) {
  UNICODE_STRING name;
  name.Buffer = (PWSTR)text;
  name.Length = (USHORT)(bytes - sizeof(WCHAR));
  name.MaximumLength = bytes;
  return name;
}

static inline void Copy(void* to, const void* from, ULONG bytes) {
  ULONG i;
  for (i = 0; i < bytes; ++i) ((unsigned char*)to)[i] = ((const unsigned char*)from)[i];
}

static inline void Zero(void* to, ULONG bytes) {
  ULONG i;
  for (i = 0; i < bytes; ++i) ((unsigned char*)to)[i] = 0;
}

static inline ULONG Least(ULONG a, ULONG b) { return a < b ? a : b; }

static inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* Makes the device `device_text` of the `type`, with the `flags` set and a copy of the
 * `extension_size` bytes at `extension` as its extension, and, unless `link_text` is NULL, its
 * link (a failed link takes the device away again). The device takes requests once it is linked
 * and made: its extension is in place before. */
static inline NTSTATUS MakeNamedDevice(PDRIVER_OBJECT driver, ULONG type, ULONG flags,
                                       const void* extension, ULONG extension_size,
                                       const WCHAR* device_text, USHORT device_bytes,
                                       const WCHAR* link_text, USHORT link_bytes,
                                       PDEVICE_OBJECT* made) {
  UNICODE_STRING device_name = Name(device_text, device_bytes);
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status = IoCreateDevice(driver, extension_size, &device_name, type, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  Copy(device->DeviceExtension, extension, extension_size);
  device->Flags |= flags;
  if (link_text != NULL) {
    UNICODE_STRING link = Name(link_text, link_bytes);
    status = IoCreateSymbolicLink(&link, &device_name);
    if (!NT_SUCCESS(status)) {
      IoDeleteDevice(device);
      return status;
    }
  }
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  *made = device;
  return STATUS_SUCCESS;
}

static inline void DeleteLink(const WCHAR* link_text, USHORT link_bytes) {
  UNICODE_STRING link = Name(link_text, link_bytes);
  IoDeleteSymbolicLink(&link);
}

/* Deletes every device of the driver. */
static inline void DeleteDevices(PDRIVER_OBJECT driver) {
  PDEVICE_OBJECT device = driver->DeviceObject;
  while (device != NULL) {
    PDEVICE_OBJECT next = device->NextDevice;
    IoDeleteDevice(device);
    device = next;
  }
}

#endif /* TULMEX_TESTS_WIN32_DRIVER_DRIVER_UTIL_H */
