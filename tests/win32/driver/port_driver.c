/* The port contention driver "VARNOD" for the Wine tests: a real kernel driver that keeps the
 * port owner's name for every process on the machine.
 *
 * Device \Device\VARNODC, reached as \\.\VARNODC. One control code, IOCTL_PORT_OWNER
 * (0x9C402408, METHOD_BUFFERED): an input text "AA" (with its NUL) is a query, answered with the
 * recorded owner's name and its NUL in the output buffer; any other input text is recorded, up to
 * its NUL, as the owner, and answered with nothing. Before any set the owner is "NOT".
 *
 * The system buffer holds the input on entry and receives the output; every copy is bounded by
 * the lengths that the I/O manager gives. A set text without a NUL inside its input, or longer
 * than a name can be (9 characters), is refused and changes nothing; so is a query whose output
 * buffer cannot take the name with its NUL. */
#include <ntddk.h>

#include "driver_util.h"

#define IOCTL_PORT_OWNER 0x9C402408u
#define OWNER_SIZE 10 /* the longest name the driver keeps, with its NUL */

static const WCHAR kDeviceName[] = L"\\Device\\VARNODC";
static const WCHAR kLinkName[] = L"\\DosDevices\\VARNODC";

static KMUTEX g_lock; /* guards g_owner against requests handled at the same moment */
static char g_owner[OWNER_SIZE] = "NOT";

/* The length of the text in `bytes` bytes before its NUL, or -1 when there is no NUL. */
static LONG TextLength(const char* text, ULONG bytes) {
  ULONG i;
  for (i = 0; i < bytes; ++i)
    if (text[i] == '\0') return (LONG)i;
  return -1;
}

static NTSTATUS OwnerRequest(char* buffer, ULONG in_size, ULONG out_size, ULONG_PTR* returned) {
  LONG length;
  ULONG i;
  NTSTATUS status = STATUS_SUCCESS;
  *returned = 0;
  if (buffer == NULL) return STATUS_INVALID_PARAMETER;
  length = TextLength(buffer, in_size);
  if (length < 0 || length >= OWNER_SIZE) return STATUS_INVALID_PARAMETER;

  KeWaitForSingleObject(&g_lock, Executive, KernelMode, FALSE, NULL);
  if (length == 2 && buffer[0] == 'A' && buffer[1] == 'A') {
    const ULONG reply = (ULONG)TextLength(g_owner, OWNER_SIZE) + 1;
    if (out_size < reply) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      for (i = 0; i < reply; ++i) buffer[i] = g_owner[i];
      *returned = reply;
    }
  } else {
    for (i = 0; i <= (ULONG)length; ++i) g_owner[i] = buffer[i];
  }
  KeReleaseMutex(&g_lock, FALSE);
  return status;
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG_PTR returned = 0;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  (void)device;
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_PORT_OWNER)
    status = OwnerRequest((char*)irp->AssociatedIrp.SystemBuffer,
                          stack->Parameters.DeviceIoControl.InputBufferLength,
                          stack->Parameters.DeviceIoControl.OutputBufferLength, &returned);
  return Complete(irp, status, returned);
}

/* Opens, cleanups and closes: nothing to keep per handle. */
static NTSTATUS NTAPI DispatchOpenClose(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_SUCCESS, 0);
}

static void NTAPI Unload(PDRIVER_OBJECT driver) {
  DeleteLink(kLinkName, sizeof kLinkName);
  DeleteDevices(driver);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status;
  (void)registry_path;

  KeInitializeMutex(&g_lock, 0);
  status = MakeNamedDevice(driver, FILE_DEVICE_UNKNOWN, 0, NULL, 0, kDeviceName, sizeof kDeviceName,
                           kLinkName, sizeof kLinkName, &device);
  if (!NT_SUCCESS(status)) return status;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
