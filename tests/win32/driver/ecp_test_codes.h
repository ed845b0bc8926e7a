/* The ECP driver Quendal as the Wine tests play it (ecp_driver.c): the requests its port device
 * \\.\Quendal1 answers, and the test-only requests of its second device \\.\QuendalTest, which set
 * the printer on the port and read back what the port was asked and sent. Plain C types only:
 * included by the kernel driver and by the test programs. */
#ifndef TULMEX_TESTS_WIN32_DRIVER_ECP_TEST_CODES_H
#define TULMEX_TESTS_WIN32_DRIVER_ECP_TEST_CODES_H

/* The port, as the library opens it. Exclusive opens: while a handle that shares neither reading
 * nor writing is open, every other open is refused with a sharing violation, and an open that
 * does not share both is refused while any handle is open. */
#define ECP_PORT_PATH "\\\\.\\Quendal1"
/* The test-only device: any number of handles, no port requests. */
#define ECP_TEST_PATH "\\\\.\\QuendalTest"

/* The port's requests (METHOD_BUFFERED, any access). */
#define ECP_IOCTL_SET_MODE 0x182004u             /* in: 1 byte, 16 ECP or 0 nibble */
#define ECP_IOCTL_SET_DIRECTION 0x182008u        /* in: 4 bytes, 0 read or 1 write */
#define ECP_IOCTL_SET_METHOD 0x182014u           /* in: 1 byte, 5 or 0 */
#define ECP_IOCTL_QUERY_DEVICE_ID_SIZE 0x160010u /* out: 4 bytes, signed */
#define ECP_IOCTL_QUERY_DEVICE_ID 0x16000Cu      /* out: the device ID, cut to the output buffer */
#define ECP_IOCTL_GET_TIMEOUTS 0x1B0020u         /* out: 5 x 32 bits */
#define ECP_IOCTL_SET_TIMEOUTS 0x1B001Cu         /* in: 5 x 32 bits */

/* Test only, on ECP_TEST_PATH (FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, any access). */
/* in: struct EcpTestPrinter, the printer from now on. */
#define ECP_TEST_SET_PRINTER 0x222800u
/* in: bytes that later data reads take, in order, before the status. */
#define ECP_TEST_ADD_REPLY 0x222804u
/* Forgets the record (all but the open handles), the bytes written and the reply left; the
 * printer stays. */
#define ECP_TEST_CLEAR 0x222808u
/* out: struct EcpTestRecord. */
#define ECP_TEST_GET_RECORD 0x22280Cu
/* out: the bytes written to the port since the last clear, as many as fit. */
#define ECP_TEST_GET_WRITTEN 0x222810u

#define ECP_TEST_ID_MAX 1024
#define ECP_TEST_STATUS_MAX 8
#define ECP_TEST_REPLY_MAX 65536
#define ECP_TEST_WRITTEN_MAX 65536
#define ECP_TEST_EVENTS_MAX 256

/* struct EcpTestPrinter flags. */
#define ECP_PRINTER_CONNECTED                                                                      \
  0x0001u                              /* else requests that reach the printer fail, not connected \
                                        */
#define ECP_REFUSE_ECP_MODE 0x0002u    /* mode 16 refused */
#define ECP_REFUSE_NIBBLE_MODE 0x0004u /* mode 0 refused */
#define ECP_REFUSE_METHOD_5 0x0008u
#define ECP_REFUSE_METHOD_0 0x0010u
#define ECP_REFUSE_TIMEOUTS 0x0020u /* the set of time-outs refused */
#define ECP_FAIL_ID_SIZE 0x0040u    /* the device ID size request fails */
#define ECP_REPORT_ID_SIZE 0x0080u  /* the size request answers `id_size`, not the length */
#define ECP_REFUSE_STATUS 0x0100u   /* status reads fail */

/* A refused request fails with STATUS_UNSUCCESSFUL (ERROR_GEN_FAILURE); one that reaches a printer
 * that is not connected with STATUS_DEVICE_NOT_CONNECTED (ERROR_DEVICE_NOT_CONNECTED). At load:
 * no printer connected, no ID, no status. */
struct EcpTestPrinter {
  unsigned long flags;
  long id_size;                /* answered with ECP_REPORT_ID_SIZE */
  unsigned long id_length;     /* bytes of `id`, at most ECP_TEST_ID_MAX */
  unsigned long status_length; /* bytes of `status` a status read answers, at most 8 */
  unsigned char status[ECP_TEST_STATUS_MAX];
  unsigned char id[ECP_TEST_ID_MAX];
};

/* What the port was asked, in order. */
enum EcpTestEventKind {
  ECP_EVENT_OPEN = 1,     /* value: the share mode */
  ECP_EVENT_OPEN_REFUSED, /* value: the share mode */
  ECP_EVENT_CLOSE,
  ECP_EVENT_MODE,      /* value: the mode byte */
  ECP_EVENT_DIRECTION, /* value: the direction */
  ECP_EVENT_METHOD,    /* value: the method byte */
  ECP_EVENT_ID_SIZE,   /* value: the output size */
  ECP_EVENT_ID,        /* value: the output size */
  ECP_EVENT_GET_TIMEOUTS,
  ECP_EVENT_SET_TIMEOUTS,
  ECP_EVENT_READ,   /* value: the bytes asked */
  ECP_EVENT_WRITE,  /* value: the bytes given */
  ECP_EVENT_CONTROL /* value: a code the port does not know */
};

struct EcpTestEvent {
  unsigned short kind;   /* enum EcpTestEventKind */
  unsigned short failed; /* non-zero: the request was refused or failed */
  unsigned long value;
};

struct EcpTestRecord {
  unsigned long opens;       /* handles open on the port now */
  unsigned long mode;        /* last mode accepted; 0xFF none since the last clear */
  unsigned long method;      /* last method accepted; 0xFF none */
  unsigned long timeouts[5]; /* the time-outs set last; zero after a clear */
  unsigned long written;     /* bytes written since the last clear, kept or not */
  unsigned long reply_left;  /* reply bytes not yet read */
  unsigned long event_count; /* events since the last clear, kept or not */
  struct EcpTestEvent events[ECP_TEST_EVENTS_MAX]; /* the first ones */
};

#endif /* TULMEX_TESTS_WIN32_DRIVER_ECP_TEST_CODES_H */
