// The device host on its own: requests as a client process sends them, from bare sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devhost/contention_driver.h"
#include "devhost/device_host.h"
#include "devhost/machine.h"
#include "devhost/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/devhost_raw.h"
#include "tests/support/temp_folder.h"

namespace {

namespace wire = tmx::wire;
using systest::Frame;
using systest::RawClient;

constexpr uint32_t kReadWrite = 0xC0000000;
constexpr const char* kEcho = "\\\\.\\ECHO";

// A device that gives back what was written to it, shared by any number of handles.
class EchoDevice : public tmx::devhost::DeviceModel {
 public:
  tmx::devhost::Result Read(uint8_t* out, tmx::devhost::DWORD size,
                            tmx::devhost::DWORD* transferred) override {
    *transferred = static_cast<tmx::devhost::DWORD>(std::min<size_t>(size, data_.size()));
    std::copy(data_.begin(), data_.begin() + *transferred, out);
    data_.erase(0, *transferred);
    return tmx::devhost::Result::Done();
  }
  tmx::devhost::Result Write(const uint8_t* in, tmx::devhost::DWORD size,
                             tmx::devhost::DWORD* transferred) override {
    data_.append(reinterpret_cast<const char*>(in), size);
    *transferred = size;
    return tmx::devhost::Result::Done();
  }

 private:
  std::string data_;
};

struct Status {
  uint32_t ok, error;
};
Status StatusOf(wire::Reader& r) {
  const uint32_t ok = r.U32();
  return {ok, r.U32()};
}

// A Unix socket bound to `path`, listening when asked.
int BoundSocket(int type, const std::string& path, bool listening) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      (!listening || listen(fd, 8) == 0))
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

class DeviceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.AddDevice(tmx::devhost::kContentionDevice, driver_);
    machine_.AddDevice(kEcho, std::make_shared<EchoDevice>());
    std::string error;
    ASSERT_TRUE(host_.Start(&error)) << error;
  }

  // Opens a device on a connection: its handle, or 0 with *error.
  static uint32_t Open(RawClient& c, const char* path, uint32_t share, uint32_t* error = nullptr) {
    wire::Writer w(7, wire::kOpen);
    w.Text(path).U32(kReadWrite).U32(share).U32(2).U32(0x80);
    Frame f;
    if (!c.Call(w, &f)) return 0;
    wire::Reader r = f.Fields();
    const Status s = StatusOf(r);
    const uint32_t handle = r.U32();
    if (error != nullptr) *error = s.error;
    return s.ok == 1 ? handle : 0;
  }

  // A control request: status, and the reply bytes.
  static Status Control(RawClient& c, uint32_t handle, const std::string& in, std::string* out) {
    wire::Writer w(8, wire::kControl);
    w.U32(handle).U32(tmx::devhost::kIoctlPortOwner).Bytes(in.c_str(), in.size() + 1).U32(10);
    Frame f;
    if (!c.Call(w, &f)) return {0, 0xDEAD};
    wire::Reader r = f.Fields();
    const Status s = StatusOf(r);
    const uint32_t returned = r.U32();
    *out = r.Text();
    EXPECT_EQ(returned, out->size());
    if (s.ok == 1) {
      EXPECT_TRUE(r.Done());
    }
    return s;
  }

  // Waits, bounded, until the machine has `handles` device handles open.
  bool WaitForHandles(size_t handles) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (machine_.OpenHandles() != handles || machine_.Services().OpenHandles() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  systest::TempFolder root_;
  tmx::devhost::Machine machine_;
  std::shared_ptr<tmx::devhost::ContentionDriver> driver_ =
      std::make_shared<tmx::devhost::ContentionDriver>();
  tmx::devhost::DeviceHost host_{machine_, root_.path()};
};

TEST_F(DeviceHostTest, HandlesBelongToTheirConnection) {
  RawClient a(host_.SocketPath()), b(host_.SocketPath());
  ASSERT_TRUE(a.connected() && b.connected());
  const uint32_t handle = Open(a, tmx::devhost::kContentionDevice, 0);
  ASSERT_NE(handle, 0u);
  uint32_t error = 0;
  EXPECT_EQ(Open(b, tmx::devhost::kContentionDevice, 3, &error), 0u) << "exclusive open elsewhere";
  EXPECT_EQ(error, 32u);
  EXPECT_EQ(Open(b, "\\\\.\\NOSUCH", 3, &error), 0u);
  EXPECT_EQ(error, 2u);

  std::string reply;
  EXPECT_EQ(Control(b, handle, "SCAN", &reply).error, 6u) << "a handle of another connection";
  EXPECT_EQ(Control(a, handle, "SCAN", &reply).ok, 1u);
  EXPECT_EQ(Control(a, handle, "AA", &reply).ok, 1u);
  EXPECT_EQ(reply, std::string("SCAN\0", 5));
  EXPECT_EQ(driver_->Owner(), "SCAN");

  wire::Writer close(9, wire::kClose);
  close.U32(handle);
  Frame f;
  ASSERT_TRUE(a.Call(close, &f));
  EXPECT_EQ(f.header.id, 9u);
  EXPECT_EQ(f.header.type, wire::kClose | wire::kAnswer);
  EXPECT_NE(Open(b, tmx::devhost::kContentionDevice, 0), 0u) << "free again once closed";
}

TEST_F(DeviceHostTest, EndOfConnectionClosesWhatItOpened) {
  RawClient a(host_.SocketPath());
  ASSERT_NE(Open(a, tmx::devhost::kContentionDevice, 0), 0u);
  ASSERT_NE(Open(a, kEcho, 3), 0u);
  wire::Writer manager(1, wire::kOpenManager);
  manager.Text(nullptr).Text(nullptr).U32(0xF003F);
  Frame f;
  ASSERT_TRUE(a.Call(manager, &f));
  EXPECT_EQ(machine_.Services().OpenHandles(), 1u);
  EXPECT_EQ(host_.Connections(), 1u);

  a.Close();  // as when the process is killed
  ASSERT_TRUE(WaitForHandles(0));
  RawClient b(host_.SocketPath());
  EXPECT_NE(Open(b, tmx::devhost::kContentionDevice, 0), 0u);
}

TEST_F(DeviceHostTest, ReadsAndWrites) {
  RawClient c(host_.SocketPath());
  const uint32_t handle = Open(c, kEcho, 3);
  ASSERT_NE(handle, 0u);
  wire::Writer write(1, wire::kWrite);
  write.U32(handle).Bytes("hello", 5);
  Frame f;
  ASSERT_TRUE(c.Call(write, &f));
  wire::Reader w = f.Fields();
  EXPECT_EQ(StatusOf(w).ok, 1u);
  EXPECT_EQ(w.U32(), 5u);

  wire::Writer read(2, wire::kRead);
  read.U32(handle).U32(16);
  ASSERT_TRUE(c.Call(read, &f));
  wire::Reader r = f.Fields();
  EXPECT_EQ(StatusOf(r).ok, 1u);
  EXPECT_EQ(r.Text(), "hello");
  EXPECT_TRUE(r.Done());

  wire::Writer huge(3, wire::kRead);
  huge.U32(handle).U32(0xFFFFFFFF);  // must not make the host allocate it
  ASSERT_TRUE(c.Call(huge, &f));
  wire::Reader h = f.Fields();
  EXPECT_EQ(StatusOf(h).error, 87u);
}

// Requests that no library sends: each is answered or ends its connection, and the host serves
// on.
TEST_F(DeviceHostTest, MalformedRequests) {
  auto frame = [](std::vector<uint8_t> body, uint16_t type, uint32_t size_delta = 0) {
    wire::Writer w(42, type);
    std::vector<uint8_t> bytes = w.Finish();
    bytes.insert(bytes.end(), body.begin(), body.end());
    const uint32_t size = static_cast<uint32_t>(bytes.size() - 4) + size_delta;
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(size >> (8 * i));
    return bytes;
  };
  auto size_only = [](uint32_t size) {
    return std::vector<uint8_t>{static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                                static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  };
  const std::vector<uint8_t> open_body = [] {
    wire::Writer w(0, wire::kOpen);
    w.Text(kEcho).U32(kReadWrite).U32(3).U32(3).U32(0);
    const std::vector<uint8_t>& all = w.Finish();
    return std::vector<uint8_t>(all.begin() + wire::kHeader, all.end());
  }();
  std::vector<uint8_t> cut = open_body;
  cut.resize(cut.size() - 3);
  std::vector<uint8_t> longer = open_body;
  longer.push_back(0);
  std::vector<uint8_t> text_past_end = {0xF0, 0xFF, 0xFF, 0x00};  // a text of 16 MB, not there

  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t error;  // 0: the connection ends
  } cases[] = {
      {"unknown type", frame({}, 0x1234), 1},
      {"answer type sent as a request", frame({}, wire::kOpen | wire::kAnswer), 1},
      {"body cut short", frame(cut, wire::kOpen), 87},
      {"bytes left over", frame(longer, wire::kOpen), 87},
      {"text longer than the body", frame(text_past_end, wire::kAsk), 87},
      {"more commands counted than sent", frame({2, 0, 0, 0, 0, 0, 0, 0}, wire::kCommand), 87},
      {"frame larger than any", size_only(wire::kMaxFrame + 1), 0},
      {"frame smaller than a header", size_only(3), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(host_.SocketPath());
    if (c.error == 0) {
      // A whole frame sent before the one that cannot be framed is still answered.
      std::vector<uint8_t> both = frame({}, 0x1234);
      both.insert(both.end(), c.bytes.begin(), c.bytes.end());
      ASSERT_TRUE(client.SendBytes(both));
      Frame f;
      ASSERT_TRUE(client.Receive(&f)) << "the whole frame before it went unanswered";
      EXPECT_EQ(f.header.id, 42u);
      EXPECT_TRUE(client.Ended());
    } else {
      ASSERT_TRUE(client.SendBytes(c.bytes));
      Frame f;
      ASSERT_TRUE(client.Receive(&f));
      EXPECT_EQ(f.header.id, 42u);
      EXPECT_EQ(f.header.type, wire::kBadRequest | wire::kAnswer);
      wire::Reader r = f.Fields();
      const Status s = StatusOf(r);
      EXPECT_EQ(s.ok, 0u);
      EXPECT_EQ(s.error, c.error);
      EXPECT_NE(Open(client, kEcho, 3), 0u) << "the connection serves on";
    }
  }
  RawClient after(host_.SocketPath());
  EXPECT_NE(Open(after, kEcho, 3), 0u) << "the host serves on";
  ASSERT_TRUE(WaitForHandles(1));
}

TEST_F(DeviceHostTest, ServiceManager) {
  tmx::devhost::ServiceTable& services = machine_.Services();
  services.AddDriverFile("C:\\WINDOWS\\system32\\Drivers\\VARNOD.sys");
  RawClient c(host_.SocketPath());
  auto call = [&](wire::Writer& w, uint32_t* value = nullptr) {
    Frame f;
    if (!c.Call(w, &f)) return Status{0, 0xDEAD};
    wire::Reader r = f.Fields();
    const Status s = StatusOf(r);
    if (value != nullptr) *value = r.U32();
    return s;
  };
  uint32_t manager = 0, service = 0, state = 0;
  wire::Writer open_manager(1, wire::kOpenManager);
  open_manager.Text(nullptr).Text(nullptr).U32(0xF003F);
  ASSERT_EQ(call(open_manager, &manager).ok, 1u);

  wire::Writer open_missing(2, wire::kOpenService);
  open_missing.U32(manager).Text("VARNOD").U32(0xF01FF);
  EXPECT_EQ(call(open_missing).error, 1060u);

  wire::Writer create(3, wire::kCreateService);
  create.U32(manager).Text("VARNOD").Text("VARNOD").U32(0xF01FF).U32(1).U32(2).U32(1);
  create.Text("C:\\WINDOWS\\system32\\Drivers\\VARNOD.sys");
  for (int i = 0; i < 4; ++i) create.Text(nullptr);
  ASSERT_EQ(call(create, &service).ok, 1u);
  wire::Writer create_again = create;
  EXPECT_EQ(call(create_again).error, 1073u);

  wire::Writer interrogate(4, wire::kControlService);
  interrogate.U32(service).U32(4);
  wire::Writer interrogate_again = interrogate;
  const Status stopped = call(interrogate, &state);
  EXPECT_EQ(stopped.error, 1062u);
  EXPECT_EQ(state, 1u) << "a stopped service still tells its state";

  wire::Writer start(5, wire::kStartService);
  start.U32(service).U32(0);
  EXPECT_EQ(call(start).ok, 1u);
  EXPECT_EQ(call(interrogate_again, &state).ok, 1u);
  EXPECT_EQ(state, 4u);

  wire::Writer stop(6, wire::kControlService);
  stop.U32(service).U32(1);
  EXPECT_EQ(call(stop).error, 1052u) << "only interrogation is served";
  wire::Writer on_manager(7, wire::kStartService);
  on_manager.U32(0x12345).U32(0);
  EXPECT_EQ(call(on_manager).error, 6u);

  std::string answer, error;
  ASSERT_TRUE(tmx::devhost::AskDeviceHost(root_.path(), "service VARNOD", &answer, &error))
      << error;
  EXPECT_EQ(answer, "running C:\\WINDOWS\\system32\\Drivers\\VARNOD.sys");

  wire::Writer directory(8, wire::kSystemDirectory);
  Frame f;
  ASSERT_TRUE(c.Call(directory, &f));
  wire::Reader r = f.Fields();
  EXPECT_EQ(StatusOf(r).ok, 1u);
  EXPECT_EQ(r.Text(), "C:\\WINDOWS\\system32");

  services.DenyManager(5);
  wire::Writer denied(9, wire::kOpenManager);
  denied.Text(nullptr).Text(nullptr).U32(0xF003F);
  EXPECT_EQ(call(denied).error, 5u);
}

TEST_F(DeviceHostTest, OneHostAFolderAndItsSocketGoesWithIt) {
  tmx::devhost::Machine other;
  tmx::devhost::DeviceHost second(other, root_.path());
  std::string error;
  EXPECT_FALSE(second.Start(&error)) << "the folder is served already";
  EXPECT_NE(error.find("another device host"), std::string::npos) << error;

  RawClient connected(host_.SocketPath());
  ASSERT_TRUE(connected.connected());
  host_.Stop();
  EXPECT_TRUE(connected.Ended()) << "clients see the end";
  struct stat st {};
  EXPECT_NE(stat(host_.SocketPath().c_str(), &st), 0) << "socket removed";

  // A socket file left by a host that was killed is taken over.
  {
    tmx::devhost::Machine killed;
    tmx::devhost::DeviceHost stale(killed, root_.path());
    ASSERT_TRUE(stale.Start(&error)) << error;
    const std::string kept = root_.path() + "/kept";
    ASSERT_EQ(link(stale.SocketPath().c_str(), kept.c_str()), 0);
    stale.Stop();
    ASSERT_EQ(rename(kept.c_str(), stale.SocketPath().c_str()), 0);
  }
  ASSERT_TRUE(second.Start(&error)) << error;
  RawClient fresh(second.SocketPath());
  uint32_t code = 0;
  EXPECT_EQ(Open(fresh, kEcho, 3, &code), 0u);
  EXPECT_EQ(code, 2u) << "the second host answers, from its own machine";
}

// A socket the service manager made and keeps: served, and its file left to the manager; a
// connection that waited in it before the host started is served too.
TEST(PassedSocket, IsServedAndItsFileLeftToTheManager) {
  systest::TempFolder root;
  const std::string path = root.path() + "/" + wire::kSocketName;
  const int fd = BoundSocket(SOCK_STREAM, path, true);
  ASSERT_GE(fd, 0);
  RawClient early(path);  // in the backlog, no host yet
  ASSERT_TRUE(early.connected());
  tmx::devhost::Machine machine;
  machine.AddDevice(kEcho, std::make_shared<EchoDevice>());
  tmx::devhost::DeviceHost host(machine, root.path());
  host.ServePassedSocket(fd);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  wire::Writer open(1, wire::kOpen);
  open.Text(kEcho).U32(kReadWrite).U32(3).U32(3).U32(0x80);
  Frame f;
  ASSERT_TRUE(early.Call(open, &f));
  EXPECT_EQ(f.Fields().U32(), 1u) << "served";
  early.Close();
  host.Stop();
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << "the manager's socket file is kept";
}

TEST(PassedSocket, IsRefusedWhereTheFoldersClientsWouldNotReachIt) {
  systest::TempFolder root;
  const std::string path = root.path() + "/" + wire::kSocketName;
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct {
    const char* what;
    int fd;
    const char* error;
  } cases[] = {
      {"bound elsewhere", BoundSocket(SOCK_STREAM, root.path() + "/other", true), "is bound to "},
      {"a datagram socket", BoundSocket(SOCK_DGRAM, path, false), "is no listening Unix stream"},
      {"not listening", BoundSocket(SOCK_STREAM, root.path() + "/quiet", false),
       "is no listening Unix stream"},
      {"no socket", pipe_fds[0], ": Socket operation on non-socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    tmx::devhost::Machine machine;
    tmx::devhost::DeviceHost host(machine, root.path());
    host.ServePassedSocket(c.fd);
    std::string error;
    EXPECT_FALSE(host.Start(&error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    close(c.fd);
    unlink(path.c_str());
  }
  close(pipe_fds[1]);
}

}  // namespace
