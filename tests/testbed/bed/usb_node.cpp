#include "usb_node.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "ioctl_data.h"

namespace testbed {

namespace {

// The largest URB buffer accepted, as the kernel's default usbfs memory limit.
constexpr int kMaxBuffer = 16 << 20;

}  // namespace

UsbNode::UsbNode(UsbModel* model, std::string devnode, bool verbose)
    : model_(model),
      devnode_(std::move(devnode)),
      verbose_(verbose),
      handler_(static_cast<UMockdevIoctlBase*>(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr))) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(OnRead), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(OnWrite), this);
}

UsbNode::~UsbNode() {
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
  for (auto& [client, file] : files_) {
    for (Urb& urb : file.pending) Free(&urb);
    for (Urb& urb : file.done) Free(&urb);
    if (file.client != nullptr) g_object_unref(file.client);
  }
}

void UsbNode::Free(Urb* urb) {
  if (urb->buffer != nullptr) g_object_unref(urb->buffer);
  if (urb->urb != nullptr) g_object_unref(urb->urb);
  *urb = Urb{};
}

namespace {

// A request refused as busy, tried once more later (see UsbNode::Answer).
struct Retry {
  UsbNode* node;
  UMockdevIoctlClient* client;
  int tries;
};

constexpr int kBusyRetries = 3;

}  // namespace

gboolean UsbNode::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<UsbNode*>(self)->Answer(client, 0);
  return TRUE;
}

void UsbNode::Answer(UMockdevIoctlClient* client, int tries) {
  UsbNode* node = this;
  Sweep();
  Track(client);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  int error = 0;
  const long result = node->Ioctl(client, request, &error);
  GMainContext* context = g_main_context_get_thread_default();
  if (result < 0 && error == EBUSY && tries < kBusyRetries && context != nullptr) {
    // The holder may be a file the client closed just now: the kernel lets go at once, umockdev
    // marks a file closed only once its loop has seen the socket end. Answer a little later,
    // after the loop's pending events, so that such a close counts first.
    GSource* source = g_timeout_source_new(1);
    g_source_set_priority(source, G_PRIORITY_LOW);
    auto* retry =
        new Retry{this, static_cast<UMockdevIoctlClient*>(g_object_ref(client)), tries + 1};
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<Retry*>(data);
          r->node->Answer(r->client, r->tries);
          g_object_unref(r->client);
          delete r;
          return G_SOURCE_REMOVE;
        },
        retry, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
    return;
  }
  if (node->verbose_) {
    std::fprintf(stderr, "tulmex-testbed: %s ioctl 0x%lx -> %ld %s\n", node->devnode_.c_str(),
                 request, result, result < 0 ? std::strerror(error) : "");
  }
  umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
}

gboolean UsbNode::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* node = static_cast<UsbNode*>(self);
  if (node->gone_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  node->Track(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const std::vector<uint8_t> all = AllDescriptors(node->model_->identity());
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(node->mu_);
    File& file = node->files_[client];
    const size_t offset = file.read_offset < all.size() ? file.read_offset : all.size();
    n = all.size() - offset;
    if (n > static_cast<size_t>(arg->data_len)) n = static_cast<size_t>(arg->data_len);
    std::memcpy(arg->data, all.data() + offset, n);
    file.read_offset = offset + n;
  }
  umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
  return TRUE;
}

gboolean UsbNode::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
  umockdev_ioctl_client_complete(client, -1, EINVAL);  // usbfs nodes take no writes
  return TRUE;
}

void UsbNode::Track(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> lock(mu_);
  File& file = files_[client];
  if (file.client == nullptr) file.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
}

void UsbNode::Sweep() {
  // umockdev 0.17 marks a closed file not connected but does not emit "client-vanished": the
  // files are looked at here, before each request, instead.
  std::vector<const void*> closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = files_.begin(); it != files_.end();) {
      if (it->second.client == nullptr || umockdev_ioctl_client_get_connected(it->second.client)) {
        ++it;
        continue;
      }
      for (Urb& urb : it->second.pending) Free(&urb);
      for (Urb& urb : it->second.done) Free(&urb);
      closed.push_back(it->first);
      g_object_unref(it->second.client);
      it = files_.erase(it);
    }
  }
  for (const void* owner : closed) {
    model_->Forget(owner);
    if (verbose_) std::fprintf(stderr, "tulmex-testbed: %s closed\n", devnode_.c_str());
  }
}

long UsbNode::Ioctl(UMockdevIoctlClient* client, unsigned long request, int* error) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // After an unplug only reaping goes on, so that transfers in flight can end.
  if (gone_ && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY)
    return Fail(error, ENODEV);
  unsigned int number = 0;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      return Put(arg, caps) ? 0 : Fail(error, EFAULT);
    }
    case USBDEVFS_CONNECTINFO: {
      usbdevfs_connectinfo info{};
      info.devnum = 0;
      info.slow = 0;
      return Put(arg, info) ? 0 : Fail(error, EFAULT);
    }
    case USBDEVFS_GET_SPEED:
      return 3;  // high speed
    case USBDEVFS_CLAIMINTERFACE:
      if (!Get(arg, &number)) return Fail(error, EFAULT);
      return Result(error, model_->Claim(client, number));
    case USBDEVFS_RELEASEINTERFACE:
      if (!Get(arg, &number)) return Fail(error, EFAULT);
      return Result(error, model_->Release(client, number));
    case USBDEVFS_SETINTERFACE: {
      usbdevfs_setinterface set{};
      if (!Get(arg, &set)) return Fail(error, EFAULT);
      return Result(error, model_->SetInterface(client, set.interface, set.altsetting));
    }
    case USBDEVFS_SETCONFIGURATION: {
      int value = 0;
      if (!Get(arg, &value)) return Fail(error, EFAULT);
      return value == kConfigurationValue || value == -1 ? 0 : Fail(error, EINVAL);
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      if (!Get(arg, &number)) return Fail(error, EFAULT);
      if (InterfaceOfEndpoint(static_cast<uint8_t>(number)) < 0) return Fail(error, ENOENT);
      model_->Note("clear-halt " + Hex(reinterpret_cast<const uint8_t*>(&number), 1));
      return 0;
    case USBDEVFS_RESET:
      model_->Note("reset");
      return 0;
    case USBDEVFS_SUBMITURB:
      return Submit(client, arg, error);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return Reap(client, arg, error);
    case USBDEVFS_DISCARDURB:
      return Discard(client, arg, error);
    case USBDEVFS_CONTROL:
      return SyncControl(arg, error);
    case USBDEVFS_BULK:
      return SyncBulk(client, arg, error);
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
    case USBDEVFS_DISCONNECT_CLAIM:
      return DriverIoctl(client, request, arg, error);
    default:
      char line[48];
      std::snprintf(line, sizeof line, "unknown-ioctl 0x%lx", request);
      model_->Note(line);
      return Fail(error, ENOTTY);
  }
}

long UsbNode::DriverIoctl(UMockdevIoctlClient* client, unsigned long request,
                          UMockdevIoctlData* arg, int* error) {
  if (request == USBDEVFS_GETDRIVER) {
    UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
    if (d == nullptr) return Fail(error, EFAULT);
    auto* get = reinterpret_cast<usbdevfs_getdriver*>(d->data);
    std::string name;
    const int e = model_->Driver(get->interface, &name);
    if (e == 0) std::snprintf(get->driver, sizeof get->driver, "%s", name.c_str());
    g_object_unref(d);
    return Result(error, e);
  }
  if (request == USBDEVFS_DISCONNECT_CLAIM) {
    UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
    if (d == nullptr) return Fail(error, EFAULT);
    const usbdevfs_disconnect_claim dc = *reinterpret_cast<usbdevfs_disconnect_claim*>(d->data);
    g_object_unref(d);
    std::string name;
    if (model_->Driver(dc.interface, &name) == 0 && name != "usbfs") {
      const bool named = std::strncmp(dc.driver, name.c_str(), sizeof dc.driver) == 0;
      const bool skip = ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named) ||
                        ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named);
      if (skip) return Fail(error, EBUSY);
      model_->DetachDriver(dc.interface);
    }
    return Result(error, model_->Claim(client, dc.interface));
  }
  // USBDEVFS_IOCTL: a request to the driver of one interface; usbfs knows unbind and bind.
  UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
  if (d == nullptr) return Fail(error, EFAULT);
  const usbdevfs_ioctl io = *reinterpret_cast<usbdevfs_ioctl*>(d->data);
  g_object_unref(d);
  if (io.ifno < 0) return Fail(error, EINVAL);
  const auto interface = static_cast<unsigned>(io.ifno);
  if (io.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT))
    return Result(error, model_->DetachDriver(interface));
  // The kernel answers a bind with 1 when a driver took the interface.
  if (io.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
    const int e = model_->AttachDriver(interface);
    return e == 0 ? 1 : Fail(error, e);
  }
  return Fail(error, ENOTTY);
}

long UsbNode::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error) {
  Urb urb;
  urb.urb = Resolve(arg, 0, sizeof(usbdevfs_urb));
  if (urb.urb == nullptr) return Fail(error, EFAULT);
  auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
  const bool control = u->type == USBDEVFS_URB_TYPE_CONTROL;
  const bool valid_type =
      control || u->type == USBDEVFS_URB_TYPE_BULK || u->type == USBDEVFS_URB_TYPE_INTERRUPT;
  const bool valid_size = u->buffer_length >= (control ? 8 : 0) && u->buffer_length <= kMaxBuffer;
  if (!valid_type || !valid_size || (control && (u->endpoint & 0x7F) != 0)) {
    Free(&urb);
    return Fail(error, EINVAL);
  }
  if (u->buffer_length > 0) {
    urb.buffer =
        Resolve(urb.urb, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(u->buffer_length));
    if (urb.buffer == nullptr) {
      Free(&urb);
      return Fail(error, EFAULT);
    }
  }
  uint8_t* buffer = urb.buffer != nullptr ? urb.buffer->data : nullptr;
  const size_t size = static_cast<size_t>(u->buffer_length);
  u->status = 0;
  u->actual_length = 0;
  bool now = true;
  if (control) {
    const size_t length = static_cast<size_t>(buffer[6] | buffer[7] << 8);
    if (8 + length > size) {
      Free(&urb);
      return Fail(error, EINVAL);
    }
    std::string in;
    const bool device_to_host = (buffer[0] & 0x80) != 0;
    u->status = model_->Control(buffer, device_to_host ? nullptr : buffer + 8,
                                device_to_host ? 0 : length, &in);
    if (u->status == 0) {
      std::memcpy(buffer + 8, in.data(), in.size());
      u->actual_length = static_cast<int>(device_to_host ? in.size() : length);
    }
  } else {
    const int e = model_->UseEndpoint(client, u->endpoint);
    if (e != 0) {
      Free(&urb);
      return Fail(error, e);
    }
    if ((u->endpoint & 0x80) == 0) {
      if (u->type == USBDEVFS_URB_TYPE_INTERRUPT) {  // the device has no interrupt OUT endpoint
        Free(&urb);
        return Fail(error, ENOENT);
      }
      u->status = model_->BulkOut(u->endpoint, buffer, size);
      if (u->status == 0) u->actual_length = u->buffer_length;
    } else {
      std::string in;
      int status = 0;
      // IN transfers of one endpoint complete in order: a new one waits behind pending ones.
      now = !HasPending(client, u->endpoint) && model_->TakeIn(u->endpoint, size, &status, &in);
      if (now) {
        u->status = status;
        if (!in.empty()) std::memcpy(buffer, in.data(), in.size());
        u->actual_length = static_cast<int>(in.size());
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  File& file = files_[client];
  (now ? file.done : file.pending).push_back(urb);
  return 0;
}

bool UsbNode::HasPending(const UMockdevIoctlClient* client, uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = files_.find(client);
  if (it == files_.end()) return false;
  for (const Urb& urb : it->second.pending) {
    if (reinterpret_cast<const usbdevfs_urb*>(urb.urb->data)->endpoint == endpoint) return true;
  }
  return false;
}

void UsbNode::Pump(File* file) {
  for (auto it = file->pending.begin(); it != file->pending.end();) {
    auto* u = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
    std::string in;
    int status = 0;
    bool now;
    if (gone_) {
      status = -ESHUTDOWN;
      now = true;
    } else {
      now = model_->TakeIn(u->endpoint, static_cast<size_t>(u->buffer_length), &status, &in);
    }
    if (!now) {
      ++it;
      continue;
    }
    u->status = status;
    if (!in.empty()) std::memcpy(it->buffer->data, in.data(), in.size());
    u->actual_length = static_cast<int>(in.size());
    file->done.push_back(*it);
    it = file->pending.erase(it);
  }
}

long UsbNode::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error) {
  Urb urb;
  {
    std::lock_guard<std::mutex> lock(mu_);
    File& file = files_[client];
    Pump(&file);
    if (file.done.empty()) {
      if (gone_) return Fail(error, ENODEV);
      model_->Count("empty-reaps");
      // No blocking reap here: libusb reaps without delay; a blocking reap would hold the
      // handler thread that every client shares.
      return Fail(error, EAGAIN);
    }
    urb = file.done.front();
    file.done.pop_front();
  }
  UMockdevIoctlData* pointer = Resolve(arg, 0, sizeof(void*));
  if (pointer == nullptr) {
    Free(&urb);
    return Fail(error, EFAULT);
  }
  // The kernel hands back the client's own URB address; umockdev writes the resolved URB and
  // its buffer back to the client's memory when the ioctl completes.
  umockdev_ioctl_data_set_ptr(pointer, 0, urb.urb);
  g_object_unref(pointer);
  Free(&urb);
  return 0;
}

long UsbNode::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error) {
  gulong address = 0;
  std::memcpy(&address, arg->data, sizeof address);
  std::lock_guard<std::mutex> lock(mu_);
  File& file = files_[client];
  for (auto it = file.pending.begin(); it != file.pending.end(); ++it) {
    if (it->urb->client_addr != address) continue;
    auto* u = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
    u->status = -ENOENT;
    u->actual_length = 0;
    model_->Note("discard " + Hex(&u->endpoint, 1));
    file.done.push_back(*it);
    file.pending.erase(it);
    return 0;
  }
  return Fail(error, EINVAL);
}

long UsbNode::SyncControl(UMockdevIoctlData* arg, int* error) {
  UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
  if (d == nullptr) return Fail(error, EFAULT);
  auto* c = reinterpret_cast<usbdevfs_ctrltransfer*>(d->data);
  const uint8_t setup[8] = {c->bRequestType,
                            c->bRequest,
                            static_cast<uint8_t>(c->wValue & 0xFF),
                            static_cast<uint8_t>(c->wValue >> 8),
                            static_cast<uint8_t>(c->wIndex & 0xFF),
                            static_cast<uint8_t>(c->wIndex >> 8),
                            static_cast<uint8_t>(c->wLength & 0xFF),
                            static_cast<uint8_t>(c->wLength >> 8)};
  const size_t length = c->wLength;
  UMockdevIoctlData* data =
      length > 0 ? Resolve(d, offsetof(usbdevfs_ctrltransfer, data), length) : nullptr;
  if (length > 0 && data == nullptr) {
    g_object_unref(d);
    return Fail(error, EFAULT);
  }
  std::string in;
  const bool device_to_host = (setup[0] & 0x80) != 0;
  const int status =
      model_->Control(setup, device_to_host || data == nullptr ? nullptr : data->data,
                      device_to_host ? 0 : length, &in);
  if (status == 0 && device_to_host && !in.empty()) std::memcpy(data->data, in.data(), in.size());
  if (data != nullptr) g_object_unref(data);
  g_object_unref(d);
  if (status != 0) return Fail(error, -status);
  return static_cast<long>(device_to_host ? in.size() : length);
}

long UsbNode::SyncBulk(UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error) {
  UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_bulktransfer));
  if (d == nullptr) return Fail(error, EFAULT);
  const usbdevfs_bulktransfer b = *reinterpret_cast<usbdevfs_bulktransfer*>(d->data);
  if (b.len > static_cast<unsigned>(kMaxBuffer)) {
    g_object_unref(d);
    return Fail(error, EINVAL);
  }
  const int e = model_->UseEndpoint(client, static_cast<uint8_t>(b.ep));
  UMockdevIoctlData* data =
      e == 0 && b.len > 0 ? Resolve(d, offsetof(usbdevfs_bulktransfer, data), b.len) : nullptr;
  long result;
  if (e != 0) {
    result = Fail(error, e);
  } else if (b.len > 0 && data == nullptr) {
    result = Fail(error, EFAULT);
  } else if ((b.ep & 0x80) == 0) {
    const int status =
        model_->BulkOut(static_cast<uint8_t>(b.ep), data ? data->data : nullptr, b.len);
    result = status == 0 ? static_cast<long>(b.len) : Fail(error, -status);
  } else {
    std::string in;
    int status = 0;
    // A synchronous read cannot wait here without holding every client: nothing to send is
    // its time-out at once.
    if (!model_->TakeIn(static_cast<uint8_t>(b.ep), b.len, &status, &in)) {
      result = Fail(error, ETIMEDOUT);
    } else if (status != 0) {
      result = Fail(error, -status);
    } else {
      std::memcpy(data->data, in.data(), in.size());
      result = static_cast<long>(in.size());
    }
  }
  if (data != nullptr) g_object_unref(data);
  g_object_unref(d);
  return result;
}

}  // namespace testbed
