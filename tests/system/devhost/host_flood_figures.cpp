// Figures of a device host flooded with connections (scripts/figures --only host-flood): the
// simulator serves a runtime folder of its own; a well-behaved client asks it again and again
// while a flood of bare clients connects, either greeting it (a connection flood, past the
// host's cap) or announcing the largest frame and sending 112 bytes of it (a frame-size flood).
// For each: the host's memory growth at its peak, its processor time while flooded, and the
// longest call of the well-behaved client. Rows are tab-separated: area, figure, value, bound,
// OK or FAIL.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/devsim_process.h"
#include "tests/support/host_flood.h"
#include "tests/support/temp_folder.h"

namespace {

struct Bounds {
  long rss_growth_kib;
  double cpu_ms;
  double longest_call_ms;
};
constexpr Bounds kBounds{long{32} * 1024, 500, 1000};
// The descriptors of a host flooded at its descriptor limit.
constexpr rlim_t kFewFiles = 64;
// How long the flood is held open once every client has sent its bytes.
constexpr int kHoldMs = 300;

bool Row(const std::string& figure, double value, double bound, const char* unit) {
  const bool ok = value >= 0 && value <= bound;
  std::printf("host-flood\t%s\t%.1f %s\t<= %.0f %s\t%s\n", figure.c_str(), value, unit, bound, unit,
              ok ? "OK" : "FAIL");
  return ok;
}

// One flood of `count` clients that each send `first`, on a host with at most `files`
// descriptors (0: as many as this process may have); false when a figure is out of bounds.
bool Flood(const std::string& name, size_t count, const std::vector<uint8_t>& first,
           rlim_t files = 0) {
  systest::TempFolder folder;
  systest::DevsimProcess host;
  const bool started = files == 0 ? host.Start(TULMEX_DEVSIM, folder.path(), {})
                                  : host.StartWithFiles(TULMEX_DEVSIM, folder.path(), {}, files);
  if (!started) {
    std::printf("host-flood\t%s: host started\tno\tyes\tFAIL\n", name.c_str());
    return false;
  }
  const std::string socket = folder.path() + "/devhost";
  systest::SteadyClient steady;
  if (!steady.Start(socket)) {
    std::printf("host-flood\t%s: client served\tno\tyes\tFAIL\n", name.c_str());
    return false;
  }
  const systest::ProcessUse idle = systest::UseOf(host.pid());
  auto clients = systest::Connect(socket, count, first);
  std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
  const systest::ProcessUse flooded = systest::UseOf(host.pid());
  const double longest = steady.Stop();
  clients.clear();
  const std::string of = name + " (" + std::to_string(count) + " clients): ";
  bool ok = Row(of + "host memory growth", static_cast<double>(flooded.peak_rss_kib - idle.rss_kib),
                static_cast<double>(kBounds.rss_growth_kib), "KiB");
  ok &= Row(of + "host CPU while flooded", flooded.cpu_ms - idle.cpu_ms, kBounds.cpu_ms, "ms");
  ok &= Row(of + "longest call of a served client", longest, kBounds.longest_call_ms, "ms");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      count = 300;
    } else if (std::strcmp(argv[i], "--figures") != 0) {
      std::fprintf(stderr, "usage: %s [--quick] [--figures]\n", argv[0]);
      return 2;
    }
  }
  bool ok = Flood("connection flood", count, systest::Hello().Finish());
  ok &= Flood("connection flood at " + std::to_string(kFewFiles) + " descriptors", count,
              systest::Hello().Finish(), kFewFiles);
  ok &= Flood("frame-size flood", count, systest::LargestFrameStart(112));
  return ok ? 0 : 1;
}
