/*
 * tulmex: the device monitor library of the multifunction printer, scanner and fax product.
 *
 * Client applications load the library in their own processes. It gives them one device
 * connection, arbitration of the one device port between processes, a background status
 * monitor that posts WM_DEVICE_ALERT to a registered window, and quick-scan settings.
 *
 * Every argument is 32 bits wide (pointer-sized for handles and buffers); where a narrower value
 * is meant, only its low bits count. Most functions return 1 for success and 0 for failure or
 * refusal; the exceptions are noted at each function.
 *
 * Usable from C and C++. Is64BitSupport is exported under its C++ name and is declared only for
 * C++ callers; a C caller looks it up by its export name (see TULMEX_IS64BITSUPPORT_EXPORT).
 */
#ifndef TULMEX_TULMEX_H
#define TULMEX_TULMEX_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(TULMEX_BUILDING)
#define TULMEX_API /* the library's .def file names the exports */
#else
#define TULMEX_API __declspec(dllimport)
#endif
#define TULMEX_CALL __cdecl
#else
#if defined(TULMEX_BUILDING)
#define TULMEX_API __attribute__((visibility("default")))
#else
#define TULMEX_API
#endif
#define TULMEX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A window handle: on Windows an HWND, on Linux a window made with tulmex/host.h. Valid in every
 * process. */
typedef void* TulmexWindow;

/* PortOwner: the one-byte code of the client that holds the device port. Any other byte value a
 * client passes is stored and compared like these. */
enum {
  OWNER_NONE = 0,   /* port free, no alert window registered */
  OWNER_PRINT = 16, /* print client (alias 1); may hold the port several times over */
  OWNER_SCAN = 32,  /* scan client (alias 2) */
  OWNER_USEPT = 5,  /* print acquires remain outstanding after a release */
  OWNER_WIA = 33,
  OWNER_FAXTO = 80,
  OWNER_FAXSM = 81,
  OWNER_SMART = 119,
  OWNER_RCP = 128,
  OWNER_INST = 153,
  OWNER_MONITOR = 0xAA, /* port free and an alert window registered: the monitor may poll */
  OWNER_IFQUERY = 0x11  /* GetInterface waits for a running poll cycle to end */
};
#define OWNER_PRINT_ALIAS 1
#define OWNER_SCAN_ALIAS 2

/* ConnectionMode: the transport last opened or used, shared by every process. */
enum { CONN_NONE = 0, CONN_USB_PIPES = 1, CONN_PARALLEL = 2, CONN_USBSCAN = 3 };

/* OpenKind: the first argument of DeviceOpen, the stages it tries. */
enum {
  KIND_USB_PIPES = 0,          /* USB driver pipes only */
  KIND_PARALLEL = 1,           /* parallel port only */
  KIND_USB_OR_PARALLEL = 2,    /* USB driver pipes, then the parallel port */
  KIND_USBSCAN = 3,            /* still-image USB device only */
  KIND_USBSCAN_OR_PARALLEL = 4 /* still-image USB device, then the parallel port */
};

/* PipeSet: which USB driver pipes DeviceOpen opens and DeviceClose closes. */
enum { PIPES_CONTROL = 0, PIPES_WRITE = 1, PIPES_READ = 2, PIPES_WRITE_READ = 3, PIPES_ALL = 4 };

/* The alert message posted to the registered window, and its wParam codes. */
#define WM_DEVICE_ALERT 0x465
#define ALERT_DEVICE_PRESENT 0x1008 /* lParam: 0 after a USB find, else status byte 3 */
#define ALERT_DEVICE_ABSENT 0x1009  /* lParam: 0 */
#define ALERT_REPLY_1 0x1002        /* lParam: status byte 3, or QUICKSCAN_MARK */
#define ALERT_REPLY_2 0x1003        /* lParam: status byte 3 */
#define ALERT_REPLY_3 0x1018        /* lParam: status byte 3 */
#define QUICKSCAN_MARK 0x999

/* The export name of Is64BitSupport, for lookup by name (dlsym, GetProcAddress). */
#if defined(_WIN32)
#define TULMEX_IS64BITSUPPORT_EXPORT "?Is64BitSupport@@YAHXZ"
#else
#define TULMEX_IS64BITSUPPORT_EXPORT "_Z14Is64BitSupportv"
#endif

/* ---- Alert registration and light-weight ownership ---- */

/* Registers the alert window (a null handle is stored like any other); a free port becomes
 * OWNER_MONITOR. Returns the owner code that was current before the call. */
TULMEX_API uint8_t TULMEX_CALL registerAlet(TulmexWindow window);
/* Clears the registration when the handle is the registered one; OWNER_MONITOR becomes 0 and the
 * call returns once no poll cycle runs. */
TULMEX_API void TULMEX_CALL unregisterAlet(TulmexWindow window);
/* The registered alert window, null when none. */
TULMEX_API TulmexWindow TULMEX_CALL GetRegisterAlet(void);
/* Takes the port under *owner (stored exactly as passed, no aliases, no print count, no driver);
 * *result receives 1 when granted, 0 when refused. Null pointers are refused (*result, when
 * valid, receives 0). */
TULMEX_API void TULMEX_CALL PortAcquire16(const uint8_t* owner, int32_t* result);
/* Gives the port back when *owner holds it; *result receives 1 when released, 0 when refused. */
TULMEX_API void TULMEX_CALL PortRelease16(const uint8_t* owner, int32_t* result);
/* The current ConnectionMode, after any running poll cycle has ended. A client's owner code is
 * replaced: the port is left free. */
TULMEX_API int32_t TULMEX_CALL GetInterface(void);

/* ---- Port acquire, release and test ---- */

/* Takes the port under an owner code (1 means print, 2 scan). 1 granted, 0 refused. */
TULMEX_API int32_t TULMEX_CALL PortAcquire(uint32_t owner);
/* Gives the port back. 1 accepted, 0 refused. */
TULMEX_API int32_t TULMEX_CALL PortRelease(uint32_t owner);
/* Non-zero when the port may be used, 0 when it is held. */
TULMEX_API int32_t TULMEX_CALL PortTest(void);

/* ---- Device connection ---- */

/* 1 opened (USB pipes or parallel port), -1 opened (still-image device), 0 failed. */
TULMEX_API int32_t TULMEX_CALL DeviceOpen(uint32_t kind, uint32_t pipes, uint32_t vendor_id,
                                          uint32_t product_id, const char* match_text);
/* 1 when everything was read; otherwise the system's last-error code. */
TULMEX_API int32_t TULMEX_CALL DeviceRead(void* buffer, uint32_t size, uint32_t* bytes_read);
/* 1 when everything was written; otherwise 0 (USB, no connection) or the system's last-error code
 * (parallel port). */
TULMEX_API int32_t TULMEX_CALL DeviceWrite(const void* buffer, uint32_t size,
                                           uint32_t* bytes_written);
/* Closes the connection (for the USB pipes, those of the set). 1. */
TULMEX_API int32_t TULMEX_CALL DeviceClose(uint32_t pipes);
/* 1 on the USB connections, 0 otherwise. */
TULMEX_API int32_t TULMEX_CALL SetDeviceTimeout(uint32_t milliseconds);
/* The result of the device control request, 0 when no connection can take it. */
TULMEX_API int32_t TULMEX_CALL GetDeviceIoControl(uint32_t code, void* in, uint32_t in_size,
                                                  void* out, uint32_t out_size,
                                                  uint32_t* bytes_returned);

/* ---- Device identification ---- */

/* Keeps the identification parameters of this process (the text is referenced, not copied) and
 * returns 1 when the device can be reached. */
TULMEX_API int32_t TULMEX_CALL DeviceCheck(const char* match_text, uint32_t vendor_id,
                                           uint32_t product_id, uint32_t usb_only);

/* ---- Monitor thread and poll controls ---- */

TULMEX_API int32_t TULMEX_CALL startThread(void); /* 1 */
TULMEX_API int32_t TULMEX_CALL stopThread(void);  /* 0, once no polling thread runs */
TULMEX_API int32_t TULMEX_CALL PollStart(void);   /* 0 */
TULMEX_API int32_t TULMEX_CALL PollStop(void);    /* 1 */
TULMEX_API void TULMEX_CALL SelfThread(void);

/* ---- Quick scan ---- */

/* Writes the quick-scan settings and notifies the alert window. 1. */
TULMEX_API int32_t TULMEX_CALL QuickScan(const char* path, int32_t format);

#ifdef __cplusplus
} /* extern "C" */

/* Non-zero when the calling process is a 32-bit process running on 64-bit Windows. */
TULMEX_API int TULMEX_CALL Is64BitSupport();
#endif

#endif /* TULMEX_TULMEX_H */
