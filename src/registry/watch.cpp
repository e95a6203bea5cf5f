#include "registry/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "util/fd.h"
#include "util/paths.h"

namespace brenlow {
namespace {

// What happens to the registry's file. IN_MODIFY is left out: a file written
// in place is read once it is closed, not halfway.
constexpr uint32_t kFileEvents =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_ATTRIB;
// What happens to the directory itself: it goes, or is renamed away.
constexpr uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// A burst is over once the directory has been quiet this long, and is cut
// short after the second value, so that a directory that never rests still
// gives a notice in time.
constexpr std::chrono::milliseconds kSettle{50};
constexpr std::chrono::milliseconds kLongestBurst{400};
// How often a directory that went is looked for again.
constexpr std::chrono::seconds kRewatch{1};

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

RegistrySubscription RegistryChanges::Subscribe(Listener listener) {
  MutexLock lock(mu_);
  const uint64_t id = next_++;
  listeners_.emplace(id, std::move(listener));
  return RegistrySubscription(this, id);
}

void RegistryChanges::Notify() {
  MutexLock lock(mu_);
  for (auto& [id, listener] : listeners_) listener();
}

void RegistryChanges::Unsubscribe(uint64_t id) {
  MutexLock lock(mu_);
  listeners_.erase(id);
}

RegistrySubscription& RegistrySubscription::operator=(RegistrySubscription&& o) noexcept {
  if (this != &o) {
    Reset();
    changes_ = o.changes_;
    id_ = o.id_;
    o.changes_ = nullptr;
  }
  return *this;
}

void RegistrySubscription::Reset() {
  if (changes_ != nullptr) changes_->Unsubscribe(id_);
  changes_ = nullptr;
}

struct RegistryWatch::Impl {
  Impl(std::string p, RegistryChanges& n, int inotify_fd, int stop_fd)
      : path(std::move(p)),
        notices(n),
        dir(paths::Dir(path)),
        name(BaseName(path)),
        inotify(inotify_fd),
        stop(stop_fd) {}

  const std::string path;
  RegistryChanges& notices;
  const std::string dir;
  const std::string name;  // of the registry's file in `dir`
  Fd inotify;
  Fd stop;      // an eventfd, readable once the watch is to end
  int wd = -1;  // the directory's watch; -1 while it is away. Thread only, after Start.
  std::thread thread;

  // Watches `dir` as the path names it now; false when it cannot.
  bool AddWatch() {
    wd = ::inotify_add_watch(inotify.get(), dir.c_str(), kFileEvents | kDirectoryGone | IN_ONLYDIR);
    return wd >= 0;
  }

  // Waits up to `timeout_ms` (-1: for ever) for events; false when the
  // watch is to end.
  bool Wait(int timeout_ms, bool& readable) {
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 2, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
    readable = (fds[0].revents & POLLIN) != 0;
    return true;
  }

  // Reads the events waiting; returns whether one concerns the registry.
  bool Drain() {
    alignas(inotify_event) char buf[16 << 10];
    bool relevant = false;
    for (;;) {
      const ssize_t n = ::read(inotify.get(), buf, sizeof buf);
      if (n <= 0) break;  // EAGAIN: none left
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // Events were lost: any of them may have been the registry's.
        if ((ev->mask & IN_Q_OVERFLOW) != 0) relevant = true;
        // The last events of a watch given up below.
        if (ev->wd != wd || wd < 0) continue;
        if ((ev->mask & kDirectoryGone) != 0) {
          relevant = true;
          // A directory renamed away is still watched under its new name;
          // the registry's path now leads elsewhere, or nowhere.
          if ((ev->mask & IN_IGNORED) == 0) ::inotify_rm_watch(inotify.get(), wd);
          wd = -1;
        } else if (ev->len > 0 && name == ev->name) {
          relevant = true;
        }
      }
    }
    return relevant;
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    for (;;) {
      bool readable = false;
      if (!Wait(wd >= 0 ? -1 : static_cast<int>(milliseconds(kRewatch).count()), readable)) return;
      bool changed = readable && Drain();
      // Whatever happened while the directory was away is news.
      if (wd < 0 && AddWatch()) changed = true;
      if (!changed) continue;
      const Clock::time_point cutoff = Clock::now() + kLongestBurst;
      for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(cutoff - Clock::now());
        if (left.count() <= 0) break;
        bool more = false;
        if (!Wait(static_cast<int>(std::min(left, kSettle).count()), more)) return;
        if (!more) break;
        Drain();
      }
      notices.Notify();
    }
  }
};

Result<std::unique_ptr<RegistryWatch>> RegistryWatch::Start(const std::string& path,
                                                           RegistryChanges& notices) {
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) {
    return Fail(Error::Wrap("watching registry", Error::FromErrno(errno, "inotify_init", path)));
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    const int err = errno;
    ::close(in);
    return Fail(Error::Wrap("watching registry", Error::FromErrno(err, "eventfd", path)));
  }
  auto impl = std::make_unique<Impl>(path, notices, in, stop);
  if (!impl->AddWatch()) {
    return Fail(
        Error::Wrap("watching registry", Error::FromErrno(errno, "inotify_add_watch", impl->dir)));
  }
  return std::unique_ptr<RegistryWatch>(new RegistryWatch(std::move(impl)));
}

RegistryWatch::RegistryWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

RegistryWatch::~RegistryWatch() {
  const uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  impl_->thread.join();
}

}  // namespace brenlow
