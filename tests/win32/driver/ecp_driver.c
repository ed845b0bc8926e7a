/* The ECP parallel-port driver "Quendal" for the Wine tests: a real kernel driver with a printer
 * kept inside it (ecp_test_codes.h).
 *
 * \Device\Quendal1, reached as \\.\Quendal1: the mode, direction and method requests, the device
 * ID size and device ID, the serial time-outs, reads and writes (buffered I/O). A data read takes
 * the reply bytes a test has queued, in order; with none left it answers the printer's status, at
 * most 8 bytes. Every request is recorded as an event. Opens count their handles and refuse what
 * would break an exclusive open, with STATUS_SHARING_VIOLATION, as share access does on Windows;
 * a handle is given back when its file object closes, also when its process was killed. Wine's
 * CreateFile does not wait for the driver's answer to an open, so a refused open still gives its
 * caller a handle there: the driver then refuses every request on that handle with
 * STATUS_SHARING_VIOLATION, which makes the client's first request fail as its open would have.
 *
 * \Device\QuendalTest, reached as \\.\QuendalTest: the test-only requests that set the printer,
 * queue reply bytes, and read back the record and the bytes written.
 *
 * The system buffer holds the input on entry and receives the output; every copy is bounded by
 * the lengths that the I/O manager gives. */
#include <ntddk.h>

#include "driver_util.h"
#include "ecp_test_codes.h"

static const WCHAR kPortName[] = L"\\Device\\Quendal1";
static const WCHAR kPortLink[] = L"\\DosDevices\\Quendal1";
static const WCHAR kTestName[] = L"\\Device\\QuendalTest";
static const WCHAR kTestLink[] = L"\\DosDevices\\QuendalTest";

#define SHARE_BOTH (FILE_SHARE_READ | FILE_SHARE_WRITE)
#define NONE_SET 0xFFu

static PDEVICE_OBJECT g_port;
static PDEVICE_OBJECT g_test;

/* Guards everything below: requests of several processes arrive at the same moment. */
static KMUTEX g_lock;
static struct EcpTestPrinter g_printer;
static struct EcpTestRecord g_record;
static ULONG g_exclusive_opens; /* open handles that share neither reading nor writing fully */
static unsigned char g_reply[ECP_TEST_REPLY_MAX];
static ULONG g_reply_start, g_reply_end; /* the bytes not yet read: [start, end) */
static unsigned char g_written[ECP_TEST_WRITTEN_MAX];

/* What a port handle's file object carries: what its open took, for its close to give back, or
 * that its open was refused. */
static char g_shared_mark, g_exclusive_mark, g_refused_mark;

static void Lock(void) { KeWaitForSingleObject(&g_lock, Executive, KernelMode, FALSE, NULL); }
static void Unlock(void) { KeReleaseMutex(&g_lock, FALSE); }

/* With the lock held. */
static NTSTATUS Event(unsigned short kind, NTSTATUS status, ULONG value) {
  if (g_record.event_count < ECP_TEST_EVENTS_MAX) {
    struct EcpTestEvent* event = &g_record.events[g_record.event_count];
    event->kind = kind;
    event->failed = NT_SUCCESS(status) ? 0 : 1;
    event->value = value;
  }
  if (g_record.event_count != 0xFFFFFFFFu) ++g_record.event_count;
  return status;
}

static void Clear(void) {
  const ULONG opens = g_record.opens;
  Zero(&g_record, sizeof g_record);
  g_record.opens = opens;
  g_record.mode = NONE_SET;
  g_record.method = NONE_SET;
  g_reply_start = g_reply_end = 0;
}

static int Connected(void) { return (g_printer.flags & ECP_PRINTER_CONNECTED) != 0; }
static int Refused(ULONG flag) { return (g_printer.flags & flag) != 0; }

/* Mode and method: one byte in. */
static NTSTATUS SetByte(unsigned short kind, const unsigned char* buffer, ULONG in_size) {
  ULONG value;
  if (buffer == NULL || in_size != 1) return Event(kind, STATUS_INVALID_PARAMETER, NONE_SET);
  value = buffer[0];
  if (kind == ECP_EVENT_MODE) {
    if ((value == 16 && Refused(ECP_REFUSE_ECP_MODE)) ||
        (value == 0 && Refused(ECP_REFUSE_NIBBLE_MODE)))
      return Event(kind, STATUS_UNSUCCESSFUL, value);
    g_record.mode = value;
  } else {
    if ((value == 5 && Refused(ECP_REFUSE_METHOD_5)) ||
        (value == 0 && Refused(ECP_REFUSE_METHOD_0)))
      return Event(kind, STATUS_UNSUCCESSFUL, value);
    g_record.method = value;
  }
  return Event(kind, STATUS_SUCCESS, value);
}

static ULONG Little32(const unsigned char* bytes) {
  return (ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16) |
         ((ULONG)bytes[3] << 24);
}

/* A port request, with the lock held. */
static NTSTATUS PortControl(ULONG code, unsigned char* buffer, ULONG in_size, ULONG out_size,
                            ULONG_PTR* returned) {
  *returned = 0;
  switch (code) {
    case ECP_IOCTL_SET_MODE:
      return SetByte(ECP_EVENT_MODE, buffer, in_size);
    case ECP_IOCTL_SET_METHOD:
      return SetByte(ECP_EVENT_METHOD, buffer, in_size);
    case ECP_IOCTL_SET_DIRECTION:
      if (buffer == NULL || in_size != 4)
        return Event(ECP_EVENT_DIRECTION, STATUS_INVALID_PARAMETER, 0xFFFFFFFFu);
      return Event(ECP_EVENT_DIRECTION, STATUS_SUCCESS, Little32(buffer));
    case ECP_IOCTL_QUERY_DEVICE_ID_SIZE: {
      LONG size = (LONG)g_printer.id_length;
      if (!Connected()) return Event(ECP_EVENT_ID_SIZE, STATUS_DEVICE_NOT_CONNECTED, out_size);
      if (Refused(ECP_FAIL_ID_SIZE)) return Event(ECP_EVENT_ID_SIZE, STATUS_UNSUCCESSFUL, out_size);
      if (buffer == NULL || out_size < sizeof size)
        return Event(ECP_EVENT_ID_SIZE, STATUS_BUFFER_TOO_SMALL, out_size);
      if (Refused(ECP_REPORT_ID_SIZE)) size = g_printer.id_size;
      Copy(buffer, &size, sizeof size);
      *returned = sizeof size;
      return Event(ECP_EVENT_ID_SIZE, STATUS_SUCCESS, out_size);
    }
    case ECP_IOCTL_QUERY_DEVICE_ID: {
      const ULONG length = Least(g_printer.id_length, out_size);
      if (!Connected()) return Event(ECP_EVENT_ID, STATUS_DEVICE_NOT_CONNECTED, out_size);
      if (length > 0 && buffer == NULL) return Event(ECP_EVENT_ID, STATUS_INVALID_PARAMETER, 0);
      Copy(buffer, g_printer.id, length);
      *returned = length;
      return Event(ECP_EVENT_ID, STATUS_SUCCESS, out_size);
    }
    case ECP_IOCTL_GET_TIMEOUTS:
      if (buffer == NULL || out_size < sizeof g_record.timeouts)
        return Event(ECP_EVENT_GET_TIMEOUTS, STATUS_BUFFER_TOO_SMALL, out_size);
      Copy(buffer, g_record.timeouts, sizeof g_record.timeouts);
      *returned = sizeof g_record.timeouts;
      return Event(ECP_EVENT_GET_TIMEOUTS, STATUS_SUCCESS, out_size);
    case ECP_IOCTL_SET_TIMEOUTS:
      if (Refused(ECP_REFUSE_TIMEOUTS))
        return Event(ECP_EVENT_SET_TIMEOUTS, STATUS_UNSUCCESSFUL, in_size);
      if (buffer == NULL || in_size != sizeof g_record.timeouts)
        return Event(ECP_EVENT_SET_TIMEOUTS, STATUS_INVALID_PARAMETER, in_size);
      Copy(g_record.timeouts, buffer, sizeof g_record.timeouts);
      return Event(ECP_EVENT_SET_TIMEOUTS, STATUS_SUCCESS, in_size);
    default:
      return Event(ECP_EVENT_CONTROL, STATUS_INVALID_DEVICE_REQUEST, code);
  }
}

/* Appends reply bytes, moving the unread ones to the front when the end is reached. */
static NTSTATUS AddReply(const unsigned char* buffer, ULONG in_size) {
  ULONG i, left;
  if (in_size == 0) return STATUS_SUCCESS;
  if (buffer == NULL) return STATUS_INVALID_PARAMETER;
  left = g_reply_end - g_reply_start;
  if (in_size > ECP_TEST_REPLY_MAX - left) return STATUS_INSUFFICIENT_RESOURCES;
  if (in_size > ECP_TEST_REPLY_MAX - g_reply_end) {
    for (i = 0; i < left; ++i) g_reply[i] = g_reply[g_reply_start + i];
    g_reply_start = 0;
    g_reply_end = left;
  }
  Copy(g_reply + g_reply_end, buffer, in_size);
  g_reply_end += in_size;
  return STATUS_SUCCESS;
}

/* A test-only request, with the lock held. */
static NTSTATUS TestControl(ULONG code, unsigned char* buffer, ULONG in_size, ULONG out_size,
                            ULONG_PTR* returned) {
  *returned = 0;
  switch (code) {
    case ECP_TEST_SET_PRINTER: {
      const struct EcpTestPrinter* printer = (const struct EcpTestPrinter*)buffer;
      if (buffer == NULL || in_size != sizeof *printer || printer->id_length > ECP_TEST_ID_MAX ||
          printer->status_length > ECP_TEST_STATUS_MAX)
        return STATUS_INVALID_PARAMETER;
      Copy(&g_printer, printer, sizeof g_printer);
      return STATUS_SUCCESS;
    }
    case ECP_TEST_ADD_REPLY:
      return AddReply(buffer, in_size);
    case ECP_TEST_CLEAR:
      Clear();
      return STATUS_SUCCESS;
    case ECP_TEST_GET_RECORD:
      if (buffer == NULL || out_size < sizeof g_record) return STATUS_BUFFER_TOO_SMALL;
      g_record.reply_left = g_reply_end - g_reply_start;
      Copy(buffer, &g_record, sizeof g_record);
      *returned = sizeof g_record;
      return STATUS_SUCCESS;
    case ECP_TEST_GET_WRITTEN: {
      const ULONG length = Least(Least(g_record.written, ECP_TEST_WRITTEN_MAX), out_size);
      if (length > 0 && buffer == NULL) return STATUS_INVALID_PARAMETER;
      Copy(buffer, g_written, length);
      *returned = length;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

/* A handle whose open was refused (under Wine it exists all the same). */
static int RefusedHandle(PDEVICE_OBJECT device, PIO_STACK_LOCATION stack) {
  return device == g_port && stack->FileObject != NULL &&
         stack->FileObject->FsContext2 == &g_refused_mark;
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  unsigned char* buffer = (unsigned char*)irp->AssociatedIrp.SystemBuffer;
  const ULONG in_size = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG_PTR returned = 0;
  NTSTATUS status;
  if (RefusedHandle(device, stack)) return Complete(irp, STATUS_SHARING_VIOLATION, 0);
  Lock();
  if (device == g_port)
    status = PortControl(code, buffer, in_size, out_size, &returned);
  else
    status = TestControl(code, buffer, in_size, out_size, &returned);
  Unlock();
  return Complete(irp, status, returned);
}

/* A data read: the queued reply first, else the printer's status. */
static NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  unsigned char* buffer = (unsigned char*)irp->AssociatedIrp.SystemBuffer;
  const ULONG size = stack->Parameters.Read.Length;
  ULONG length = 0;
  NTSTATUS status = STATUS_SUCCESS;
  if (device != g_port) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (RefusedHandle(device, stack)) return Complete(irp, STATUS_SHARING_VIOLATION, 0);
  Lock();
  if (!Connected()) {
    status = STATUS_DEVICE_NOT_CONNECTED;
  } else if (g_reply_end > g_reply_start) {
    length = Least(size, g_reply_end - g_reply_start);
    if (length > 0 && buffer == NULL) {
      length = 0;
      status = STATUS_INVALID_PARAMETER;
    } else {
      Copy(buffer, g_reply + g_reply_start, length);
      g_reply_start += length;
    }
  } else if (Refused(ECP_REFUSE_STATUS)) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    length = Least(Least(g_printer.status_length, ECP_TEST_STATUS_MAX), size);
    if (length > 0 && buffer == NULL) {
      length = 0;
      status = STATUS_INVALID_PARAMETER;
    } else {
      Copy(buffer, g_printer.status, length);
    }
  }
  Event(ECP_EVENT_READ, status, size);
  Unlock();
  return Complete(irp, status, length);
}

/* A data write: kept for the test, as much as the driver keeps. */
static NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const unsigned char* buffer = (const unsigned char*)irp->AssociatedIrp.SystemBuffer;
  const ULONG size = stack->Parameters.Write.Length;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG length = 0;
  if (device != g_port) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (RefusedHandle(device, stack)) return Complete(irp, STATUS_SHARING_VIOLATION, 0);
  Lock();
  if (!Connected()) {
    status = STATUS_DEVICE_NOT_CONNECTED;
  } else if (size > 0 && buffer == NULL) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    const ULONG kept = Least(g_record.written, ECP_TEST_WRITTEN_MAX);
    Copy(g_written + kept, buffer, Least(size, ECP_TEST_WRITTEN_MAX - kept));
    g_record.written =
        g_record.written + size < g_record.written ? 0xFFFFFFFFu : g_record.written + size;
    length = size;
  }
  Event(ECP_EVENT_WRITE, status, size);
  Unlock();
  return Complete(irp, status, length);
}

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG share = stack->Parameters.Create.ShareAccess;
  const int exclusive = (share & SHARE_BOTH) != SHARE_BOTH;
  NTSTATUS status = STATUS_SUCCESS;
  if (device != g_port) return Complete(irp, STATUS_SUCCESS, 0);
  if (stack->FileObject == NULL) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  Lock();
  if (g_exclusive_opens > 0 || (exclusive && g_record.opens > 0)) {
    stack->FileObject->FsContext2 = &g_refused_mark;
    status = Event(ECP_EVENT_OPEN_REFUSED, STATUS_SHARING_VIOLATION, share);
  } else {
    ++g_record.opens;
    if (exclusive) ++g_exclusive_opens;
    stack->FileObject->FsContext2 = exclusive ? &g_exclusive_mark : &g_shared_mark;
    Event(ECP_EVENT_OPEN, STATUS_SUCCESS, share);
  }
  Unlock();
  return Complete(irp, status, 0);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = stack->FileObject;
  if (device == g_port && file != NULL &&
      (file->FsContext2 == &g_shared_mark || file->FsContext2 == &g_exclusive_mark)) {
    Lock();
    if (g_record.opens > 0) --g_record.opens;
    if (file->FsContext2 == &g_exclusive_mark && g_exclusive_opens > 0) --g_exclusive_opens;
    file->FsContext2 = NULL;
    Event(ECP_EVENT_CLOSE, STATUS_SUCCESS, 0);
    Unlock();
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_SUCCESS, 0);
}

static void NTAPI Unload(PDRIVER_OBJECT driver) {
  DeleteLink(kPortLink, sizeof kPortLink);
  DeleteLink(kTestLink, sizeof kTestLink);
  DeleteDevices(driver);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  NTSTATUS status;
  (void)registry_path;

  KeInitializeMutex(&g_lock, 0);
  Zero(&g_printer, sizeof g_printer);
  Clear();
  status = MakeNamedDevice(driver, FILE_DEVICE_PARALLEL_PORT, DO_BUFFERED_IO, NULL, 0, kPortName,
                           sizeof kPortName, kPortLink, sizeof kPortLink, &g_port);
  if (!NT_SUCCESS(status)) return status;
  status = MakeNamedDevice(driver, FILE_DEVICE_UNKNOWN, DO_BUFFERED_IO, NULL, 0, kTestName,
                           sizeof kTestName, kTestLink, sizeof kTestLink, &g_test);
  if (!NT_SUCCESS(status)) {
    DeleteLink(kPortLink, sizeof kPortLink);
    IoDeleteDevice(g_port);
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
