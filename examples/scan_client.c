/* A scan client: the road of one scan job. It takes the port as the scan client, so the status
 * monitor leaves the device alone, opens the device, sends a command, reads the reply, closes the
 * device and gives the port back.
 *
 *   scan_client [COMMAND]   sends COMMAND (default "SCAN") and reads as many bytes back
 *
 * Exit status: 0 when every step worked, 1 otherwise (the failed step is named). */
#include <stdio.h>
#include <string.h>

#include <tulmex/tulmex.h>

#include "device.h"

static int Fail(const char* step) {
  fprintf(stderr, "scan_client: %s failed\n", step);
  return 1;
}

int main(int argc, char** argv) {
  const char* command = argc > 1 ? argv[1] : "SCAN";
  const uint32_t size = (uint32_t)strlen(command);
  char reply[256];
  if (size == 0 || size > sizeof reply) {
    fprintf(stderr, "usage: scan_client [COMMAND], 1 to %u bytes\n", (unsigned)sizeof reply);
    return 2;
  }

  if (PortAcquire(OWNER_SCAN_ALIAS) != 1)
    return Fail("PortAcquire (another client holds the port)");
  printf("PortAcquire(2): granted\n");

  int failed = 0;
  if (DeviceCheck(EXAMPLE_MATCH_TEXT, EXAMPLE_VENDOR_ID, EXAMPLE_PRODUCT_ID, 0) != 1) {
    failed = Fail("DeviceCheck");
  } else {
    const int32_t opened = DeviceOpen(KIND_USB_OR_PARALLEL, PIPES_ALL, EXAMPLE_VENDOR_ID,
                                      EXAMPLE_PRODUCT_ID, EXAMPLE_MATCH_TEXT);
    if (opened == 0) {
      failed = Fail("DeviceOpen");
    } else {
      /* Not GetInterface here: it would free the port this client holds. */
      printf("DeviceOpen: %d\n", opened);
      uint32_t written = 0, read = 0;
      const int32_t w = DeviceWrite(command, size, &written);
      printf("DeviceWrite: %d, %u bytes\n", w, written);
      if (w != 1) failed = Fail("DeviceWrite");
      const int32_t r = failed ? 0 : DeviceRead(reply, size, &read);
      if (!failed) {
        printf("DeviceRead: %d, %u bytes: %.*s\n", r, read, (int)read, reply);
        if (r != 1) failed = Fail("DeviceRead");
      }
      DeviceClose(PIPES_ALL);
    }
  }

  if (PortRelease(OWNER_SCAN_ALIAS) != 1) failed = Fail("PortRelease");
  if (!failed) printf("PortRelease(2): released\n");
  return failed;
}
