/* The product's USB driver as the Wine tests play it (usb_driver.c, TMXUSB.sys): its device
 * paths, the requests the library sends it, and the test-only requests that set what the device
 * answers and read back what it was sent. Plain C types only (unsigned long is 32 bits on both
 * sides): included by the kernel driver and by the test programs. */
#ifndef TULMEX_TESTS_WIN32_DRIVER_USB_TEST_CODES_H
#define TULMEX_TESTS_WIN32_DRIVER_USB_TEST_CODES_H

/* The driver's device, the path the resolver returns. Opened bare it is the control path;
 * "<path>\PIPE00" is the write pipe and "<path>\PIPE01" the read pipe. Any other name under it
 * is refused. */
#define USB_DRIVER_PATH "\\\\.\\TMXUSB"
/* The still-image devices the driver makes: \\.\USBSCAN0 up to \\.\USBSCAN3. */
#define USB_SCAN_DEVICES 4

/* On the control path: the status request (the request bytes in, the status reply out). */
#define IOCTL_USB_STATUS_QUERY 0x22003Cu
/* On a still-image device: the 8-byte device descriptor (vendor, product, release, language). */
#define IOCTL_GET_DEVICE_DESCRIPTOR 0x80002018u

/* Test only, on the control path (METHOD_BUFFERED, any access).
 * RESET: no buffers; clears the records, the reply and the bytes received, and puts back the
 *   default settings (no status reply, nothing held, no still-image device). Transfers pending
 *   stay pending.
 * SET: a struct UsbTestSettings in.
 * FEED: bytes in, appended to what the reads take (refused whole when they do not fit).
 * RECORD: a struct UsbTestRecord out.
 * RECEIVED: an unsigned long offset in; out, the bytes written to the device from that offset on,
 *   as many as the output buffer takes. */
#define IOCTL_USB_TEST_RESET 0x222400u
#define IOCTL_USB_TEST_SET 0x222404u
#define IOCTL_USB_TEST_FEED 0x222408u
#define IOCTL_USB_TEST_RECORD 0x22240Cu
#define IOCTL_USB_TEST_RECEIVED 0x222410u

#define USB_TEST_STATUS_MAX 8
#define USB_TEST_KEPT 16     /* first bytes kept of a request */
#define USB_TEST_SIZES 16    /* transfer sizes kept, the first ones since the reset */
#define USB_TEST_BYTES 65536 /* bytes received kept, and bytes the reads can have queued */

/* Which path a handle was opened on. */
enum UsbTestPath { USB_PATH_CONTROL, USB_PATH_WRITE, USB_PATH_READ, USB_PATHS };

struct UsbTestSettings {
  unsigned char status_refused; /* non-zero: the status request fails (STATUS_IO_DEVICE_ERROR) */
  unsigned char status_length;  /* bytes of `status` answered, at most 8; 0 answers nothing */
  unsigned char status[USB_TEST_STATUS_MAX];
  unsigned char hold;          /* non-zero: every later read and write stays pending until it is
                                  cancelled or its handle is cleaned up */
  unsigned char fail_transfer; /* the Nth read or write from now fails (STATUS_IO_DEVICE_ERROR);
                                  0: none */
  unsigned char scan_present[USB_SCAN_DEVICES]; /* zero: the device's opens are refused */
  unsigned char scan_refuse_descriptor[USB_SCAN_DEVICES];
  unsigned short scan_vendor[USB_SCAN_DEVICES];
  unsigned short scan_product[USB_SCAN_DEVICES];
};

struct UsbTestRecord {
  unsigned long opens[USB_PATHS];    /* opens of each path since the reset */
  unsigned long open_now[USB_PATHS]; /* handles of each path open now (not cleaned up) */
  unsigned long refused_opens;       /* opens of another name under the driver's path */
  unsigned long status_queries;      /* status requests, refused ones too */
  unsigned long status_request_length;
  unsigned char status_request[USB_TEST_KEPT];
  unsigned long status_output_size;
  unsigned long controls;     /* other requests on the control path (not test-only) */
  unsigned long control_code; /* the last of them */
  unsigned long control_in_length, control_out_size;
  unsigned char control_in[USB_TEST_KEPT];
  unsigned long writes, reads; /* transfers asked for, on the pipes and still-image devices */
  unsigned long write_sizes[USB_TEST_SIZES], read_sizes[USB_TEST_SIZES];
  unsigned long received;   /* bytes written to the device */
  unsigned long reply_left; /* bytes queued for the reads */
  unsigned long pending;    /* transfers pending now (not reset) */
  unsigned long cancelled;  /* pending transfers ended by a cancel */
  unsigned long cleaned;    /* pending transfers ended because their handle went */
  unsigned long scan_opens[USB_SCAN_DEVICES];    /* opens of each still-image device */
  unsigned long scan_open_now[USB_SCAN_DEVICES]; /* its handles open now */
  unsigned long descriptor_requests[USB_SCAN_DEVICES];
};

#endif /* TULMEX_TESTS_WIN32_DRIVER_USB_TEST_CODES_H */
