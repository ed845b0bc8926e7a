// hwtest-client: a client of the emulated devices made of real libusb-1.0 and libieee1284 code,
// run under tulmex-testbed. "usb" and "parport" go through what a driver host does with each
// device and print what they found; "bench" measures the emulation.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "bench.h"
#include "testbed/parport_probe.h"
#include "testbed/usb_probe.h"

#ifndef TULMEX_TESTBED_VERSION
#define TULMEX_TESTBED_VERSION "0"
#endif

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int Fail(const std::string& text) {
  std::fprintf(stderr, "hwtest-client: %s\n", text.c_str());
  return kFailed;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (const unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

int Usb(uint16_t vendor, uint16_t product) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return Fail("libusb_init failed");
  int result = kFailed;
  libusb_device* device = hwtest::FindDevice(ctx, vendor, product);
  libusb_device_handle* handle = nullptr;
  hwtest::PrinterInterface printer;
  hwtest::ImageInterface image;
  std::string error, id, back, status;
  int index = 0, code = 0;
  if (device == nullptr) {
    result = Fail("no USB device " + std::to_string(vendor) + ":" + std::to_string(product));
  } else if (!hwtest::FindInterfaces(device, &printer, &image, &error)) {
    result = Fail(error);
  } else if ((code = hwtest::OpenAndClaim(device, printer.number, &handle)) != 0) {
    result = Fail(std::string("cannot claim the printer interface: ") + libusb_error_name(code));
  } else if (!hwtest::ReadDeviceId(handle, printer, &id, &index, &error)) {
    result = Fail(error);
  } else if (!hwtest::BulkRoundTrip(handle, printer.out, printer.in, "hello, device", &back, &code,
                                    &error)) {
    result = Fail(error);
  } else if (!hwtest::StatusExchange(handle, printer, &status, &code, &error)) {
    result = Fail(error);
  } else {
    std::printf("device %04x:%04x bus %d address %d\n", vendor, product,
                libusb_get_bus_number(device), libusb_get_device_address(device));
    std::printf("printer interface %d out %02x in %02x\n", printer.number, printer.out, printer.in);
    std::printf("image interface %d out %02x in %02x event %02x\n", image.number, image.out,
                image.in, image.event);
    std::printf("device-id %s\n", id.c_str());
    std::printf("echo %s\n", back.c_str());
    std::printf("status %s\n", Hex(status).c_str());
    result = 0;
  }
  if (handle != nullptr) {
    libusb_release_interface(handle, printer.number);
    libusb_close(handle);
  }
  if (device != nullptr) libusb_unref_device(device);
  libusb_exit(ctx);
  return result;
}

int Parport(const std::string& name) {
  std::string id, error;
  int code = 0;
  if (!hwtest::ReadParportDeviceId(name, &id, &code, &error)) return Fail(error);
  std::printf("device-id %s\n", id.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "A client of tulmex-testbed's emulated devices, made of real libusb-1.0 and "
      "libieee1284 code. Run it under the testbed: tulmex-testbed -- hwtest-client usb",
      "hwtest-client"};
  app.set_version_flag("--version", "hwtest-client " TULMEX_TESTBED_VERSION);
  app.footer(
      "Exit status: 0 when every step worked, 1 when one failed (the message says which), "
      "2 for a usage error. bench --figures: 0 when every figure is within its bound, 1 "
      "when one is not.");
  app.require_subcommand(1);
  std::string vid = "7a11", pid = "0300", port = "parport0";
  CLI::App* usb = app.add_subcommand(
      "usb",
      "Find the USB device, read its descriptors, claim the printer interface, read the "
      "device ID, write and read back, and exchange status");
  usb->add_option("--vid", vid, "The vendor id, hex (default 7a11)");
  usb->add_option("--pid", pid, "The product id, hex (default 0300)");
  CLI::App* parport = app.add_subcommand(
      "parport", "Find the parallel port and read the device ID afresh with libieee1284");
  parport->add_option("--port", port, "The port's name (default parport0)");
  hwtest::BenchOptions bench_options;
  bool figures = false;
  CLI::App* bench = app.add_subcommand(
      "bench",
      "Measure the emulation: bulk throughput, and the CPU it uses idle, with a status "
      "poll every second, and while a transfer is pending");
  bench->add_flag("--figures", figures, "Print the figures as AREA, FIGURE, VALUE, BOUND, OK|FAIL");
  bench->add_option("--size", bench_options.size, "Bytes per bulk write and read (default 1 MiB)")
      ->check(CLI::Range(1, 16 << 20));
  bench->add_option("--rounds", bench_options.rounds, "Write and read rounds (default 20)")
      ->check(CLI::Range(1, 100000));
  bench
      ->add_option("--window-ms", bench_options.window_ms,
                   "How long each CPU figure is measured (default 2000)")
      ->check(CLI::Range(100, 600000));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "hwtest-client: %s (see --help)\n", e.what());
    return kUsage;
  }
  uint16_t vendor = 0, product = 0;
  for (const auto& [text, value] : {std::pair{&vid, &vendor}, std::pair{&pid, &product}}) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text->c_str(), &end, 16);
    if (text->empty() || *end != '\0' || v > 0xFFFF) {
      std::fprintf(stderr, "hwtest-client: an id needs 1 to 4 hex digits: %s\n", text->c_str());
      return kUsage;
    }
    *value = static_cast<uint16_t>(v);
  }
  if (usb->parsed()) return Usb(vendor, product);
  if (parport->parsed()) return Parport(port);
  bench_options.vendor = vendor;
  bench_options.product = product;
  return hwtest::RunBench(bench_options, figures);
}
