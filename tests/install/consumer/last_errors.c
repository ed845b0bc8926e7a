/* A C client of the installed library that makes calls one after another and, after each, says
 * what the call returned and which last error it left, by code and name:
 *
 *   last_errors STEP...
 *
 * prints one line per step, "STEP = RESULT, last CODE NAME". The steps:
 *   check, check-any  DeviceCheck of the simulator's device on USB only, on either transport
 *   open              DeviceOpen of its USB pipes (all three)
 *   match:TEXT        the match text of the later checks and opens (the device's own at first)
 *   read, read0       DeviceRead of 4 bytes, of 0 bytes
 *   write             DeviceWrite of 4 bytes
 *   close             DeviceClose of every pipe
 *   timeout:MS        SetDeviceTimeout(MS)
 *   ioctl:CODE        GetDeviceIoControl(CODE) with no data
 *   acquire:OWNER, release:OWNER   PortAcquire, PortRelease
 *   start, stop       startThread, stopThread
 *   cancel:COMMAND    a read on a second thread that the first ends with DeviceClose once the
 *                     device holds it: once COMMAND, run with the shell, succeeds (asked every
 *                     10 ms, at most 500 times); the result and last error are the reading
 *                     thread's
 *   run:COMMAND       runs COMMAND with the shell; its exit status is the result
 *   name:CODE         the name and meaning the library gives CODE
 * Exit status: 0 when every step ran (whatever the calls returned), 2 for an unknown step. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tulmex/tulmex.h>

static const char* match_text = "MDL:TX-300";
#define VENDOR_ID 0x7A11
#define PRODUCT_ID 0x0300

static void Report(const char* step, long result, uint32_t code) {
  printf("%s = %ld, last %u %s\n", step, result, (unsigned)code, tulmex_error_name(code));
  fflush(stdout);
}

struct Reader {
  int32_t result;
  uint32_t last_error;
};

static void* ReadOnThread(void* arg) {
  struct Reader* reader = (struct Reader*)arg;
  char buffer[4];
  uint32_t count = 0;
  reader->result = DeviceRead(buffer, sizeof buffer, &count);
  reader->last_error = tulmex_last_error();
  return NULL;
}

/* Ends a read that the device holds by closing the read pipe under it, once `waiting` says the
 * read has reached the device, so that the close does not come before the read. */
static void Cancel(const char* waiting) {
  struct Reader reader = {-1, 0};
  pthread_t thread;
  SetDeviceTimeout(60000);
  if (pthread_create(&thread, NULL, ReadOnThread, &reader) != 0) {
    Report("cancel (no thread)", 0, 0);
    return;
  }
  const struct timespec pause = {0, 10 * 1000 * 1000};
  int seen = 0;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = system(waiting) == 0;
    if (!seen) nanosleep(&pause, NULL);
  }
  DeviceClose(PIPES_READ);
  pthread_join(thread, NULL);
  Report(seen ? "cancel" : "cancel (the read was not seen waiting)", reader.result,
         reader.last_error);
}

static long Number(const char* step, const char* prefix) {
  return strtol(step + strlen(prefix), NULL, 0);
}

static int Run(const char* step) {
  char buffer[4] = "ping";
  uint32_t count = 0;
  long result;
  if (strcmp(step, "check") == 0) {
    result = DeviceCheck(match_text, VENDOR_ID, PRODUCT_ID, 1);
  } else if (strcmp(step, "check-any") == 0) {
    result = DeviceCheck(match_text, VENDOR_ID, PRODUCT_ID, 0);
  } else if (strcmp(step, "open") == 0) {
    result = DeviceOpen(KIND_USB_PIPES, PIPES_ALL, VENDOR_ID, PRODUCT_ID, match_text);
  } else if (strcmp(step, "read") == 0) {
    result = DeviceRead(buffer, sizeof buffer, &count);
  } else if (strcmp(step, "read0") == 0) {
    result = DeviceRead(buffer, 0, &count);
  } else if (strcmp(step, "write") == 0) {
    result = DeviceWrite(buffer, sizeof buffer, &count);
  } else if (strcmp(step, "close") == 0) {
    result = DeviceClose(PIPES_ALL);
  } else if (strncmp(step, "timeout:", 8) == 0) {
    result = SetDeviceTimeout((uint32_t)Number(step, "timeout:"));
  } else if (strncmp(step, "ioctl:", 6) == 0) {
    result = GetDeviceIoControl((uint32_t)Number(step, "ioctl:"), NULL, 0, NULL, 0, &count);
  } else if (strncmp(step, "acquire:", 8) == 0) {
    result = PortAcquire((uint32_t)Number(step, "acquire:"));
  } else if (strncmp(step, "release:", 8) == 0) {
    result = PortRelease((uint32_t)Number(step, "release:"));
  } else if (strcmp(step, "start") == 0) {
    result = startThread();
  } else if (strcmp(step, "stop") == 0) {
    result = stopThread();
  } else if (strncmp(step, "cancel:", 7) == 0) {
    Cancel(step + 7);
    return 1;
  } else if (strncmp(step, "match:", 6) == 0) {
    match_text = step + 6; /* argv outlives every step */
    return 1;
  } else if (strncmp(step, "run:", 4) == 0) {
    result = system(step + 4);
  } else if (strncmp(step, "name:", 5) == 0) {
    const uint32_t code = (uint32_t)Number(step, "name:");
    printf("%s = %s: %s\n", step, tulmex_error_name(code), tulmex_error_meaning(code));
    return 1;
  } else {
    return 0;
  }
  Report(step, result, tulmex_last_error());
  return 1;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!Run(argv[i])) {
      fprintf(stderr, "last_errors: unknown step \"%s\"\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
