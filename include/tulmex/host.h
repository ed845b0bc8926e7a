/*
 * tulmex/host.h: what a client on Linux needs beside the library that Windows gives it natively.
 * Library tulmex-host (libtulmex-host.so); it does not need libtulmex.so and is not part of it.
 *
 * Alert windows. registerAlet takes a window handle, and the library posts its messages
 * (WM_DEVICE_ALERT and its codes) to the registered window from whichever process runs the status
 * monitor. On Linux a window is a datagram socket under the runtime folder, one datagram a post;
 * a window made here has a handle that is valid in every process of the same runtime folder and
 * that carries a non-zero 32-bit number (it fits a 32-bit handle and prints the same with %x).
 * A post to a window that is gone fails silently.
 *
 * The debug channel. The library's debug texts (OutputDebugStringA) go, when TULMEX_DEBUG is not
 * set, to the listener of the runtime folder's debug socket if one listens, else nowhere. There is
 * one listener at a time.
 *
 * The runtime folder is the library's own: TULMEX_ROOT, else the system folder where it exists,
 * else $XDG_RUNTIME_DIR/tulmex, else /tmp/tulmex-<uid>, read once per process at first use (see
 * tulmex/tulmex.h). A window and a listener take datagrams only from processes the folder admits:
 * of the same user, or in the system folder of root and the system group's members.
 *
 * Functions that fail set errno. One window or listener is used by one thread at a time;
 * tulmex_window_post may be called from any thread. Usable from C and C++.
 */
#ifndef TULMEX_HOST_H
#define TULMEX_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "tulmex/tulmex.h"

#if defined(TULMEX_HOST_BUILDING)
#define TULMEX_HOST_API __attribute__((visibility("default")))
#else
#define TULMEX_HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One message posted to a window, as PostMessageA passed it. */
typedef struct TulmexMessage {
  uint32_t message; /* e.g. WM_DEVICE_ALERT */
  uint32_t wparam;
  int32_t lparam;
} TulmexMessage;

/* The runtime folder of this process. */
TULMEX_HOST_API const char* tulmex_runtime_folder(void);

/* ---- Alert windows ---- */

typedef struct TulmexHostWindow TulmexHostWindow;

/* Makes a window with a number no other window of the runtime folder has. Null on failure. */
TULMEX_HOST_API TulmexHostWindow* tulmex_window_create(void);
/* Makes the window with this number; null (errno EADDRINUSE) while another window has it, null
 * (EINVAL) for 0 and 0xFFFFFFFF. The number of a window whose process ended without destroying
 * it is free again. */
TULMEX_HOST_API TulmexHostWindow* tulmex_window_create_number(uint32_t number);
/* The handle to pass to registerAlet, unregisterAlet and tulmex_window_post. */
TULMEX_HOST_API TulmexWindow tulmex_window_handle(const TulmexHostWindow* window);
/* A descriptor that polls readable while a message waits, for clients that wait on several. */
TULMEX_HOST_API int tulmex_window_fd(const TulmexHostWindow* window);
/* Waits up to timeout_ms milliseconds (a negative time-out waits without limit) for the next
 * message. 1 with *message filled; 0 when the time ran out; -1 on error (EINTR when a signal
 * came first). */
TULMEX_HOST_API int tulmex_window_receive(TulmexHostWindow* window, int timeout_ms,
                                          TulmexMessage* message);
/* Removes the window's socket and frees the window. Messages posted to it from then on are
 * lost. Null is accepted. */
TULMEX_HOST_API void tulmex_window_destroy(TulmexHostWindow* window);
/* 1 while a window of this runtime folder has this handle, as IsWindow answers; 0 for a window
 * that was destroyed or whose process ended, and for a handle that no window can have. */
TULMEX_HOST_API int tulmex_window_exists(TulmexWindow window);
/* Posts a message to a window of this runtime folder without waiting, as PostMessageA does.
 * 1 when it was queued; 0 when the handle names no window, the window is gone or its queue is
 * full. */
TULMEX_HOST_API int tulmex_window_post(TulmexWindow window, uint32_t message, uint32_t wparam,
                                       int32_t lparam);

/* ---- The debug channel ---- */

typedef struct TulmexDebugListener TulmexDebugListener;

/* A buffer of this size holds every debug text the library writes. */
#define TULMEX_DEBUG_TEXT_MAX 1024

/* Starts listening on the runtime folder's debug socket. Null on failure: errno EADDRINUSE while
 * another listener listens (one whose process ended does not count). */
TULMEX_HOST_API TulmexDebugListener* tulmex_debug_open(void);
TULMEX_HOST_API int tulmex_debug_fd(const TulmexDebugListener* listener);
/* Waits up to timeout_ms milliseconds (negative: without limit) for the next text, copied into
 * text as a NUL-terminated string, cut to size - 1 bytes. 1 with a text; 0 when the time ran out;
 * -1 on error (EINTR when a signal came first). */
TULMEX_HOST_API int tulmex_debug_receive(TulmexDebugListener* listener, int timeout_ms, char* text,
                                         size_t size);
/* As tulmex_debug_receive; *pid also receives the id of the process that wrote the text (-1 when
 * the system did not say). */
TULMEX_HOST_API int tulmex_debug_receive_from(TulmexDebugListener* listener, int timeout_ms,
                                              char* text, size_t size, int32_t* pid);
/* Stops listening and removes the socket; texts written from then on go nowhere. Null is
 * accepted. */
TULMEX_HOST_API void tulmex_debug_close(TulmexDebugListener* listener);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TULMEX_HOST_H */
