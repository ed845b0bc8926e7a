/* Quendal.sys for the Wine tests: a kernel driver that only loads. It stands in for the product's
 * ECP parallel-port driver where a test needs that driver's service to run (the library waits for
 * a service that does not start) but no parallel port: it makes no device, so \\.\Quendal1 stays
 * missing. */
#include <ntddk.h>

static void NTAPI Unload(PDRIVER_OBJECT driver) { (void)driver; }

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  (void)registry_path;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
