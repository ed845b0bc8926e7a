#include "parport_node.h"

#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ioctl_data.h"

namespace testbed {

ParportNode::ParportNode(ParportModel* model, std::string devnode, bool verbose)
    : model_(model),
      devnode_(std::move(devnode)),
      verbose_(verbose),
      handler_(static_cast<UMockdevIoctlBase*>(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr))) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(OnRead), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(OnWrite), this);
}

ParportNode::~ParportNode() {
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
  for (UMockdevIoctlClient* client : waiting_) g_object_unref(client);
  for (auto& [owner, client] : files_) g_object_unref(client);
}

void ParportNode::Unplug() {
  gone_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  for (UMockdevIoctlClient* client : waiting_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    g_object_unref(client);
  }
  waiting_.clear();
}

void ParportNode::GrantWaiting() {
  std::lock_guard<std::mutex> lock(mu_);
  while (!waiting_.empty()) {
    UMockdevIoctlClient* client = waiting_.front();
    const int e = model_->Claim(client);
    if (e == EAGAIN) return;
    waiting_.pop_front();
    umockdev_ioctl_client_complete(client, e == 0 ? 0 : -1, e);
    g_object_unref(client);
  }
}

gboolean ParportNode::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* node = static_cast<ParportNode*>(self);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  int error = 0;
  long result = 0;
  node->Sweep();
  node->Track(client);
  if (node->gone_) {
    result = Fail(&error, ENODEV);
  } else if (request == PPCLAIM) {
    int e;
    {
      // Under the lock, so that a release on another thread cannot slip in between the refusal
      // and the wait.
      std::lock_guard<std::mutex> lock(node->mu_);
      e = node->model_->Claim(client);
      if (e == EAGAIN) {
        // Held by another file: this claim completes when the port comes free.
        node->waiting_.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
        node->model_->Note("claim-waits");
      }
    }
    if (e == EAGAIN) {
      node->WatchWaiting();
      return TRUE;
    }
    result = Result(&error, e);
  } else if (request == PPRELEASE) {
    result = Result(&error, node->model_->Release(client));
    if (result == 0) {
      umockdev_ioctl_client_complete(client, 0, 0);
      node->GrantWaiting();
      return TRUE;
    }
  } else {
    const size_t size = _IOC_SIZE(request);
    std::vector<uint8_t> value(std::max<size_t>(size, sizeof(long)), 0);
    UMockdevIoctlData* d = size > 0 ? Resolve(arg, 0, size) : nullptr;
    if (size > 0 && d == nullptr) {
      result = Fail(&error, EFAULT);
    } else {
      if (d != nullptr) std::memcpy(value.data(), d->data, size);
      result = Result(&error, node->model_->Request(client, request, value.data()));
      if (result == 0 && d != nullptr && (_IOC_DIR(request) & _IOC_READ) != 0)
        std::memcpy(d->data, value.data(), size);
    }
    if (d != nullptr) g_object_unref(d);
  }
  if (node->verbose_) {
    std::fprintf(stderr, "tulmex-testbed: %s ioctl 0x%lx -> %ld %s\n", node->devnode_.c_str(),
                 request, result, result < 0 ? std::strerror(error) : "");
  }
  umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
  return TRUE;
}

gboolean ParportNode::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* node = static_cast<ParportNode*>(self);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (node->gone_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  std::string out;
  const int e = node->model_->Read(client, static_cast<size_t>(arg->data_len), &out);
  if (e != 0) {
    umockdev_ioctl_client_complete(client, -1, e);
    return TRUE;
  }
  std::memcpy(arg->data, out.data(), out.size());
  umockdev_ioctl_client_complete(client, static_cast<long>(out.size()), 0);
  return TRUE;
}

gboolean ParportNode::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* node = static_cast<ParportNode*>(self);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (node->gone_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  const auto size = static_cast<size_t>(arg->data_len);
  const int e = node->model_->Write(client, arg->data, size);
  umockdev_ioctl_client_complete(client, e == 0 ? static_cast<long>(size) : -1, e);
  return TRUE;
}

void ParportNode::Track(UMockdevIoctlClient* client) {
  std::lock_guard<std::mutex> lock(mu_);
  UMockdevIoctlClient*& known = files_[client];
  if (known == nullptr) known = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
}

void ParportNode::Sweep() {
  std::vector<UMockdevIoctlClient*> closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = files_.begin(); it != files_.end();) {
      if (umockdev_ioctl_client_get_connected(it->second)) {
        ++it;
        continue;
      }
      closed.push_back(it->second);
      const auto waiting = std::find(waiting_.begin(), waiting_.end(), it->second);
      if (waiting != waiting_.end()) {
        g_object_unref(*waiting);
        waiting_.erase(waiting);
      }
      it = files_.erase(it);
    }
  }
  bool released = false;
  for (UMockdevIoctlClient* client : closed) {
    released = model_->Forget(client) || released;
    g_object_unref(client);
  }
  if (released) GrantWaiting();
}

void ParportNode::WatchWaiting() {
  GMainContext* context = g_main_context_get_thread_default();
  if (watching_ || context == nullptr) return;
  watching_ = true;
  GSource* source = g_timeout_source_new(5);
  g_source_set_callback(
      source,
      [](gpointer self) -> gboolean {
        auto* node = static_cast<ParportNode*>(self);
        node->Sweep();
        node->GrantWaiting();
        std::lock_guard<std::mutex> lock(node->mu_);
        node->watching_ = !node->waiting_.empty();
        return node->watching_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace testbed
