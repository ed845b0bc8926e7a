// DeviceWrite and DeviceRead of 1 MiB over the USB pipe connection of libtulmex.so, against the
// same bytes moved straight over a Unix socket.
//
// The library's path: libtulmex.so, loaded once TULMEX_ROOT names this run's runtime folder,
// opens the device with DeviceOpen(KIND_USB_PIPES, PIPES_WRITE_READ, ...): the resolver module
// libmorlept.so (found on TULMEX_MODULE_PATH) asks the device host for the driver path, and the
// pipes are opened on the host. The host runs in this process and serves a machine with a USB
// device behind that path. Each 4096-byte piece is one overlapped transfer of the library: an
// event, ReadFile or WriteFile through the POSIX layer, one request and one answer on the host's
// socket, the event closed again.
//
// The raw path: the same pieces as the same frames (the host's wire format), one request and one
// answer each, over a Unix stream socket to a server thread that answers each piece as the host
// does, without the library, the POSIX layer, the machine or a device model.
//
// The device at the pipes takes the bytes written into a piece-sized sink and answers reads from
// a source, with one copy each, as the raw server does: both paths do the same device work, so
// the ratio shows what the library, the POSIX layer and the host add. With --sim_device the pipes
// are the simulator's (sim/usb_device.h), which keep every byte written and move the bytes they
// answer one at a time.
//
// The ratios of the library's throughput to the raw path's are printed at the end, for the
// writes, the reads and a write followed by a read (DeviceWriteRead against RawWriteRead): the
// ratio of the medians over the repetitions, which run interleaved so that a drift of the
// machine's speed falls on both paths alike, and the smallest, median and largest ratio of one
// round of the repetitions.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/frame_stream.h"
#include "bench/library_exports.h"
#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "devhost/wire.h"
#include "sim/usb_device.h"
#include "tulmex/tulmex.h"

namespace {

namespace wire = tmx::wire;

constexpr uint32_t kTransfer = 1u << 20;  // one DeviceWrite or DeviceRead
constexpr uint32_t kPiece = 4096;         // the library's piece
constexpr uint16_t kVendorId = 0x7A11, kProductId = 0x0300;
constexpr const char* kMatch = "MDL:BENCH";
constexpr const char* kDriverPath = "\\\\.\\TMXBENCH";

using bench::Put32;

// The raw path's server: one connection; each kWrite is taken into a sink, each kRead answered
// from a source, with the host's answer frames. Ends with its connection.
class RawServer {
 public:
  explicit RawServer(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0) {
      std::perror("raw server");
      std::exit(1);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }

 private:
  void Serve() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    wire::FrameReader input(fd);
    std::vector<uint8_t> sink(kPiece), source(kTransfer, 0x5A), out;
    wire::FrameView frame;
    while (input.Next(&frame) == wire::Io::kDone) {
      const wire::Header h = frame.header();
      const uint8_t* body = frame.at + wire::kHeaderRest;
      const size_t at = out.size();
      uint32_t moved = 0;
      if (h.type == wire::kWrite) {
        moved = wire::Get32(body + 4);
        std::memcpy(sink.data(), body + 8, std::min<size_t>(moved, sink.size()));
        out.resize(at + wire::kHeader + 12);
        Put32(&out[at + wire::kHeader + 8], moved);
      } else {
        moved = wire::Get32(body + 4);
        out.resize(at + wire::kHeader + 12 + moved);
        Put32(&out[at + wire::kHeader + 8], moved);
        std::memcpy(&out[at + wire::kHeader + 12], source.data(), moved);
      }
      Put32(&out[at], static_cast<uint32_t>(out.size() - at - wire::kSizeField));
      Put32(&out[at + 4], h.id);
      out[at + 8] = static_cast<uint8_t>(h.type);
      out[at + 9] = static_cast<uint8_t>((h.type | wire::kAnswer) >> 8);
      out[at + 10] = out[at + 11] = 0;
      Put32(&out[at + wire::kHeader], 1);
      Put32(&out[at + wire::kHeader + 4], 0);
      if (!input.Buffered()) {
        if (!wire::SendAll(fd, out)) break;
        out.clear();
      }
    }
    close(fd);
  }

  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

// The raw path's client: each piece one request frame and one answer.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("raw client");
      std::exit(1);
    }
    input_ = std::make_unique<wire::FrameReader>(fd_);
  }
  ~RawClient() { close(fd_); }

  bool Write(const uint8_t* data, uint32_t size) {
    for (uint32_t done = 0; done < size;) {
      const uint32_t piece = std::min(kPiece, size - done);
      request_.Reset(++id_, wire::kWrite);
      request_.U32(1).Bytes(data + done, piece);
      const uint8_t* answer = nullptr;
      if (!Exchange(&answer) || wire::Get32(answer + wire::kHeaderRest + 8) != piece) return false;
      done += piece;
    }
    return true;
  }

  bool Read(uint8_t* data, uint32_t size) {
    for (uint32_t done = 0; done < size;) {
      const uint32_t piece = std::min(kPiece, size - done);
      request_.Reset(++id_, wire::kRead);
      request_.U32(1).U32(piece);
      const uint8_t* answer = nullptr;
      if (!Exchange(&answer)) return false;
      const uint32_t got = wire::Get32(answer + wire::kHeaderRest + 8);
      if (got != piece) return false;
      std::memcpy(data + done, answer + wire::kHeaderRest + 12, got);
      done += piece;
    }
    return true;
  }

 private:
  bool Exchange(const uint8_t** answer) {
    wire::FrameView frame;
    if (!wire::SendFrame(fd_, request_) || input_->Next(&frame) != wire::Io::kDone) return false;
    *answer = frame.at;
    return frame.header().id == id_ && wire::Get32(frame.at + wire::kHeaderRest) == 1;
  }

  int fd_ = -1;
  std::unique_ptr<wire::FrameReader> input_;
  wire::Writer request_{0, 0};
  uint32_t id_ = 0;
};

// A pipe of the bench's device: writes go into a piece-sized sink, reads are answered from a
// source, one copy each.
class BenchPipe : public tmx::devhost::DeviceModel {
 public:
  tmx::devhost::Result Read(uint8_t* out, tmx::devhost::DWORD size,
                            tmx::devhost::DWORD* transferred) override {
    const tmx::devhost::DWORD n = std::min<tmx::devhost::DWORD>(size, kTransfer);
    std::memcpy(out, source_.data(), n);
    *transferred = n;
    return tmx::devhost::Result::Done();
  }
  tmx::devhost::Result Write(const uint8_t* in, tmx::devhost::DWORD size,
                             tmx::devhost::DWORD* transferred) override {
    std::memcpy(sink_.data(), in, std::min<size_t>(size, sink_.size()));
    *transferred = size;
    return tmx::devhost::Result::Done();
  }

 private:
  std::vector<uint8_t> source_ = std::vector<uint8_t>(kTransfer, 0x5A);
  std::vector<uint8_t> sink_ = std::vector<uint8_t>(kPiece);
};

struct Setup {
  bool sim_device = false;  // the simulator's pipes instead of the bench's
  std::string root;
  tmx::devhost::Machine machine;
  std::shared_ptr<tmx::sim::UsbPrinter> printer = std::make_shared<tmx::sim::UsbPrinter>();
  std::unique_ptr<tmx::devhost::DeviceHost> host;
  bench::LibraryExports library;  // from libtulmex.so loaded at run time
  std::unique_ptr<RawServer> raw_server;
  std::unique_ptr<RawClient> raw_client;
  std::vector<uint8_t> out = std::vector<uint8_t>(kTransfer), in = std::vector<uint8_t>(kTransfer);
};
Setup* g_setup = nullptr;

void DeviceWrite(benchmark::State& state) {
  Setup& r = *g_setup;
  while (state.KeepRunning()) {
    uint32_t written = 0;
    if (r.library.write(r.out.data(), kTransfer, &written) != 1 || written != kTransfer) {
      state.SkipWithError("DeviceWrite failed");
      break;
    }
    if (r.sim_device) {
      // What the device took is let go: the simulator's pipe keeps every byte written to it.
      r.printer->received.clear();
      r.printer->write_sizes.clear();
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kTransfer});
}

void DeviceRead(benchmark::State& state) {
  Setup& r = *g_setup;
  while (state.KeepRunning()) {
    if (r.sim_device) {
      state.PauseTiming();
      r.printer->reply.assign(kTransfer, 0x5A);  // what the simulator's pipe will answer
      r.printer->read_sizes.clear();
      state.ResumeTiming();
    }
    uint32_t read = 0;
    if (r.library.read(r.in.data(), kTransfer, &read) != 1 || read != kTransfer) {
      state.SkipWithError("DeviceRead failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kTransfer});
}

// A 1 MiB DeviceWrite then a 1 MiB DeviceRead: the round trip the ratio is bound on.
void DeviceWriteRead(benchmark::State& state) {
  Setup& r = *g_setup;
  while (state.KeepRunning()) {
    uint32_t written = 0, read = 0;
    if (r.library.write(r.out.data(), kTransfer, &written) != 1 || written != kTransfer ||
        r.library.read(r.in.data(), kTransfer, &read) != 1 || read != kTransfer) {
      state.SkipWithError("DeviceWrite or DeviceRead failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * int64_t{kTransfer});
}

void RawWriteRead(benchmark::State& state) {
  Setup& r = *g_setup;
  while (state.KeepRunning()) {
    if (!r.raw_client->Write(r.out.data(), kTransfer) ||
        !r.raw_client->Read(r.in.data(), kTransfer)) {
      state.SkipWithError("raw write or read failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * int64_t{kTransfer});
}

void RawWrite(benchmark::State& state) {
  Setup& r = *g_setup;
  while (state.KeepRunning()) {
    if (!r.raw_client->Write(r.out.data(), kTransfer)) {
      state.SkipWithError("raw write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kTransfer});
}

void RawRead(benchmark::State& state) {
  Setup& r = *g_setup;
  while (state.KeepRunning()) {
    if (!r.raw_client->Read(r.in.data(), kTransfer)) {
      state.SkipWithError("raw read failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kTransfer});
}

// The console's report, and the median throughput of each benchmark for the ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end() || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      // The median when there are repetitions, else the one run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = rate->second.value;
      } else if (run.run_type == Run::RT_Iteration) {
        if (medians_.count(name) == 0) single_[name] = rate->second.value;
        rounds_[name][run.repetition_index] = rate->second.value;
      }
    }
  }
  double Rate(const std::string& name) const {
    auto m = medians_.find(name);
    if (m != medians_.end()) return m->second;
    auto s = single_.find(name);
    return s != single_.end() ? s->second : 0;
  }
  // The ratios of `measured`'s throughput to `baseline`'s in each round both ran, sorted.
  std::vector<double> Ratios(const std::string& measured, const std::string& baseline) const {
    std::vector<double> ratios;
    auto m = rounds_.find(measured), b = rounds_.find(baseline);
    if (m == rounds_.end() || b == rounds_.end()) return ratios;
    for (const auto& [round, rate] : m->second) {
      auto other = b->second.find(round);
      if (other != b->second.end() && other->second > 0) ratios.push_back(rate / other->second);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios;
  }

 private:
  using Run = benchmark::BenchmarkReporter::Run;
  std::map<std::string, double> medians_, single_;
  std::map<std::string, std::map<int64_t, double>> rounds_;  // by repetition index
};

bool Prepare(Setup& r) {
  char pattern[] = "/tmp/tulmex-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  r.root = pattern;
  setenv("TULMEX_ROOT", r.root.c_str(), 1);
  setenv("TULMEX_MODULE_PATH", TULMEX_RESOLVER_DIR, 1);
  unsetenv("TULMEX_DEBUG");  // the debug texts go to the debug socket, where no one listens

  r.machine.AddDevice(kDriverPath, std::make_shared<tmx::sim::UsbControlPipe>(r.printer));
  if (r.sim_device) {
    r.machine.AddDevice(std::string(kDriverPath) + "\\PIPE00",
                        std::make_shared<tmx::sim::UsbDataPipe>(r.printer, false, true));
    r.machine.AddDevice(std::string(kDriverPath) + "\\PIPE01",
                        std::make_shared<tmx::sim::UsbDataPipe>(r.printer, true, false));
  } else {
    r.machine.AddDevice(std::string(kDriverPath) + "\\PIPE00", std::make_shared<BenchPipe>());
    r.machine.AddDevice(std::string(kDriverPath) + "\\PIPE01", std::make_shared<BenchPipe>());
  }
  r.machine.AddUsbDriverDevice(kVendorId, kProductId, kMatch, kDriverPath);
  r.host = std::make_unique<tmx::devhost::DeviceHost>(r.machine, r.root);
  std::string error;
  if (!r.host->Start(&error)) {
    std::fprintf(stderr, "device host: %s\n", error.c_str());
    return false;
  }

  if (!bench::LoadLibraryExports(TULMEX_LIBRARY, &r.library, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  if (r.library.open(KIND_USB_PIPES, PIPES_WRITE_READ, kVendorId, kProductId, kMatch) != 1) {
    std::fprintf(stderr, "DeviceOpen found no device behind the resolver\n");
    return false;
  }
  for (size_t i = 0; i < r.out.size(); ++i) r.out[i] = static_cast<uint8_t>(i * 7);

  const std::string raw = r.root + "/raw";
  r.raw_server = std::make_unique<RawServer>(raw);
  r.raw_client = std::make_unique<RawClient>(raw);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise the repetitions are many and short, and run interleaved.
  std::vector<char*> args;
  std::string defaults[] = {"--benchmark_enable_random_interleaving=true",
                            "--benchmark_repetitions=20", "--benchmark_min_time=0.1"};
  bool given[3] = {false, false, false};
  bool sim_device = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sim_device") == 0) {
      sim_device = true;
      continue;
    }
    for (int d = 0; d < 3; ++d) {
      const size_t name = defaults[d].find('=');
      given[d] = given[d] || std::strncmp(argv[i], defaults[d].c_str(), name) == 0;
    }
    args.push_back(argv[i]);
  }
  for (int d = 0; d < 3; ++d)
    if (!given[d]) args.push_back(&defaults[d][0]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  auto* run = new Setup;  // left to the end of the process: the library keeps using the host
  run->sim_device = sim_device;
  g_setup = run;
  if (!Prepare(*run)) return 1;
  benchmark::RegisterBenchmark("DeviceWrite", DeviceWrite)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RawWrite", RawWrite)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("DeviceRead", DeviceRead)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RawRead", RawRead)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("DeviceWriteRead", DeviceWriteRead)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RawWriteRead", RawWriteRead)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* what : {"Write", "Read", "WriteRead"}) {
    const std::string device_name = std::string("Device") + what,
                      raw_name = std::string("Raw") + what;
    const double device = reporter.Rate(device_name);
    const double raw = reporter.Rate(raw_name);
    if (device <= 0 || raw <= 0) continue;
    std::printf("%s / %s: %.1f MiB/s / %.1f MiB/s = %.3f", device_name.c_str(), raw_name.c_str(),
                device / (1 << 20), raw / (1 << 20), device / raw);
    const std::vector<double> rounds = reporter.Ratios(device_name, raw_name);
    if (rounds.size() >= 2) {
      const size_t n = rounds.size();
      const double median = n % 2 == 1 ? rounds[n / 2] : (rounds[n / 2 - 1] + rounds[n / 2]) / 2;
      std::printf(" (%zu rounds: %.3f / %.3f / %.3f)", n, rounds.front(), median, rounds.back());
    }
    std::printf("\n");
  }
  run->library.close(PIPES_WRITE_READ);
  run->raw_client.reset();
  run->raw_server.reset();
  std::error_code ignored;
  std::filesystem::remove_all(run->root, ignored);
  return 0;
}
