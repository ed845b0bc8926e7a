/* The system's error codes: every Windows error code that the library's exports, the device hosts
 * and the tools set, pass on or test for, with its Windows name and what it means to a user.
 * Usable from C and C++.
 *
 * TULMEX_ERRORS(X) calls X(NAME, CODE, MEANING) once for each code, in rising order of CODE. NAME
 * is the code's Windows name as a bare token (ERROR_SEM_TIMEOUT); an X that makes a name from it
 * pastes or quotes it, so that a Windows header's macro of the same name does not replace it.
 * The header gives each code the name TULMEX_ + NAME (TULMEX_ERROR_SEM_TIMEOUT). */
#ifndef TULMEX_TULMEX_ERRORS_H
#define TULMEX_TULMEX_ERRORS_H

#include <stdint.h>

/* clang-format off */
#define TULMEX_ERRORS(X) \
  X(ERROR_SUCCESS, 0, "no error was recorded") \
  X(ERROR_INVALID_FUNCTION, 1, "the device or host does not know this request") \
  X(ERROR_FILE_NOT_FOUND, 2, "no such device, file or setting, or no device host is running") \
  X(ERROR_PATH_NOT_FOUND, 3, "a folder on the path does not exist") \
  X(ERROR_ACCESS_DENIED, 5, "access denied: no rights to the device, file or service") \
  X(ERROR_INVALID_HANDLE, 6, "the handle is not open, or not open for this kind of request") \
  X(ERROR_NOT_ENOUGH_MEMORY, 8, "not enough memory") \
  X(ERROR_INVALID_DATA, 13, "the device sent an answer that makes no sense") \
  X(ERROR_NOT_READY, 21, "the device is not ready: the contention driver learns its owner at the next acquire or release") \
  X(ERROR_GEN_FAILURE, 31, "the device or the system failed the request") \
  X(ERROR_SHARING_VIOLATION, 32, "the device is in use by another program") \
  X(ERROR_REQ_NOT_ACCEP, 71, "the device host takes no more connections now; try again later") \
  X(ERROR_INVALID_PARAMETER, 87, "a value passed to the call is not valid") \
  X(ERROR_DISK_FULL, 112, "the disk is full") \
  X(ERROR_CALL_NOT_IMPLEMENTED, 120, "this system cannot do this call") \
  X(ERROR_SEM_TIMEOUT, 121, "the device did not answer in time") \
  X(ERROR_INSUFFICIENT_BUFFER, 122, "the buffer is too small for the answer") \
  X(ERROR_INVALID_NAME, 123, "the name is not valid here") \
  X(ERROR_MOD_NOT_FOUND, 126, "a module the product needs was not found") \
  X(ERROR_PROC_NOT_FOUND, 127, "a module does not have a function the product needs") \
  X(ERROR_BAD_PATHNAME, 161, "the path is not valid here") \
  X(ERROR_ALREADY_EXISTS, 183, "it exists already") \
  X(ERROR_MORE_DATA, 234, "there is more data than the buffer holds") \
  X(ERROR_OPERATION_ABORTED, 995, "the transfer was cancelled: its time ran out or its handle closed") \
  X(ERROR_IO_INCOMPLETE, 996, "the transfer has not ended yet") \
  X(ERROR_IO_PENDING, 997, "the transfer has started and goes on; from a failed read or write: its time-out ran out") \
  X(ERROR_INVALID_SERVICE_CONTROL, 1052, "the service does not take this control") \
  X(ERROR_SERVICE_DATABASE_LOCKED, 1055, "the service list is locked by another program") \
  X(ERROR_SERVICE_ALREADY_RUNNING, 1056, "the driver service is running already") \
  X(ERROR_SERVICE_DOES_NOT_EXIST, 1060, "no driver service of that name is installed") \
  X(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, 1061, "the driver service is starting and cannot answer yet") \
  X(ERROR_SERVICE_NOT_ACTIVE, 1062, "the driver service is not running") \
  X(ERROR_SERVICE_EXISTS, 1073, "a driver service of that name is installed already") \
  X(ERROR_DEVICE_NOT_CONNECTED, 1167, "the device is not connected: it was unplugged or turned off") \
  X(ERROR_INVALID_WINDOW_HANDLE, 1400, "the window does not exist") \
  X(RPC_S_SERVER_UNAVAILABLE, 1722, "the service manager cannot be reached: no device host is running") \
  X(RPC_S_CALL_FAILED, 1726, "the service manager did not answer the request") \
  X(ERROR_NOT_ENOUGH_QUOTA, 1816, "the window's message queue is full")
/* clang-format on */

/* C++ gets constants of the type that error codes have (uint32_t, as DWORD), C an enum. */
#if defined(__cplusplus)
#define TULMEX_ERRORS_ITEM(name, code, meaning) const uint32_t TULMEX_##name = code;
TULMEX_ERRORS(TULMEX_ERRORS_ITEM)
#else
#define TULMEX_ERRORS_ITEM(name, code, meaning) TULMEX_##name = code,
enum { TULMEX_ERRORS(TULMEX_ERRORS_ITEM) };
#endif
#undef TULMEX_ERRORS_ITEM

#endif /* TULMEX_TULMEX_ERRORS_H */
