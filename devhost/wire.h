// The wire format between the device host and the processes that use its machine.
//
// One Unix stream socket per client process, <runtime folder>/devhost. Each message is a frame:
//
//   u32 size    bytes that follow this field: the rest of the header and the body
//   u32 id      chosen by the client for a request; an answer carries the id of its request
//   u16 type    a request type below; an answer has kAnswer added to its request's type
//   u16 flags   0, or the flags below
//   body        the fields of the type, in order
//
// Every number is little-endian and of a fixed width, whatever the widths of either side, so a
// 32-bit client talks to a 64-bit host. A body is made of three kinds of field:
//   u32         4 bytes
//   bytes       u32 length, then that many bytes
//   text        like bytes; the length kNullText stands for a null text and has no bytes
// Every answer body starts with u32 ok (1 done, 0 failed) and u32 error (a Win32 error code, 0
// when done), then the fields of its type. A failed answer may end after the error (the handle
// was not one of the connection's, say); the fields it leaves out read as 0 or empty. A request
// that the host cannot take (unknown type, body too short or too long) gets kBadRequest with ok 0
// and the error; a frame whose size is outside [kHeaderRest, kMaxFrame] ends the connection, since
// nothing after it can be framed.
//
// Flags (enum Flags):
//   kOverlapped  on kRead and kWrite: the transfer may stay pending. When the device ends it at
//                once, the answer is that of any transfer. When it does not, the answer is ok 0
//                with error ERROR_IO_PENDING (997) and no other field: the transfer has started.
//                Its end comes later as a second answer with the same id and type (flags
//                kEnded), with the fields of a finished transfer: ok, error, then the bytes read
//                or the count written. It ends when the device ends it, when the client cancels
//                it (kCancel) or closes its handle (kClose), both with ERROR_OPERATION_ABORTED
//                (995), or with the connection, which sends nothing more.
// Without kOverlapped a transfer that the device does not end fails at once with
// ERROR_GEN_FAILURE (31): a synchronous request must not hold the connection.
//
// Answers to requests come in the order of the requests, but the end of a pending transfer may
// come at any time between them: a client matches answers by id, never by order. An answer whose
// id names no request of the client's is a broken host. A client may send a request before the
// answers to its earlier ones have come (several threads of one process share the connection);
// the host takes in the requests that have come and sends their answers together.
//
// A host that takes no more connections (as many as it serves at once, or out of descriptors)
// answers a new one at once with one frame and closes it: kBadRequest + kAnswer with the id
// kRefusedId, which names no request, ok 0 and error ERROR_REQ_NOT_ACCEP (71).
//
// Portable C++ only: used by the POSIX layer of the library and by the device host.
#ifndef TULMEX_DEVHOST_WIRE_H
#define TULMEX_DEVHOST_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tulmex/tulmex_errors.h"

namespace tmx::wire {

constexpr const char* kSocketName = "devhost";  // under the runtime folder
// 2: overlapped transfers, cancel, comm time-outs and resolve.
constexpr uint32_t kVersion = 2;

constexpr size_t kSizeField = 4;
constexpr size_t kHeaderRest = 8;  // id, type, flags
constexpr size_t kHeader = kSizeField + kHeaderRest;
// The largest transfer or control buffer one request moves, and the largest frame.
constexpr uint32_t kMaxTransfer = 1u << 20;
constexpr uint32_t kMaxFrame = kMaxTransfer + 64 * 1024;
constexpr uint32_t kNullText = 0xFFFFFFFF;
constexpr uint32_t kRefusedId = 0;  // a client numbers its requests from 1

enum Type : uint16_t {
  // u32 version, u32 process id -> u32 version. The first request of a connection.
  kHello = 1,
  // Devices. A handle is the host's number, valid only on the connection that opened it.
  // text path, u32 access, u32 share, u32 disposition, u32 flags -> u32 handle
  kOpen = 2,
  // u32 handle ->
  kClose = 3,
  // u32 handle, u32 code, bytes in, u32 out size -> u32 returned, bytes out (the returned bytes)
  kControl = 4,
  // u32 handle, u32 size -> bytes data (what was read)
  kRead = 5,
  // u32 handle, bytes data -> u32 transferred
  kWrite = 6,
  // u32 handle, u32 count, then count u32 ids -> (nothing). Ends each pending transfer that the
  // ids name on this handle with ERROR_OPERATION_ABORTED; their ends come before this answer. An
  // id that names no pending transfer of the handle (it ended already) is passed over. kClose
  // ends the handle's pending transfers in the same way before it answers.
  kCancel = 7,
  // u32 handle -> 5 u32: the port's time-outs (read interval, read multiplier, read constant,
  // write multiplier, write constant; milliseconds), for GetCommTimeouts
  kGetTimeouts = 8,
  // u32 handle, 5 u32 (as kGetTimeouts) -> (nothing), for SetCommTimeouts
  kSetTimeouts = 9,

  // The service control manager. Handles as for devices.
  // text machine, text database, u32 access -> u32 handle
  kOpenManager = 16,
  // u32 manager, text name, u32 access -> u32 handle
  kOpenService = 17,
  // u32 manager, text name, text display name, u32 access, u32 type, u32 start type,
  // u32 error control, text binary path, text load order group, text dependencies, text account,
  // text password -> u32 handle, u32 tag
  kCreateService = 18,
  // u32 service, u32 control -> u32 current state (0 when the service gave none)
  kControlService = 19,
  // u32 service, u32 count, then count texts -> (nothing)
  kStartService = 20,
  // u32 handle ->
  kCloseService = 21,

  //  -> text system directory
  kSystemDirectory = 32,

  // The product's USB driver devices as the resolver module sees them.
  // u32 vendor id, u32 product id, text match -> text path: the path of the driver device with
  // these ids (only the low 16 bits count) and exactly this match text. ok 0 with
  // ERROR_FILE_NOT_FOUND (2) when the machine has none.
  kResolve = 40,
  // The devices the host serves, for tools (never sent by the library).
  //  -> u32 count, then for each: u32 transport (devhost::Transport), u32 vendor id, u32 product
  // id, text path, bytes device ID.
  kDevices = 41,

  // What the host's machine holds, for tests and tools (never sent by the library).
  // text question -> text answer. Questions: "owner" (the contention driver's recorded owner),
  // "service NAME" ("missing", or "STATE PATH" with STATE stopped, pending or running),
  // "handles" (device handles open on the machine), "held" (requests waiting at a hold of the
  // machine, Machine::HoldControl), "witness" (the arbitration witness's counts); "owner" and
  // "witness" are ok 0 with ERROR_FILE_NOT_FOUND (2) while the machine has no such device
  // (devhost/reported_devices.h), any other question ok 0 with ERROR_INVALID_PARAMETER.
  kAsk = 48,
  // Changes to the host's machine while it serves (the simulator's live controls), for tests and
  // tools (never sent by the library). u32 count, then count texts -> text: "" when done, else what
  // was wrong (ok 0 with
  // ERROR_INVALID_PARAMETER). The commands are applied in order, all or none. A host that takes
  // no commands answers ok 0 with ERROR_INVALID_FUNCTION.
  kCommand = 49,

  kBadRequest = 0x7FFF,
  kAnswer = 0x8000,
};

// Request and answer flags.
enum Flags : uint16_t {
  kOverlapped = 1,  // a transfer that may stay pending
  kEnded = 2,       // the end of a transfer that was pending
};

// ---- Writing ----

class Writer {
 public:
  // Starts a frame; the size field is filled by Finish().
  Writer(uint32_t id, uint16_t type) {
    bytes_.resize(kHeader);
    Put32At(4, id);
    bytes_[8] = static_cast<uint8_t>(type);
    bytes_[9] = static_cast<uint8_t>(type >> 8);
  }
  // Starts another frame in the same storage (a sender that reuses one writer).
  void Reset(uint32_t id, uint16_t type) {
    bytes_.resize(kHeader);
    Put32At(4, id);
    bytes_[8] = static_cast<uint8_t>(type);
    bytes_[9] = static_cast<uint8_t>(type >> 8);
    bytes_[10] = bytes_[11] = 0;
  }
  // Room for a frame of `size` bytes in all, made at once.
  Writer& Reserve(size_t size) {
    bytes_.reserve(size);
    return *this;
  }
  // Sets the id after the fact (the sending side numbers its requests).
  void SetId(uint32_t id) { Put32At(4, id); }
  void SetFlags(uint16_t flags) {
    bytes_[10] = static_cast<uint8_t>(flags);
    bytes_[11] = static_cast<uint8_t>(flags >> 8);
  }
  Writer& U32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes_.push_back(static_cast<uint8_t>(value >> shift));
    return *this;
  }
  Writer& Bytes(const void* data, size_t size) {
    U32(static_cast<uint32_t>(size));
    const auto* p = static_cast<const uint8_t*>(data);
    if (size > 0) bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  Writer& Text(const char* text) {
    if (text == nullptr) return U32(kNullText);
    return Bytes(text, std::strlen(text));
  }
  Writer& Text(const std::string& text) { return Bytes(text.data(), text.size()); }
  // The whole frame, ready to send.
  const std::vector<uint8_t>& Finish() {
    Put32At(0, static_cast<uint32_t>(bytes_.size() - kSizeField));
    return bytes_;
  }

  // The bytes of the frame so far.
  size_t Offset() const { return bytes_.size(); }

 private:
  void Put32At(size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  std::vector<uint8_t> bytes_;
};

inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- Reading ----

// The header fields after the size, from the kHeaderRest bytes that follow it.
struct Header {
  uint32_t id;
  uint16_t type;
  uint16_t flags;
};
inline Header ParseHeader(const uint8_t* rest) {
  return {Get32(rest), static_cast<uint16_t>(rest[4] | rest[5] << 8),
          static_cast<uint16_t>(rest[6] | rest[7] << 8)};
}

// Reads the fields of a body. A field that does not fit what is left makes the reader fail; once
// failed, every later field reads as empty and ok() stays false.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  uint32_t U32() {
    if (!Take(4)) return 0;
    const uint32_t value = Get32(p_);
    Skip(4);
    return value;
  }
  // A bytes field; its content stays in the frame.
  bool Bytes(const uint8_t** data, uint32_t* size) {
    *data = nullptr;
    *size = 0;
    const uint32_t length = U32();
    if (!ok_ || !Take(length)) return false;
    *data = p_;
    *size = length;
    Skip(length);
    return true;
  }
  std::vector<uint8_t> ByteVector() {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!Bytes(&data, &size) || size == 0) return {};
    return std::vector<uint8_t>(data, data + size);
  }
  // A text field; *is_null tells a null text from an empty one.
  std::string Text(bool* is_null = nullptr) {
    if (is_null != nullptr) *is_null = false;
    if (!Take(4)) return {};
    if (Get32(p_) == kNullText) {
      Skip(4);
      if (is_null != nullptr) *is_null = true;
      return {};
    }
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!Bytes(&data, &size)) return {};
    return std::string(reinterpret_cast<const char*>(data), size);
  }
  bool ok() const { return ok_; }
  // True when every byte was read and nothing failed.
  bool Done() const { return ok_ && left_ == 0; }
  // The bytes not read yet.
  const uint8_t* Here() const { return p_; }
  size_t Left() const { return left_; }

 private:
  bool Take(size_t n) {
    if (ok_ && n <= left_) return true;
    ok_ = false;
    left_ = 0;
    return false;
  }
  void Skip(size_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

}  // namespace tmx::wire

#endif  // TULMEX_DEVHOST_WIRE_H
