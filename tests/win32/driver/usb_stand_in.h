/* The control path of the product's USB driver as the test driver plays it (port_driver.c), and
 * the test-only requests that set its answer and read back what it was asked. Plain C types
 * only: included by the kernel driver and by the test programs. */
#ifndef TULMEX_TESTS_WIN32_DRIVER_USB_STAND_IN_H
#define TULMEX_TESTS_WIN32_DRIVER_USB_STAND_IN_H

/* The device, reached as \\.\VARNODUSB (the path the resolver is to return). */
#define USB_STAND_IN_PATH "\\\\.\\VARNODUSB"

/* The status request (METHOD_BUFFERED, any access): the request bytes in, the status reply out. */
#define IOCTL_USB_STATUS_QUERY 0x22003Cu
/* Test only. SET takes a struct UsbStandInAnswer (the answer of every later status request);
 * GET answers a struct UsbStandInRecord. */
#define IOCTL_USB_STAND_IN_SET 0x222400u
#define IOCTL_USB_STAND_IN_GET 0x222404u

#define USB_STAND_IN_REPLY_MAX 8
#define USB_STAND_IN_REQUEST_KEPT 16

struct UsbStandInAnswer {
  unsigned char refused; /* non-zero: the request fails (STATUS_IO_DEVICE_ERROR) */
  unsigned char length;  /* bytes of `reply` answered, at most 8; 0 answers nothing */
  unsigned char reply[USB_STAND_IN_REPLY_MAX];
};

struct UsbStandInRecord {
  unsigned long queries;        /* status requests since the driver loaded, refused ones too */
  unsigned long request_length; /* input bytes of the last one */
  unsigned char request[USB_STAND_IN_REQUEST_KEPT]; /* its first bytes, the rest zero */
  unsigned long output_size;                        /* output buffer size of the last one */
};

#endif /* TULMEX_TESTS_WIN32_DRIVER_USB_STAND_IN_H */
