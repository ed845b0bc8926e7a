// The debug channel: texts go to TULMEX_DEBUG ("stderr" or a file, appended verbatim), else to
// a listener on the runtime folder's debug socket, else nowhere.
//
// The library writes texts on its busiest paths (one for each piece of a pipe transfer), so a
// text must cost little whether a listener is there or not: no system call while nobody listens,
// one while somebody does. The channel keeps its datagram socket connected to the listener while
// there is one; while there is none it looks for a listener again only once a file has appeared
// in the runtime folder. The library asks DebugTextWanted before it makes a text, and makes none
// while nobody listens: that answer costs no system call and takes no lock while it stays the
// same. A listener counts itself in the folder's counter (debug_listeners.h) before it says that it
// listens, so every text made from then on finds it.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix/debug_listeners.h"
#include "platform/posix/notes.h"
#include "platform/posix/posix.h"
#include "platform/posix/settings.h"
#include "platform/posix/window_socket.h"

namespace tmx::posix {
namespace {

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// The listener's socket, looked for again only when it may have changed: a thread of the channel
// waits for files to appear in the runtime folder and says so, so that a text costs no look while
// nothing has appeared. After a fork the child makes a socket and a watch of its own.
class Listener {
 public:
  explicit Listener(std::string root) : root_(std::move(root)), path_(DebugSocketPath(root_)) {
    if (path_.size() >= sizeof address_.sun_path) return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path_.c_str(), path_.size() + 1);
    size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1);
    the_listener = this;
    pthread_atfork([] { the_listener->mu_.lock(); }, [] { the_listener->mu_.unlock(); },
                   [] {
                     the_listener->forked_ = true;
                     the_listener->mu_.unlock();
                   });
    std::lock_guard<std::mutex> lock(mu_);
    Start();
  }

  // Whether a text sent now could reach a listener. While the channel is connected, or is
  // watched and nothing has appeared in the folder since its last look, the answer is read without
  // the lock; otherwise it looks as Send would.
  bool Wanted() {
    if (!forked_.load(std::memory_order_acquire)) {
      if (connected_.load(std::memory_order_acquire)) return true;
      if (watched_.load(std::memory_order_acquire) && !appeared_.load(std::memory_order_acquire) &&
          !Announced())
        return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    return Ready();
  }

  // No listener, or one that cannot keep up: the text is dropped, as on a system without a
  // debugger attached.
  void Send(const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Ready()) return;
    if (send(fd_, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    // The listener has gone (or another has taken its place): look for one at once.
    if (errno == ECONNREFUSED || errno == ENOTCONN || errno == ENOENT) {
      connected_ = false;
      if (Connect()) (void)send(fd_, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }

 private:
  static Listener* the_listener;

  // With the lock held: the socket made anew after a fork, then connected to a listener when one
  // may have appeared. True when connected.
  bool Ready() {
    if (forked_) {
      forked_ = false;
      // What the parent had is the parent's: its socket (whose connection it shares) and its
      // watch (whose thread is not in this process) are let go, not used.
      if (fd_ >= 0) close(fd_);
      if (watch_ >= 0) close(watch_);
      fd_ = watch_ = -1;
      Start();
    }
    if (fd_ < 0) return false;
    if (counter_ == nullptr) counter_ = MapDebugListeners(root_);  // the folder may be new
    return connected_ || ((Changed() || Announced()) && Connect());
  }

  // Whether a listener has counted itself in (and not yet out).
  bool Announced() const {
    const DebugListenerCount* counter = counter_.load(std::memory_order_acquire);
    return counter != nullptr && counter->load(std::memory_order_acquire) > 0;
  }

  // The socket, the watch and its thread; then a first look. Without a watch (the folder is
  // missing, or the system gives none) every text looks for the listener.
  void Start() {
    if (counter_ == nullptr) counter_ = MapDebugListeners(root_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    watch_ = inotify_init1(IN_CLOEXEC);
    watched_ = false;
    if (watch_ >= 0 && inotify_add_watch(watch_, root_.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
      try {
        std::thread([this, watch = watch_] { Watch(watch); }).detach();
        watched_ = true;
      } catch (const std::system_error&) {
      }
    }
    if (!watched_ && watch_ >= 0) {
      close(watch_);
      watch_ = -1;
    }
    Connect();
  }

  // The watch's thread: marks each appearance until the watch ends (its folder went, or the
  // descriptor was let go after a fork), and from then on every text looks.
  void Watch(int watch) {
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t n = read(watch, events, sizeof events);
      if (n < 0 && errno == EINTR) continue;
      bool over = n <= 0;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        over = over || (event->mask & IN_IGNORED) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      appeared_.store(true, std::memory_order_release);
      if (over) {
        std::lock_guard<std::mutex> lock(mu_);
        if (watch == watch_) watched_ = false;
        return;
      }
    }
  }

  // True when something may have appeared in the folder since the last look.
  bool Changed() {
    if (!watched_) return true;
    return appeared_.exchange(false, std::memory_order_acq_rel);
  }

  bool Connect() {
    // What appeared until now is seen by this look; what appears after it, by the next.
    appeared_.store(false, std::memory_order_release);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address_), size_) == 0;
    if (!connected_) {
      // A datagram socket that failed to connect stays unconnected; one that was connected to a
      // listener that has gone is set free of it.
      sockaddr none{};
      none.sa_family = AF_UNSPEC;
      (void)connect(fd_, &none, sizeof none);
    }
    return connected_;
  }

  const std::string root_, path_;
  sockaddr_un address_{};
  socklen_t size_ = 0;
  std::mutex mu_;
  int fd_ = -1;
  int watch_ = -1;
  // Written with the lock held; Wanted reads them without it.
  std::atomic<bool> watched_{false};  // a thread watches the folder
  std::atomic<bool> connected_{false};
  std::atomic<bool> forked_{false};
  std::atomic<bool> appeared_{false};
  // Set once with the lock held, read without it.
  std::atomic<DebugListenerCount*> counter_{nullptr};
};

Listener* Listener::the_listener = nullptr;

// The file TULMEX_DEBUG names, opened for appending as the runtime folder's own files are: a link
// is not followed, and only a regular file of the caller's own is taken, so that a link or a file
// planted by another user cannot turn the texts into a write to a file of the caller's choosing
// elsewhere. Non-blocking, so that a FIFO in its place cannot hold the process. -1 with *why.
int OpenDebugFile(const std::string& path, std::string* why) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
  } else if (st.st_uid != geteuid()) {
    *why = "it belongs to another user";
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

struct Channel {
  int fd = -1;
  Listener* listener = nullptr;

  Channel() {
    // The channel's own setting, read without the notes on the settings: those notes come
    // through this channel.
    const Settings& s = QuietSettings();
    if (s.debug == "stderr") {
      fd = STDERR_FILENO;
    } else if (!s.debug.empty()) {
      std::string why;
      fd = OpenDebugFile(s.debug, &why);
      if (fd < 0) {
        // Asked for texts, the user gets them where they will be seen, with the reason. The note
        // goes straight out: the channel is not there yet for NoteOnce.
        fd = STDERR_FILENO;
        const std::string note = std::string(kNotePrefix) + "TULMEX_DEBUG=\"" + s.debug +
                                 "\" cannot be opened (" + why +
                                 "); writing the debug texts to stderr instead\n";
        WriteAll(fd, note.c_str(), note.size());
      }
    } else {
      listener = new Listener(s.root);  // never destroyed: texts may come while statics go
    }
  }
};

Channel& TheChannel() {
  static Channel channel;
  return channel;
}

}  // namespace

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  Channel& channel = TheChannel();
  const size_t length = std::strlen(text);
  if (channel.listener != nullptr) {
    channel.listener->Send(text, length);
    return;
  }
  if (channel.fd < 0) return;
  static std::mutex mu;  // one text is written whole before the next
  std::lock_guard<std::mutex> lock(mu);
  WriteAll(channel.fd, text, length);
}

// TULMEX_DEBUG names stderr or a file: every text is written there.
BOOL DebugTextWanted() {
  Channel& channel = TheChannel();
  if (channel.listener != nullptr) return channel.listener->Wanted() ? 1 : 0;
  return channel.fd >= 0 ? 1 : 0;
}

namespace {
// The POSIX layer's notes go out through the channel from the moment the library is loaded.
const bool g_notes_go_out = (SetNoteWriter(&OutputDebugStringA), true);
}  // namespace

}  // namespace tmx::posix
