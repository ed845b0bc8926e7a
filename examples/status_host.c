/* A status host: finds the device, registers an alert window, starts the status monitor and prints
 * each alert it posts, then stops the monitor and gives the window up.
 *
 *   status_host [SECONDS [COUNT]]   prints alerts for SECONDS (default 5), or until COUNT came
 *
 * Exit status: 0 when at least one alert came, 1 otherwise. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime */

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <tulmex/host.h>
#include <tulmex/tulmex.h>

#include "device.h"

static const char* AlertName(uint32_t code) {
  switch (code) {
    case ALERT_DEVICE_PRESENT:
      return "ALERT_DEVICE_PRESENT";
    case ALERT_DEVICE_ABSENT:
      return "ALERT_DEVICE_ABSENT";
    case ALERT_REPLY_1:
      return "ALERT_REPLY_1";
    case ALERT_REPLY_2:
      return "ALERT_REPLY_2";
    case ALERT_REPLY_3:
      return "ALERT_REPLY_3";
    default:
      return "unknown";
  }
}

static long NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? strtol(argv[1], NULL, 10) : 5;
  const long wanted = argc > 2 ? strtol(argv[2], NULL, 10) : 0;
  if (seconds <= 0 || wanted < 0) {
    fprintf(stderr, "usage: status_host [SECONDS [COUNT]]\n");
    return 2;
  }

  const int32_t found =
      DeviceCheck(EXAMPLE_MATCH_TEXT, EXAMPLE_VENDOR_ID, EXAMPLE_PRODUCT_ID, /*usb_only=*/0);
  printf("DeviceCheck: %s\n", found ? "the device is there" : "no device");

  TulmexHostWindow* window = tulmex_window_create();
  if (window == NULL) {
    perror("tulmex_window_create");
    return 1;
  }
  const uint8_t previous = registerAlet(tulmex_window_handle(window));
  printf("registerAlet: the owner was %u\n", previous);
  startThread();
  fflush(stdout);

  long alerts = 0;
  const long end = NowMs() + seconds * 1000;
  for (long left = end - NowMs(); left > 0 && (wanted == 0 || alerts < wanted);
       left = end - NowMs()) {
    TulmexMessage m;
    const int got = tulmex_window_receive(window, (int)left, &m);
    if (got != 1) break; /* time is up, or an error */
    if (m.message != WM_DEVICE_ALERT) continue;
    ++alerts;
    printf("alert %s (0x%04x), lParam 0x%x\n", AlertName(m.wparam), m.wparam, (unsigned)m.lparam);
    fflush(stdout);
  }

  stopThread();
  unregisterAlet(tulmex_window_handle(window));
  tulmex_window_destroy(window);
  printf("%ld alerts\n", alerts);
  return alerts > 0 ? 0 : 1;
}
