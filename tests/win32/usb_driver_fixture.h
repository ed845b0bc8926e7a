// A test of the USB driver's device (driver/usb_driver.c): the driver runs and its device is
// reset, with no transfer of an earlier test left pending; it is reset again once the test is
// over, as the driver keeps its state for the life of the prefix.
#ifndef TULMEX_TESTS_WIN32_USB_DRIVER_FIXTURE_H
#define TULMEX_TESTS_WIN32_USB_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include "usb_driver_client.h"

namespace wintest {

class UsbDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartUsbDriver()) << BuiltUsbDriver();
    ASSERT_TRUE(ResetUsbDevice());
    UsbTestRecord record;
    ASSERT_TRUE(ReadUsbRecord(&record));
    ASSERT_EQ(record.pending, 0u) << "a transfer of an earlier test is still pending";
  }
  void TearDown() override { ResetUsbDevice(); }

  // What the device has been sent since the reset.
  UsbTestRecord Record() {
    UsbTestRecord record;
    EXPECT_TRUE(ReadUsbRecord(&record));
    return record;
  }
};

}  // namespace wintest

#endif  // TULMEX_TESTS_WIN32_USB_DRIVER_FIXTURE_H
