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
 * buffer cannot take the name with its NUL.
 *
 * A second device, \Device\VARNODUSB reached as \\.\VARNODUSB, plays the control path of the
 * product's USB driver (usb_stand_in.h): it answers the status request with the reply that a
 * test has set, or refuses it, and keeps what it was asked for the test to read back. */
#include <ntddk.h>

#include "usb_stand_in.h"

#define IOCTL_PORT_OWNER 0x9C402408u
#define OWNER_SIZE 10 /* the longest name the driver keeps, with its NUL */

static const WCHAR kDeviceName[] = L"\\Device\\VARNODC";
static const WCHAR kLinkName[] = L"\\DosDevices\\VARNODC";

static const WCHAR kUsbDeviceName[] = L"\\Device\\VARNODUSB";
static const WCHAR kUsbLinkName[] = L"\\DosDevices\\VARNODUSB";

static KMUTEX g_lock; /* guards g_owner against requests handled at the same moment */
static char g_owner[OWNER_SIZE] = "NOT";

static PDEVICE_OBJECT g_usb_device;
static KMUTEX g_usb_lock; /* guards g_answer and g_record */
static struct UsbStandInAnswer g_answer;
static struct UsbStandInRecord g_record;

static UNICODE_STRING Name(const WCHAR* text, USHORT bytes) {
  UNICODE_STRING name;
  name.Buffer = (PWSTR)text;
  name.Length = (USHORT)(bytes - sizeof(WCHAR));
  name.MaximumLength = bytes;
  return name;
}

/* The length of the text in `bytes` bytes before its NUL, or -1 when there is no NUL. */
static LONG TextLength(const char* text, ULONG bytes) {
  ULONG i;
  for (i = 0; i < bytes; ++i)
    if (text[i] == '\0') return (LONG)i;
  return -1;
}

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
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

static void Copy(void* to, const void* from, ULONG bytes) {
  ULONG i;
  for (i = 0; i < bytes; ++i) ((unsigned char*)to)[i] = ((const unsigned char*)from)[i];
}

/* The status request: recorded, then answered as set. The reply is cut to the output buffer. */
static NTSTATUS StatusQuery(unsigned char* buffer, ULONG in_size, ULONG out_size,
                            ULONG_PTR* returned) {
  struct UsbStandInRecord record = {0};
  NTSTATUS status = STATUS_SUCCESS;
  ULONG kept = in_size < USB_STAND_IN_REQUEST_KEPT ? in_size : USB_STAND_IN_REQUEST_KEPT;
  *returned = 0;
  KeWaitForSingleObject(&g_usb_lock, Executive, KernelMode, FALSE, NULL);
  record.queries = g_record.queries + 1;
  record.request_length = in_size;
  record.output_size = out_size;
  if (buffer != NULL) Copy(record.request, buffer, kept);
  g_record = record;
  if (g_answer.refused) {
    status = STATUS_IO_DEVICE_ERROR;
  } else if (g_answer.length > 0) {
    const ULONG length = g_answer.length < out_size ? g_answer.length : out_size;
    if (buffer == NULL) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      Copy(buffer, g_answer.reply, length);
      *returned = length;
    }
  }
  KeReleaseMutex(&g_usb_lock, FALSE);
  return status;
}

static NTSTATUS UsbRequest(ULONG code, unsigned char* buffer, ULONG in_size, ULONG out_size,
                           ULONG_PTR* returned) {
  *returned = 0;
  switch (code) {
    case IOCTL_USB_STATUS_QUERY:
      return StatusQuery(buffer, in_size, out_size, returned);
    case IOCTL_USB_STAND_IN_SET: {
      struct UsbStandInAnswer answer;
      if (buffer == NULL || in_size != sizeof answer) return STATUS_INVALID_PARAMETER;
      Copy(&answer, buffer, sizeof answer);
      if (answer.length > USB_STAND_IN_REPLY_MAX) return STATUS_INVALID_PARAMETER;
      KeWaitForSingleObject(&g_usb_lock, Executive, KernelMode, FALSE, NULL);
      g_answer = answer;
      KeReleaseMutex(&g_usb_lock, FALSE);
      return STATUS_SUCCESS;
    }
    case IOCTL_USB_STAND_IN_GET:
      if (buffer == NULL || out_size < sizeof g_record) return STATUS_BUFFER_TOO_SMALL;
      KeWaitForSingleObject(&g_usb_lock, Executive, KernelMode, FALSE, NULL);
      Copy(buffer, &g_record, sizeof g_record);
      KeReleaseMutex(&g_usb_lock, FALSE);
      *returned = sizeof g_record;
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG_PTR returned = 0;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (device == g_usb_device)
    status = UsbRequest(stack->Parameters.DeviceIoControl.IoControlCode,
                        (unsigned char*)irp->AssociatedIrp.SystemBuffer,
                        stack->Parameters.DeviceIoControl.InputBufferLength,
                        stack->Parameters.DeviceIoControl.OutputBufferLength, &returned);
  else if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_PORT_OWNER)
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
  UNICODE_STRING link = Name(kLinkName, sizeof kLinkName);
  UNICODE_STRING usb_link = Name(kUsbLinkName, sizeof kUsbLinkName);
  PDEVICE_OBJECT device = driver->DeviceObject;
  IoDeleteSymbolicLink(&link);
  IoDeleteSymbolicLink(&usb_link);
  while (device != NULL) {
    PDEVICE_OBJECT next = device->NextDevice;
    IoDeleteDevice(device);
    device = next;
  }
}

/* The control path's device. Failing it leaves the contention driver's device working. */
static void CreateUsbDevice(PDRIVER_OBJECT driver) {
  UNICODE_STRING device_name = Name(kUsbDeviceName, sizeof kUsbDeviceName);
  UNICODE_STRING link = Name(kUsbLinkName, sizeof kUsbLinkName);
  PDEVICE_OBJECT device = NULL;
  KeInitializeMutex(&g_usb_lock, 0);
  if (!NT_SUCCESS(IoCreateDevice(driver, 0, &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device)))
    return;
  if (!NT_SUCCESS(IoCreateSymbolicLink(&link, &device_name))) {
    IoDeleteDevice(device);
    return;
  }
  g_usb_device = device;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  UNICODE_STRING device_name = Name(kDeviceName, sizeof kDeviceName);
  UNICODE_STRING link = Name(kLinkName, sizeof kLinkName);
  PDEVICE_OBJECT device = NULL;
  NTSTATUS status;
  (void)registry_path;

  KeInitializeMutex(&g_lock, 0);
  status = IoCreateDevice(driver, 0, &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(&link, &device_name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = Unload;
  CreateUsbDevice(driver);
  return STATUS_SUCCESS;
}
