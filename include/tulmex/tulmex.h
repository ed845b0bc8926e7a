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
 * Which ownership calls to use. There are two families, and a client keeps to one:
 *  - PortAcquire, PortRelease and PortTest, the full arbitration: owner aliases, the count of
 *    outstanding print acquires (a print client may hold the port several times over), and, where
 *    the port contention driver is in use (a 32-bit process on 64-bit Windows, or Windows Vista),
 *    the driver's owner kept in step. Print, scan and the other product clients use these.
 *  - PortAcquire16 and PortRelease16, the light-weight calls: they compare and store the shared
 *    owner code alone, with no alias, no print count and no driver. For a client that only needs
 *    to hold the status monitor's cycles back for a moment.
 * Where the contention driver is in use the two families do not see each other: the full calls
 * take the owner from the driver, which the light-weight calls never set, so a port held with
 * PortAcquire16 reads as free to PortTest and is granted to PortAcquire.
 *
 * Waits. Calls return at once unless noted at the function: DeviceOpen (retries with sleeps), the
 * transfers (up to the transfer time-out), startThread (driver install), stopThread (up to one
 * poll interval), and PortAcquire16, GetInterface and unregisterAlet (a running poll cycle).
 *
 * Usable from C and C++. Is64BitSupport is exported under its C++ name and is declared only for
 * C++ callers; a C caller looks it up by its export name (see TULMEX_IS64BITSUPPORT_EXPORT).
 */
#ifndef TULMEX_TULMEX_H
#define TULMEX_TULMEX_H

#include <stdint.h>

#include "tulmex/tulmex_errors.h"
#include "tulmex/version.h"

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

/* The last error. The system's error codes (Windows values) are TULMEX_ERROR_* (and
 * TULMEX_RPC_S_*) of tulmex/tulmex_errors.h. A call leaves the code of the last system call
 * beneath it that failed, in the calling thread's last error (GetLastError on Windows,
 * tulmex_last_error on Linux); a call that succeeds, or that refuses without a failing system
 * call beneath (a port held by another owner), sets none, so the code it leaves may be an earlier
 * call's. Read it only after a call that failed, and only where the call's note names codes. The
 * codes a client meets, what DeviceRead (and DeviceWrite on the parallel port) returns on
 * failure and what the failed calls leave as the last error:
 *   TULMEX_ERROR_SUCCESS 0             no error recorded: a transfer that ended short
 *   TULMEX_ERROR_FILE_NOT_FOUND 2      no device there (on USB: the resolver found none), or no
 *                                      device host serves (on Linux also one that does not take
 *                                      the connection and greet within 2000 ms, nor answer an
 *                                      arbitration call's request within 2000 ms); also the port
 *                                      contention driver missing, which does not fail the call
 *   TULMEX_ERROR_ACCESS_DENIED 5       on Linux also: the runtime folder's device host may not
 *                                      be talked to (another user's; in the system folder, this
 *                                      process is neither root nor of the system group)
 *   TULMEX_ERROR_INVALID_HANDLE 6      no open connection of that kind
 *   TULMEX_ERROR_GEN_FAILURE 31        the device failed the request; also stands for 1
 *                                      (TULMEX_ERROR_INVALID_FUNCTION), which reads as success
 *   TULMEX_ERROR_SHARING_VIOLATION 32  another handle holds the device exclusively
 *   TULMEX_ERROR_INVALID_PARAMETER 87  a null count pointer, or a null buffer with a size
 *   TULMEX_ERROR_MOD_NOT_FOUND 126     the resolver module ("morlept.dll") was not found
 *   TULMEX_ERROR_OPERATION_ABORTED 995 the transfer was cancelled: its handle was closed while
 *                                      it waited (DeviceClose on another thread)
 *   TULMEX_ERROR_IO_PENDING 997        the transfer time-out ran out: the code the transfer had
 *                                      when it started, before the wait
 *   TULMEX_ERROR_SERVICE_NOT_ACTIVE 1062  startThread: the ECP driver service does not run
 *   TULMEX_ERROR_DEVICE_NOT_CONNECTED 1167  the device was unplugged
 *   TULMEX_RPC_S_SERVER_UNAVAILABLE 1722  startThread: no service manager (on Linux: no device
 *                                      host runs, or it does not take the connection and greet
 *                                      within 2000 ms) */

/* The runtime folder on Linux. The processes that share the port share one runtime folder (the
 * shared record, its locks, the device host's socket, the alert windows and the debug socket):
 * TULMEX_ROOT, else the machine's system folder where it exists (/run/tulmex, group tulmex,
 * unless the build names others), else $XDG_RUNTIME_DIR/tulmex, else /tmp/tulmex-<uid>. A user's
 * folder admits only that user's processes. The system folder (root's, of its group, mode 2770;
 * made by tulmex-devhost --system or tulmex-devsim --system, never by a client) admits root and
 * the group's members, by their groups, so that a print spooler's user and a desktop user's scan
 * client arbitrate through one record. A process that a folder does not admit fails closed: every
 * PortAcquire and PortAcquire16 refuses (0), the device and service calls fail with
 * TULMEX_ERROR_ACCESS_DENIED, its windows and debug listener take nothing from outside, and the
 * POSIX layer says why once on the debug channel ("tulmex posix: the runtime folder ... cannot be
 * used (...)"). */

/* The export name of Is64BitSupport, for lookup by name (dlsym, GetProcAddress). */
#if defined(_WIN32)
#define TULMEX_IS64BITSUPPORT_EXPORT "?Is64BitSupport@@YAHXZ"
#else
#define TULMEX_IS64BITSUPPORT_EXPORT "_Z14Is64BitSupportv"
#endif

/* ---- Alert registration and light-weight ownership ---- */

/* Registers the alert window (a null handle is stored like any other); a free port becomes
 * OWNER_MONITOR, which lets the status monitor poll. Returns the owner code that was current
 * before the call (OWNER_NONE when the port was free). Does not wait. */
TULMEX_API uint8_t TULMEX_CALL registerAlet(TulmexWindow window);
/* Clears the registration when the handle is the registered one. Whatever the handle, an owner
 * of OWNER_MONITOR becomes OWNER_NONE and the call then waits for a running poll cycle to end
 * (a cycle's device requests: up to the transfer time-outs); other owners are left as they are.
 * Sets no code but one of waiting: see PortAcquire16. */
TULMEX_API void TULMEX_CALL unregisterAlet(TulmexWindow window);
/* The registered alert window, null when none. Sets no code. */
TULMEX_API TulmexWindow TULMEX_CALL GetRegisterAlet(void);
/* Light-weight: takes the port under *owner (stored exactly as passed, no aliases, no print
 * count, no driver). *result receives 1 when granted (the port was free, OWNER_MONITOR, or
 * already *owner's), 0 when another owner holds it. Null pointers are refused (*result, when
 * valid, receives 0). When the port was OWNER_MONITOR and a poll cycle runs, the call waits for
 * the cycle to end; an owner set meanwhile by another client wins. Sets no code, refused or not,
 * except that a wait for a running cycle may leave TULMEX_ERROR_SHARING_VIOLATION (the cycle was
 * seen to run), which means nothing of the result. */
TULMEX_API void TULMEX_CALL PortAcquire16(const uint8_t* owner, int32_t* result);
/* Light-weight: gives the port back when *owner holds it (to OWNER_MONITOR when an alert window
 * is registered, else OWNER_NONE); *result receives 1 when released, 0 when another owner holds
 * it or a pointer is null. Does not wait. Sets no code. */
TULMEX_API void TULMEX_CALL PortRelease16(const uint8_t* owner, int32_t* result);
/* The current ConnectionMode (CONN_*). When the port is OWNER_MONITOR and a poll cycle runs, the
 * call waits for the cycle to end first. Side effect: an owner code a client holds is replaced,
 * the port is left free (OWNER_NONE), so a client that calls this while it holds the port must
 * acquire it again. Sets no code but one of waiting: see PortAcquire16. */
TULMEX_API int32_t TULMEX_CALL GetInterface(void);

/* ---- Port acquire, release and test ---- */

/* Full: takes the port under an owner code (1 means print, 2 scan; only the low byte counts).
 * 1 granted, 0 refused: a print acquire is granted while the port is free or print's, and counts;
 * any other owner is refused while print acquires are outstanding (or OWNER_USEPT) or another
 * owner holds the port, and such a refusal by another owner clears the print count. With the
 * contention driver in use the owner is read from and written to the driver first (synchronous
 * device requests). Does not wait for a poll cycle. A refusal sets no code. With the contention
 * driver in use and its device missing (on Linux also: no device host runs, or the host does not
 * take the connection and greet, or answer a request, within 2000 ms) the call decides from the
 * shared record alone and leaves TULMEX_ERROR_FILE_NOT_FOUND, granted or not; a request the
 * driver fails leaves the driver's code. PortRelease and PortTest leave the same codes. On Linux
 * these calls reach the device host only with the contention driver in use, and then make the
 * connection before the lock that orders them across processes is taken, so a host that cannot
 * serve this client keeps no other process's call waiting; a host that stops answering a
 * connection already made keeps them waiting no longer than 2000 ms. */
TULMEX_API int32_t TULMEX_CALL PortAcquire(uint32_t owner);
/* Full: gives the port back (2 means scan; 1 counts as print). 1 accepted: the owner held the
 * port or print acquires were outstanding (one is taken off); the port becomes OWNER_MONITOR
 * when an alert window is registered and no print acquire remains, else OWNER_NONE. 0 refused. */
TULMEX_API int32_t TULMEX_CALL PortRelease(uint32_t owner);
/* Full: non-zero when the port may be used, 0 when it is held by a full PortAcquire (with the
 * contention driver in use: when the driver names an owner). Does not see PortAcquire16. */
TULMEX_API int32_t TULMEX_CALL PortTest(void);

/* ---- Device connection ---- */

/* Opens the device over the stages of kind (KIND_*): 1 opened (USB pipes or parallel port), -1
 * opened (still-image device), 0 failed. A failure leaves the last stage's code: for the USB
 * pipes TULMEX_ERROR_MOD_NOT_FOUND when the resolver module is missing and
 * TULMEX_ERROR_FILE_NOT_FOUND when the resolver finds no device (also when no device host runs);
 * for the still-image devices and the parallel port TULMEX_ERROR_FILE_NOT_FOUND (no device, no
 * device host), TULMEX_ERROR_SHARING_VIOLATION (the parallel port is open in another handle) or
 * TULMEX_ERROR_ACCESS_DENIED. Up to 3 attempts with a 2000 ms sleep after each failed one, so a
 * failure takes at least 6 s; the parallel stage sleeps 1000 ms first (and, on the NT
 * family, may start the ECP driver: up to 10 checks 1000 ms apart). vendor_id, product_id and
 * match_text find the USB device (through the resolver module) and check the parallel device ID. */
TULMEX_API int32_t TULMEX_CALL DeviceOpen(uint32_t kind, uint32_t pipes, uint32_t vendor_id,
                                          uint32_t product_id, const char* match_text);
/* Reads size bytes; *bytes_read receives the count. 1 when everything was read; otherwise the
 * system's last-error code, which the call also leaves as the last error: TULMEX_ERROR_IO_PENDING
 * (997) when a USB transfer's time-out ran out, TULMEX_ERROR_OPERATION_ABORTED (995) when the
 * connection was closed under a waiting read, TULMEX_ERROR_DEVICE_NOT_CONNECTED when the device
 * was unplugged, TULMEX_ERROR_GEN_FAILURE when the device failed the request (or the device host
 * went away), TULMEX_ERROR_INVALID_HANDLE when the connection of the current mode is not open in
 * this process (after DeviceClose, or opened by another process), TULMEX_ERROR_INVALID_PARAMETER
 * for a null bytes_read (or a null buffer with a size; this one is not left as the last error).
 * A read that ends short without an error, a read of 0 bytes on the USB pipes and a read while no
 * connection was ever opened (CONN_NONE) read nothing and return the thread's last error as it
 * stands: the code of whatever call failed last on this thread, which may be unrelated to the
 * device (after startThread, TULMEX_ERROR_SERVICE_NOT_ACTIVE, 1062), or TULMEX_ERROR_SUCCESS (0).
 * Never 1: a last error of 1 (TULMEX_ERROR_INVALID_FUNCTION, as a control request the device does
 * not know leaves) is returned as TULMEX_ERROR_GEN_FAILURE and becomes the last error. Any result
 * but 1 is a failure: test for 1, not for 0. A USB transfer waits up to the transfer
 * time-out (7000 ms unless SetDeviceTimeout changed it), then 2000 ms more before it is
 * cancelled; USB reads go in pieces of 4096 bytes, each with its own time-out. A parallel read
 * waits up to the port's time-outs. */
TULMEX_API int32_t TULMEX_CALL DeviceRead(void* buffer, uint32_t size, uint32_t* bytes_read);
/* Writes size bytes; *bytes_written receives the count. 1 when everything was written; otherwise
 * 0 (USB, still-image device, no connection, null pointers) or, on the parallel port, the
 * system's last-error code as DeviceRead gives it (never 1). A failed transfer leaves the codes
 * DeviceRead returns (997 for a time-out); a write without a connection, of 0 bytes or with null
 * pointers sets none. Waits like DeviceRead. */
TULMEX_API int32_t TULMEX_CALL DeviceWrite(const void* buffer, uint32_t size,
                                           uint32_t* bytes_written);
/* Closes the connection (for the USB pipes, those of the set, PIPES_*). 1. On the USB pipes the
 * transfer time-out is set back to 5000 ms. A transfer waiting on a closed handle in another
 * thread ends with TULMEX_ERROR_OPERATION_ABORTED. Sets no code of its own. */
TULMEX_API int32_t TULMEX_CALL DeviceClose(uint32_t pipes);
/* Sets the transfer time-out of this process: 1 on the USB connections; 0 otherwise (on the
 * parallel port the port's time-outs are set all the same, and a refused setting leaves the
 * port's code). The 0 of the other connections is no failure and sets no code. */
TULMEX_API int32_t TULMEX_CALL SetDeviceTimeout(uint32_t milliseconds);
/* The result of the device control request (non-zero done), 0 when it failed or no connection
 * can take it (a null bytes_returned is refused with 0). Synchronous. A failed request leaves its
 * code: TULMEX_ERROR_INVALID_FUNCTION (1) for a request the device does not know,
 * TULMEX_ERROR_INVALID_HANDLE when the connection is not open in this process,
 * TULMEX_ERROR_DEVICE_NOT_CONNECTED for an unplugged device. No connection that can take it: no
 * request, no code. */
TULMEX_API int32_t TULMEX_CALL GetDeviceIoControl(uint32_t code, void* in, uint32_t in_size,
                                                  void* out, uint32_t out_size,
                                                  uint32_t* bytes_returned);

/* ---- Device identification ---- */

/* Keeps the identification parameters of this process (the text is referenced, not copied: keep
 * it alive) and returns 1 when the device can be reached (the resolver finds it on USB, or,
 * unless usb_only, the parallel device ID holds match_text), else 0. A 0 leaves
 * TULMEX_ERROR_MOD_NOT_FOUND when the resolver module is missing and TULMEX_ERROR_FILE_NOT_FOUND
 * when the resolver finds no USB device (also when no device host runs); the parallel
 * identification (which runs once the system is classified: after startThread or DeviceOpen)
 * leaves TULMEX_ERROR_FILE_NOT_FOUND when no parallel device or no device host is there and
 * TULMEX_ERROR_DEVICE_NOT_CONNECTED when the device was unplugged. */
TULMEX_API int32_t TULMEX_CALL DeviceCheck(const char* match_text, uint32_t vendor_id,
                                           uint32_t product_id, uint32_t usb_only);

/* ---- Monitor thread and poll controls ---- */

/* Starts the status monitor's polling thread in this process. 1. Tries to install and start the
 * ECP driver first (where the service table has it and it does not run: up to 10 checks 1000 ms
 * apart), then returns without waiting for the new thread, so it may be called from a module's
 * entry point. A stopThread made once startThread has begun ends the new thread, also when it
 * comes before that thread runs (it then ends without a pass). Though it returns 1, it leaves the
 * code of the driver install: TULMEX_ERROR_SERVICE_NOT_ACTIVE (1062) when the ECP driver service
 * is there and does not run (the usual case), TULMEX_RPC_S_SERVER_UNAVAILABLE (1722) when the
 * service manager cannot be opened (on Linux: no device host runs), TULMEX_ERROR_ACCESS_DENIED
 * when it refuses, or a start's code (TULMEX_ERROR_SERVICE_DOES_NOT_EXIST, ...). */
TULMEX_API int32_t TULMEX_CALL startThread(void);
/* Ends every polling thread of every process that shares the record. 0, once none runs: up to
 * about one poll interval (1000 ms, 1500 ms while the parallel identification fails) plus a
 * running cycle. Sets no code; nor do PollStart, PollStop and SelfThread. */
TULMEX_API int32_t TULMEX_CALL stopThread(void);
TULMEX_API int32_t TULMEX_CALL PollStart(void); /* 0 */
TULMEX_API int32_t TULMEX_CALL PollStop(void);  /* 1 */
TULMEX_API void TULMEX_CALL SelfThread(void);

/* ---- Quick scan ---- */

/* Writes the quick-scan settings for the product's scan application into "scanopt.ini", section
 * "QScan": "PATH" = path (a null path removes the key) and, for format 1 to 4, "SAVEFORMAT" = "4",
 * "3", "1" or "2" (any other format leaves the key as it is). Where the file goes:
 * - Windows 95 to 2000, and when the release cannot be read: the folder of the calling program's
 *   executable.
 * - Windows XP and later: the user's "Local AppData" folder, then "ZAQ", then a folder named by
 *   the OEM code ("OEMID" of section "CONFIG" in "Ombrisk.ini" beside the companion module
 *   "lorvenic.dll", or beside the program when that module is missing; empty: "ZAQ" itself).
 *   Without a usable "Local AppData" value (missing, or longer than 255 characters), or when the
 *   OEM code cannot be read or the folder's path would not fit in 255 characters, nothing is
 *   written: the program's folder is not where the scan application looks on these releases.
 * Whenever "Local AppData" and the OEM code are known the three per-user folders are made, on
 * every release. Without the shell folders key in the registry nothing is written on any
 * release, nor is a path text that holds a line break. Then WM_DEVICE_ALERT with ALERT_REPLY_1 and
 * QUICKSCAN_MARK goes to the registered alert window, also when nothing was written. 1, always:
 * a failed write is not reported, and the last error holds the code of whichever file, folder or
 * registry call beneath failed last (such as TULMEX_ERROR_ALREADY_EXISTS for a folder that was
 * there already): it tells nothing of the write. */
TULMEX_API int32_t TULMEX_CALL QuickScan(const char* path, int32_t format);

#if !defined(_WIN32)
/* ---- The last error and the error table (Linux only) ----
 *
 * On Windows a client reads the last error with GetLastError. On Linux the library keeps it
 * itself, per thread (errno is unrelated), and these calls read it; tulmex.dll does not have
 * them. */

/* The calling thread's last error as the library's last call on this thread left it: one of the
 * TULMEX_ERROR_* codes. The codes each export can leave are noted at the export. Does not wait
 * and does not change the last error. */
TULMEX_API uint32_t TULMEX_CALL tulmex_last_error(void);

/* The Windows name of code ("ERROR_IO_PENDING") and its meaning in one line, from
 * tulmex/tulmex_errors.h. For a code not in that table: TULMEX_UNKNOWN_ERROR_NAME and
 * TULMEX_UNKNOWN_ERROR_MEANING, never null. The texts are the library's, constant, and valid for
 * as long as the library is loaded. */
TULMEX_API const char* TULMEX_CALL tulmex_error_name(uint32_t code);
TULMEX_API const char* TULMEX_CALL tulmex_error_meaning(uint32_t code);
#define TULMEX_UNKNOWN_ERROR_NAME "UNKNOWN"
#define TULMEX_UNKNOWN_ERROR_MEANING "a code that is not in the library's table"
#endif

#ifdef __cplusplus
} /* extern "C" */

/* Non-zero when the calling process is a 32-bit process running on 64-bit Windows. Sets no code
 * a client needs: its query's code, if any, means nothing of the result. */
TULMEX_API int TULMEX_CALL Is64BitSupport();
#endif

#endif /* TULMEX_TULMEX_H */
