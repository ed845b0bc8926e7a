/* The product's USB driver for the Wine tests, TMXUSB.sys: a real kernel driver that plays one
 * device on USB, reached two ways (usb_test_codes.h).
 *
 * Device \Device\TMXUSB, reached as \\.\TMXUSB: opened bare it is the control path, which
 * answers the status request with the reply a test has set (or refuses it) and records every
 * other request it is passed. "\PIPE00" under it (the file name seen at the open) is the write
 * pipe and "\PIPE01" the read pipe; Wine's object manager refuses a name under a driver's device
 * before the driver sees the open, so there the pipes cannot be reached. Devices
 * \Device\TmxUsbScan0.. reached as \\.\USBSCAN0..: the same device as a still-image device,
 * with its device descriptor, reads and writes.
 *
 * Writes are kept (the first 64 KiB) for the test to read back; reads take the bytes a test has
 * fed, as many as are there (none is a read of 0 bytes). While the test holds transfers, a read
 * or write stays pending until it is cancelled or its handle goes; both are counted.
 *
 * One lock, the system's cancel spin lock, guards all state: the cancel routine runs holding it,
 * so a transfer is queued, found and taken off the queue under the same lock. Every copy is
 * bounded by the lengths the I/O manager gives. */
#include <ntddk.h>

#include "driver_util.h"
#include "usb_test_codes.h"

enum DeviceKind { KIND_DRIVER, KIND_SCAN };

struct Extension {
  enum DeviceKind kind;
  ULONG index; /* of a still-image device */
};

/* What a handle was opened on, kept in its file object. */
#define CONTEXT_OF(path) ((PVOID)(ULONG_PTR)((path) + 1))
#define PATH_OF(context) ((LONG)(ULONG_PTR)(context)-1)

static const WCHAR kDeviceName[] = L"\\Device\\TMXUSB";
static const WCHAR kLinkName[] = L"\\DosDevices\\TMXUSB";
static const WCHAR kWritePipe[] = L"\\PIPE00";
static const WCHAR kReadPipe[] = L"\\PIPE01";

static struct UsbTestSettings g_settings;
static struct UsbTestRecord g_record;
static unsigned char g_received[USB_TEST_BYTES];
static unsigned char g_reply[USB_TEST_BYTES];
static ULONG g_reply_head, g_reply_tail; /* the bytes queued are g_reply[head, tail) */
static LIST_ENTRY g_pending;             /* held transfers, by Tail.Overlay.ListEntry */

static BOOLEAN SameName(const UNICODE_STRING* name, const WCHAR* text, USHORT bytes) {
  const USHORT length = (USHORT)(bytes - sizeof(WCHAR));
  USHORT i;
  if (name->Length != length || name->Buffer == NULL) return FALSE;
  for (i = 0; i < length / sizeof(WCHAR); ++i)
    if (name->Buffer[i] != text[i]) return FALSE;
  return TRUE;
}

static void Defaults(void) {
  Zero(&g_settings, sizeof g_settings);
  {
    /* Everything but what describes the present: open handles and pending transfers. */
    struct UsbTestRecord kept = g_record;
    Zero(&g_record, sizeof g_record);
    Copy(g_record.open_now, kept.open_now, sizeof kept.open_now);
    Copy(g_record.scan_open_now, kept.scan_open_now, sizeof kept.scan_open_now);
    g_record.pending = kept.pending;
  }
  g_reply_head = g_reply_tail = 0;
}

/* ---- Transfers ---- */

static VOID NTAPI CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  /* Called holding the cancel spin lock. */
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  --g_record.pending;
  ++g_record.cancelled;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Complete(irp, STATUS_CANCELLED, 0);
}

/* Queues a held transfer; called holding the cancel spin lock, which it releases. */
static NTSTATUS Hold(PIRP irp, KIRQL irql) {
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelTransfer);
  InsertTailList(&g_pending, &irp->Tail.Overlay.ListEntry);
  ++g_record.pending;
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

/* True when the transfer is to fail; counts the transfer down. */
static BOOLEAN FailsNow(void) {
  if (g_settings.fail_transfer == 0) return FALSE;
  return --g_settings.fail_transfer == 0;
}

static NTSTATUS Transfer(PIRP irp, BOOLEAN write) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  unsigned char* buffer = (unsigned char*)irp->AssociatedIrp.SystemBuffer;
  const ULONG size = write ? stack->Parameters.Write.Length : stack->Parameters.Read.Length;
  ULONG moved = 0;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (write) {
    if (g_record.writes < USB_TEST_SIZES) g_record.write_sizes[g_record.writes] = size;
    ++g_record.writes;
  } else {
    if (g_record.reads < USB_TEST_SIZES) g_record.read_sizes[g_record.reads] = size;
    ++g_record.reads;
  }
  if (g_settings.hold) return Hold(irp, irql);
  if (FailsNow()) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_IO_DEVICE_ERROR, 0);
  }
  if (size > 0 && buffer == NULL) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  if (write) {
    if (g_record.received < USB_TEST_BYTES)
      Copy(g_received + g_record.received, buffer, Least(size, USB_TEST_BYTES - g_record.received));
    g_record.received += size;
    moved = size;
  } else {
    moved = Least(size, g_reply_tail - g_reply_head);
    Copy(buffer, g_reply + g_reply_head, moved);
    g_reply_head += moved;
    g_record.reply_left = g_reply_tail - g_reply_head;
  }
  IoReleaseCancelSpinLock(irql);
  return Complete(irp, STATUS_SUCCESS, moved);
}

/* Ends the held transfers of a file object whose last handle went. */
static void EndTransfersOf(PFILE_OBJECT file) {
  LIST_ENTRY ended;
  PLIST_ENTRY entry;
  KIRQL irql;
  InitializeListHead(&ended);
  IoAcquireCancelSpinLock(&irql);
  entry = g_pending.Flink;
  while (entry != &g_pending) {
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    entry = entry->Flink;
    /* A cancel routine still set means no cancel has taken the transfer. */
    if (IoGetCurrentIrpStackLocation(irp)->FileObject == file &&
        IoSetCancelRoutine(irp, NULL) != NULL) {
      RemoveEntryList(&irp->Tail.Overlay.ListEntry);
      InsertTailList(&ended, &irp->Tail.Overlay.ListEntry);
      --g_record.pending;
      ++g_record.cleaned;
    }
  }
  IoReleaseCancelSpinLock(irql);
  while (!IsListEmpty(&ended)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ended), IRP, Tail.Overlay.ListEntry);
    Complete(irp, STATUS_CANCELLED, 0);
  }
}

/* ---- Control requests ---- */

static void Keep(unsigned char* kept, const unsigned char* buffer, ULONG size) {
  Zero(kept, USB_TEST_KEPT);
  if (buffer != NULL) Copy(kept, buffer, Least(size, USB_TEST_KEPT));
}

/* The status request: recorded, then answered as set. The reply is cut to the output buffer. */
static NTSTATUS StatusQuery(unsigned char* buffer, ULONG in_size, ULONG out_size,
                            ULONG_PTR* returned) {
  ++g_record.status_queries;
  g_record.status_request_length = in_size;
  g_record.status_output_size = out_size;
  Keep(g_record.status_request, buffer, in_size);
  if (g_settings.status_refused) return STATUS_IO_DEVICE_ERROR;
  if (g_settings.status_length == 0) return STATUS_SUCCESS;
  if (buffer == NULL) return STATUS_INVALID_PARAMETER;
  *returned = Least(g_settings.status_length, out_size);
  Copy(buffer, g_settings.status, (ULONG)*returned);
  return STATUS_SUCCESS;
}

static NTSTATUS TestRequest(ULONG code, unsigned char* buffer, ULONG in_size, ULONG out_size,
                            ULONG_PTR* returned) {
  switch (code) {
    case IOCTL_USB_TEST_RESET:
      Defaults();
      return STATUS_SUCCESS;
    case IOCTL_USB_TEST_SET: {
      struct UsbTestSettings settings;
      if (buffer == NULL || in_size != sizeof settings) return STATUS_INVALID_PARAMETER;
      Copy(&settings, buffer, sizeof settings);
      if (settings.status_length > USB_TEST_STATUS_MAX) return STATUS_INVALID_PARAMETER;
      g_settings = settings;
      return STATUS_SUCCESS;
    }
    case IOCTL_USB_TEST_FEED:
      if (in_size > 0 && buffer == NULL) return STATUS_INVALID_PARAMETER;
      if (in_size > USB_TEST_BYTES - (g_reply_tail - g_reply_head)) return STATUS_BUFFER_OVERFLOW;
      if (in_size > USB_TEST_BYTES - g_reply_tail) {
        /* Move what is left to the front to make room behind it. */
        const ULONG left = g_reply_tail - g_reply_head;
        ULONG i;
        for (i = 0; i < left; ++i) g_reply[i] = g_reply[g_reply_head + i];
        g_reply_head = 0;
        g_reply_tail = left;
      }
      Copy(g_reply + g_reply_tail, buffer, in_size);
      g_reply_tail += in_size;
      g_record.reply_left = g_reply_tail - g_reply_head;
      return STATUS_SUCCESS;
    case IOCTL_USB_TEST_RECORD:
      if (buffer == NULL || out_size < sizeof g_record) return STATUS_BUFFER_TOO_SMALL;
      Copy(buffer, &g_record, sizeof g_record);
      *returned = sizeof g_record;
      return STATUS_SUCCESS;
    case IOCTL_USB_TEST_RECEIVED: {
      ULONG offset, kept, length;
      if (buffer == NULL || in_size != sizeof offset) return STATUS_INVALID_PARAMETER;
      Copy(&offset, buffer, sizeof offset);
      kept = Least(g_record.received, USB_TEST_BYTES);
      length = offset < kept ? Least(kept - offset, out_size) : 0;
      Copy(buffer, g_received + offset, length);
      *returned = length;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

/* A request on the control path: the status request, a test-only one, or any other, which is
 * recorded and refused as a device without it would refuse it. */
static NTSTATUS ControlPathRequest(ULONG code, unsigned char* buffer, ULONG in_size, ULONG out_size,
                                   ULONG_PTR* returned) {
  NTSTATUS status;
  if (code == IOCTL_USB_STATUS_QUERY) return StatusQuery(buffer, in_size, out_size, returned);
  status = TestRequest(code, buffer, in_size, out_size, returned);
  if (status != STATUS_NOT_SUPPORTED) return status;
  ++g_record.controls;
  g_record.control_code = code;
  g_record.control_in_length = in_size;
  g_record.control_out_size = out_size;
  Keep(g_record.control_in, buffer, in_size);
  return STATUS_INVALID_DEVICE_REQUEST;
}

static NTSTATUS DescriptorRequest(ULONG index, unsigned char* buffer, ULONG out_size,
                                  ULONG_PTR* returned) {
  ++g_record.descriptor_requests[index];
  if (g_settings.scan_refuse_descriptor[index]) return STATUS_IO_DEVICE_ERROR;
  if (buffer == NULL || out_size < 8) return STATUS_BUFFER_TOO_SMALL;
  buffer[0] = (unsigned char)g_settings.scan_vendor[index];
  buffer[1] = (unsigned char)(g_settings.scan_vendor[index] >> 8);
  buffer[2] = (unsigned char)g_settings.scan_product[index];
  buffer[3] = (unsigned char)(g_settings.scan_product[index] >> 8);
  buffer[4] = 0x00; /* release 1.00 */
  buffer[5] = 0x01;
  buffer[6] = 0x09; /* language 0x0409 */
  buffer[7] = 0x04;
  *returned = 8;
  return STATUS_SUCCESS;
}

/* ---- Still-image devices present and absent ---- */

static BOOLEAN g_linked[USB_SCAN_DEVICES];

static void ScanNames(ULONG index, WCHAR (*device)[20], WCHAR (*link)[21]) {
  static const WCHAR kDevice[] = L"\\Device\\TmxUsbScan0";
  static const WCHAR kLink[] = L"\\DosDevices\\USBSCAN0";
  Copy(*device, kDevice, sizeof kDevice);
  Copy(*link, kLink, sizeof kLink);
  (*device)[18] = (WCHAR)(L'0' + index);
  (*link)[19] = (WCHAR)(L'0' + index);
}

/* A device that is absent has no name to be opened by: a refusal of the open is not seen by
 * every caller (Wine opens the file before the driver answers), a missing name is. At passive
 * level, outside the lock. */
static void LinkScanDevices(void) {
  BOOLEAN present[USB_SCAN_DEVICES];
  ULONG i;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  for (i = 0; i < USB_SCAN_DEVICES; ++i) present[i] = g_settings.scan_present[i] != 0;
  IoReleaseCancelSpinLock(irql);
  for (i = 0; i < USB_SCAN_DEVICES; ++i) {
    WCHAR device_text[20], link_text[21];
    UNICODE_STRING device_name, link;
    if (present[i] == g_linked[i]) continue;
    ScanNames(i, &device_text, &link_text);
    device_name = Name(device_text, sizeof device_text);
    link = Name(link_text, sizeof link_text);
    if (present[i])
      g_linked[i] = NT_SUCCESS(IoCreateSymbolicLink(&link, &device_name));
    else if (NT_SUCCESS(IoDeleteSymbolicLink(&link)))
      g_linked[i] = FALSE;
  }
}

/* ---- Dispatch ---- */

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const struct Extension* extension = (const struct Extension*)device->DeviceExtension;
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  unsigned char* buffer = (unsigned char*)irp->AssociatedIrp.SystemBuffer;
  const ULONG in_size = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG_PTR returned = 0;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (extension->kind == KIND_SCAN) {
    if (code == IOCTL_GET_DEVICE_DESCRIPTOR)
      status = DescriptorRequest(extension->index, buffer, out_size, &returned);
  } else if (PATH_OF(stack->FileObject->FsContext) == USB_PATH_CONTROL) {
    status = ControlPathRequest(code, buffer, in_size, out_size, &returned);
  }
  IoReleaseCancelSpinLock(irql);
  if (extension->kind == KIND_DRIVER && NT_SUCCESS(status) &&
      (code == IOCTL_USB_TEST_SET || code == IOCTL_USB_TEST_RESET))
    LinkScanDevices();
  return Complete(irp, status, returned);
}

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const struct Extension* extension = (const struct Extension*)device->DeviceExtension;
  const UNICODE_STRING* name = &stack->FileObject->FileName;
  NTSTATUS status = STATUS_SUCCESS;
  LONG path = USB_PATH_CONTROL;
  KIRQL irql;
  if (extension->kind == KIND_DRIVER) {
    if (SameName(name, kWritePipe, sizeof kWritePipe))
      path = USB_PATH_WRITE;
    else if (SameName(name, kReadPipe, sizeof kReadPipe))
      path = USB_PATH_READ;
    else if (name->Length != 0)
      status = STATUS_OBJECT_NAME_NOT_FOUND;
  } else if (name->Length != 0) {
    status = STATUS_OBJECT_NAME_NOT_FOUND;
  }
  IoAcquireCancelSpinLock(&irql);
  if (extension->kind == KIND_SCAN) {
    if (status == STATUS_SUCCESS && !g_settings.scan_present[extension->index])
      status = STATUS_NO_SUCH_DEVICE;
    if (status == STATUS_SUCCESS) {
      ++g_record.scan_opens[extension->index];
      ++g_record.scan_open_now[extension->index];
    }
  } else if (status == STATUS_SUCCESS) {
    ++g_record.opens[path];
    ++g_record.open_now[path];
  } else {
    ++g_record.refused_opens;
  }
  IoReleaseCancelSpinLock(irql);
  if (status == STATUS_SUCCESS) stack->FileObject->FsContext = CONTEXT_OF(path);
  return Complete(irp, status, 0);
}

/* The last handle of a file object went: its held transfers end, and it no longer counts as
 * open. Windows says so with the cleanup request and closes the file later; Wine sends only the
 * close. Whichever comes first does it, once (FsContext2 marks it done). */
static void EndOfHandle(PDEVICE_OBJECT device, PFILE_OBJECT file) {
  const struct Extension* extension = (const struct Extension*)device->DeviceExtension;
  const LONG path = PATH_OF(file->FsContext);
  KIRQL irql;
  if (file->FsContext2 != NULL) return;
  file->FsContext2 = file;
  EndTransfersOf(file);
  IoAcquireCancelSpinLock(&irql);
  if (extension->kind == KIND_SCAN) {
    if (g_record.scan_open_now[extension->index] > 0) --g_record.scan_open_now[extension->index];
  } else if (path >= 0 && path < USB_PATHS && g_record.open_now[path] > 0) {
    --g_record.open_now[path];
  }
  IoReleaseCancelSpinLock(irql);
}

static NTSTATUS NTAPI DispatchCleanupOrClose(PDEVICE_OBJECT device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file != NULL && file->FsContext != NULL) EndOfHandle(device, file);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
  const struct Extension* extension = (const struct Extension*)device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (extension->kind == KIND_DRIVER && PATH_OF(stack->FileObject->FsContext) != USB_PATH_READ)
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  return Transfer(irp, FALSE);
}

static NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
  const struct Extension* extension = (const struct Extension*)device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (extension->kind == KIND_DRIVER && PATH_OF(stack->FileObject->FsContext) != USB_PATH_WRITE)
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  return Transfer(irp, TRUE);
}

/* ---- Load and unload ---- */

static void NTAPI Unload(PDRIVER_OBJECT driver) {
  ULONG i;
  DeleteLink(kLinkName, sizeof kLinkName);
  for (i = 0; i < USB_SCAN_DEVICES; ++i) {
    WCHAR device_text[20], link_text[21];
    ScanNames(i, &device_text, &link_text);
    if (g_linked[i]) DeleteLink(link_text, sizeof link_text);
    g_linked[i] = FALSE;
  }
  DeleteDevices(driver);
}

/* A device of the driver; `link` also names it under \DosDevices (the still-image devices get
 * theirs while they are present). */
static NTSTATUS MakeDevice(PDRIVER_OBJECT driver, const WCHAR* device_text, USHORT device_bytes,
                           const WCHAR* link_text, USHORT link_bytes, enum DeviceKind kind,
                           ULONG index) {
  struct Extension extension;
  PDEVICE_OBJECT device = NULL;
  extension.kind = kind;
  extension.index = index;
  return MakeNamedDevice(driver, FILE_DEVICE_UNKNOWN, DO_BUFFERED_IO, &extension, sizeof extension,
                         device_text, device_bytes, link_text, link_bytes, &device);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  NTSTATUS status;
  ULONG i;
  (void)registry_path;

  InitializeListHead(&g_pending);
  Defaults();
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupOrClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCleanupOrClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = Unload;

  status = MakeDevice(driver, kDeviceName, sizeof kDeviceName, kLinkName, sizeof kLinkName,
                      KIND_DRIVER, 0);
  if (!NT_SUCCESS(status)) return status;
  for (i = 0; i < USB_SCAN_DEVICES; ++i) {
    WCHAR device_text[20], link_text[21];
    ScanNames(i, &device_text, &link_text);
    status = MakeDevice(driver, device_text, sizeof device_text, NULL, 0, KIND_SCAN, i);
    if (!NT_SUCCESS(status)) {
      Unload(driver);
      return status;
    }
  }
  return STATUS_SUCCESS;
}
