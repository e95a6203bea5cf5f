#include "registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/log.h"
#include "util/paths.h"

namespace brenlow {
namespace {

// Takes an exclusive flock on the registry's directory, so that the
// load-change-save cycles of every process sharing the registry (the
// server, the nodes commands) follow one another instead of overwriting each
// other; waits while another holds it. No lock file is made. A missing
// directory gives an empty Fd and no error: there is nothing to lose until
// the first save creates it. Closing the Fd releases the lock. Errors:
// "locking registry: <cause>".
Result<Fd> LockDirectory(const std::string& nodesPath) {
  const std::string dir = paths::Dir(nodesPath);
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Fd();
    return Fail(Error::Wrap("locking registry", Error::FromErrno(errno, "open", dir)));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return Fail(Error::Wrap("locking registry", Error::FromErrno(errno, "flock", dir)));
    }
  }
  return fd;
}

// Runs `step`, turning an escaping exception into an error, so that a
// leader always gets to hand its batch their outcomes.
template <class F>
Status Contained(F&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return Fail(std::string("unexpected exception: ") + e.what(), ErrorKind::kInternal);
  } catch (...) {
    return Fail("unexpected exception", ErrorKind::kInternal);
  }
}

}  // namespace

// One call of Update, from the moment it joins the queue until it returns.
// The leader of its batch fills in the outcome without the queue's mutex:
// the waiter reads it only after seeing `done` under that mutex.
struct Registry::Waiter {
  Waiter(const Change& c, const Actor& a) : change(c), actor(a) {}

  const Change& change;
  const Actor& actor;
  CondVar wake;
  Waiter* next = nullptr;  // the call that arrived after this one
  bool done = false;
  tl::expected<void, UpdateError> outcome;
  std::exception_ptr thrown;  // what `change` threw, rethrown by its caller
};

// What a leader did: how many calls its batch took from the front of the
// queue, and how many changes its save carried (0 when nothing was saved).
struct Registry::Batch {
  size_t calls = 0;
  size_t saved = 0;
};

Registry::Registry(std::string nodesPath) : cache_(std::move(nodesPath)) {}

Registry::~Registry() { StopWatch(); }

Status Registry::Watch() {
  MutexLock lock(watch_mu_);
  if (watch_) return {};
  Result<std::unique_ptr<RegistryWatch>> watch = RegistryWatch::Start(nodesPath(), changes_);
  if (!watch) return Fail(watch.error());
  watch_ = std::move(*watch);
  return {};
}

void Registry::StopWatch() {
  std::unique_ptr<RegistryWatch> stopping;
  {
    MutexLock lock(watch_mu_);
    stopping = std::move(watch_);
  }
  // Destroyed outside the mutex: its thread may be giving a notice.
  stopping.reset();
}

CommitCounts Registry::CommitStats() const {
  MutexLock lock(queue_mu_);
  return counts_;
}

// The leader's work: one lock and load, every change of the batch in turn,
// one save; sets each call's outcome. The batch is every call queued once the
// Store is loaded (up to kMaxChangesPerSave), so that calls arriving while
// the lock is awaited and the file read are not left for the next round.
Registry::Batch Registry::RunBatch() {
  const std::string& path = nodesPath();
  std::optional<Store> store;
  Fd dir_lock;
  std::shared_ptr<const RegistrySnapshot> base;
  Status loaded = Contained([&]() -> Status {
    Result<Fd> locked = LockDirectory(path);
    if (!locked) return Fail(locked.error());
    dir_lock = std::move(*locked);
    Result<std::shared_ptr<const RegistrySnapshot>> read = cache_.Get();
    if (!read) return Fail(read.error());
    base = std::move(*read);
    store.emplace(base->store());
    return {};
  });

  Batch batch;
  Waiter* first = nullptr;
  {
    MutexLock lock(queue_mu_);
    first = head_;
    for (Waiter* w = first; w != nullptr && batch.calls < kMaxChangesPerSave; w = w->next) {
      ++batch.calls;
    }
  }
  // Only the leader unlinks calls, so these stay put; `next` of the last
  // one may change under the mutex, and is never read here.
  auto each = [&](auto&& f) NO_THREAD_SAFETY_ANALYSIS {
    Waiter* w = first;
    for (size_t i = 0; i < batch.calls; ++i) {
      Waiter* after = i + 1 < batch.calls ? w->next : nullptr;
      f(*w);
      w = after;
    }
  };

  if (!loaded) {
    each([&](Waiter& w) {
      w.outcome = tl::unexpected(UpdateError{UpdateStep::kLoad, loaded.error()});
    });
    return batch;
  }
  size_t accepted = 0;
  const Waiter* threw = nullptr;
  std::vector<AuditEntry> trail;
  each([&](Waiter& w) {
    if (threw != nullptr) return;
    const size_t before = store->ChangesMade().size();
    try {
      Status changed = w.change(*store);
      if (changed) {
        ++accepted;
        const std::vector<AuditEntry>& made = store->ChangesMade();
        for (size_t i = before; i < made.size(); ++i) {
          trail.push_back(made[i]);
          trail.back().actor = w.actor;
        }
      } else {
        store->ForgetChangesAfter(before);
        w.outcome = tl::unexpected(UpdateError{UpdateStep::kChange, changed.error()});
      }
    } catch (...) {
      w.thrown = std::current_exception();
      threw = &w;
    }
  });
  // A change that threw may have left the Store half changed, so nothing of
  // the batch is saved; the changes after it never ran.
  Status saved;
  if (threw != nullptr) {
    saved = Fail("not saved: a change saved with it threw an exception", ErrorKind::kInternal);
  } else if (accepted > 0) {
    RegistryText text;
    saved = Contained([&] { return store->Save(&text, base.get()); });
    if (saved) {
      // Still under the lock, so the trail's lines follow the order of the
      // saves they belong to, across processes too.
      if (Status s = AppendAudit(audit_path(), trail); !s) {
        log::Printf("error: " + s.error().message() + " (the changes themselves are saved)");
      }
    }
    // The next reader, or the next batch, takes the registry as saved
    // instead of parsing the file again. The stat is taken under the lock,
    // so no other Update can have replaced the file since the save.
    struct stat written;
    if (saved && ::stat(path.c_str(), &written) == 0) {
      // Kept, the registry it was loaded from would hold every registry
      // before it alive.
      base.reset();
      cache_.Remember(std::move(*store), written, std::move(text));
    }
  }
  store.reset();
  base.reset();
  dir_lock = Fd();  // released before anyone is woken
  // After Remember, so that whoever looks again is handed the registry as
  // saved rather than parsing it.
  if (threw == nullptr && accepted > 0 && saved) changes_.Notify();
  if (!saved) {
    each([&](Waiter& w) {
      if (&w != threw && w.outcome) {
        w.outcome = tl::unexpected(UpdateError{UpdateStep::kSave, saved.error()});
      }
    });
    return batch;
  }
  batch.saved = accepted;
  return batch;
}

tl::expected<void, UpdateError> Registry::Commit(const Change& change, const Actor& actor) {
  Waiter self(change, actor);
  MutexLock lock(queue_mu_);
  (tail_ != nullptr ? tail_->next : head_) = &self;
  tail_ = &self;
  ++counts_.waiting;
  while (!self.done && head_ != &self) self.wake.Wait(queue_mu_);

  if (!self.done) {
    lock.Unlock();
    const Batch batch = RunBatch();
    lock.Lock();
    for (size_t i = 0; i < batch.calls; ++i) {
      Waiter* w = head_;
      head_ = w->next;
      w->done = true;
      // Under the mutex: once it is released the waiter may return and
      // take its condition variable with it.
      if (w != &self) w->wake.Signal();
    }
    if (head_ == nullptr) tail_ = nullptr;
    if (batch.saved > 0) {
      ++counts_.saves;
      counts_.changes += batch.saved;
    }
    if (head_ != nullptr) head_->wake.Signal();
  }

  --counts_.waiting;
  if (self.thrown) std::rethrow_exception(self.thrown);
  return std::move(self.outcome);
}

}  // namespace brenlow
