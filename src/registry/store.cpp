#include "registry/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "metrics/metrics.h"
#include "registry/cache.h"
#include "registry/nodes_yaml.h"
#include "registry/watch.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/log.h"
#include "util/paths.h"

namespace brenlow {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewDirMode = 0755;

}  // namespace

Result<Store> Store::Load(std::string path) {
  Result<FileBytes> data = ReadFileBytes(path);
  if (!data) {
    const int err = data.error().sys_errno();
    if (err == ENOENT) return Store(std::move(path));
    return Fail(Error::Wrap("reading nodes file", data.error()));
  }
  return FromText(std::move(path), data->view());
}

Result<Store> Store::FromText(std::string path, std::string_view text) {
  Result<std::vector<Node>> nodes = ParseNodesYaml(text);
  if (!nodes) return Fail(Error::Wrap("parsing nodes file", nodes.error(), ErrorKind::kParse));
  Store store(std::move(path));
  store.Nodes = std::move(*nodes);
  return store;
}

Result<Store> Store::LoadForUpdate(std::string path) {
  const std::string dir = paths::Dir(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::shared_ptr<const void> lock;
  if (fd < 0) {
    if (errno != ENOENT) {
      return Fail(Error::Wrap("locking registry", Error::FromErrno(errno, "open", dir)));
    }
  } else {
    // The guard closes the descriptor, which releases the lock.
    lock = std::shared_ptr<const void>(new int(fd), [](const void* p) {
      const int* held = static_cast<const int*>(p);
      ::close(*held);
      delete held;
    });
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        return Fail(Error::Wrap("locking registry", Error::FromErrno(errno, "flock", dir)));
      }
    }
  }
  Result<std::shared_ptr<const RegistrySnapshot>> read = RegistryCache::ForPath(path).Get();
  if (!read) return Fail(read.error());
  Store store = (*read)->store();
  store.lock_ = std::move(lock);
  store.base_ = std::move(*read);
  return store;
}

Status Store::Save(RegistryText* written) const {
  const metrics::ScopedTimer timing(metrics::RegistrySaveSeconds());
  if (auto s = MakeDirs(paths::Dir(path_), kNewDirMode); !s) {
    return Fail(Error::Wrap("creating directory", s.error()));
  }
  if (written != nullptr) {
    const RegistryText* before = base_ ? base_->text() : nullptr;
    Result<RegistryText> text =
        EncodeNodesYaml(Nodes, before != nullptr ? &base_->store().Nodes : nullptr, before);
    if (!text) return Fail(Error::Wrap("marshaling nodes", text.error()));
    auto write_content = [&](int fd, const std::string& tmp) {
      return WriteAll(fd, text->text, tmp);
    };
    if (auto s = ReplaceFile(path_, write_content, {.new_file_mode = kNewFileMode}); !s) {
      return Fail(Error::Wrap("writing nodes file", s.error()));
    }
    *written = std::move(*text);
    return {};
  }
  if (Status s = CheckNodesWritable(Nodes); !s) {
    return Fail(Error::Wrap("marshaling nodes", s.error()));
  }
  auto write_content = [&](int fd, const std::string& tmp) {
    return WriteNodesYaml(Nodes, [&](std::string_view chunk) { return WriteAll(fd, chunk, tmp); });
  };
  if (auto s = ReplaceFile(path_, write_content, {.new_file_mode = kNewFileMode}); !s) {
    return Fail(Error::Wrap("writing nodes file", s.error()));
  }
  return {};
}

namespace {

// One call of Update, from the moment it joins its queue until it returns.
// The leader of its batch fills in the outcome without the queue's mutex:
// the waiter reads it only after seeing `done` under that mutex.
struct Waiter {
  Waiter(const update_internal::Change& c, const Actor& a) : change(c), actor(a) {}

  const update_internal::Change& change;
  const Actor& actor;
  std::condition_variable wake;
  Waiter* next = nullptr;  // the call that arrived after this one
  bool done = false;
  tl::expected<void, UpdateError> outcome;
  std::exception_ptr thrown;  // what `change` threw, rethrown by its caller
};

// The calls of Update on one path, oldest first. The oldest leads: it is the
// only one that runs changes or unlinks calls, so the calls of its batch stay
// put while it works; newcomers are only ever appended behind them. Linked
// through the waiters themselves, so leading a batch allocates nothing.
struct Line {
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
};

struct Queues {
  std::mutex mu;
  std::unordered_map<std::string, Line> lines;  // by registry path; guarded by mu
  CommitCounts counts;                          // guarded by mu
};

// Never destroyed: a thread may still be saving while the process exits.
Queues& TheQueues() {
  static Queues* queues = new Queues;
  return *queues;
}

// Runs `step`, turning an escaping exception into an error, so that a
// leader always gets to hand its batch their outcomes.
template <class F>
Status Contained(F&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return Fail(std::string("unexpected exception: ") + e.what());
  } catch (...) {
    return Fail("unexpected exception");
  }
}

// What a leader did: how many calls its batch took from the front of the
// line, and how many changes its save carried (0 when nothing was saved).
struct Batch {
  size_t calls = 0;
  size_t saved = 0;
};

// The leader's work: one lock and load, every change of the batch in turn,
// one save; sets each call's outcome. The batch is every call queued once the
// Store is loaded (up to kMaxChangesPerSave), so that calls arriving while
// the lock is awaited and the file read are not left for the next round.
Batch RunBatch(Queues& q, const Line& line, const std::string& path) {
  std::optional<Store> store;
  Status loaded = Contained([&]() -> Status {
    Result<Store> s = Store::LoadForUpdate(path);
    if (!s) return Fail(s.error());
    store.emplace(std::move(*s));
    return {};
  });

  Batch batch;
  Waiter* first = nullptr;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    first = line.head;
    for (Waiter* w = first; w != nullptr && batch.calls < kMaxChangesPerSave; w = w->next) {
      ++batch.calls;
    }
  }
  // Only the leader unlinks calls, so these stay put; `next` of the last
  // one may change under the mutex, and is never read here.
  auto each = [&](auto&& f) {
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
    saved = Fail("not saved: a change saved with it threw an exception");
  } else if (accepted > 0) {
    RegistryText text;
    saved = Contained([&] { return store->Save(&text); });
    if (saved) {
      // Still under the lock, so the trail's lines follow the order of the
      // saves they belong to, across processes too.
      if (Status s = AppendAudit(AuditPath(path), trail); !s) {
        log::Printf("error: " + s.error().message() + " (the changes themselves are saved)");
      }
    }
    // The next reader, or the next batch, takes the registry as saved
    // instead of parsing the file again. The stat is taken under the lock,
    // so no other Update can have replaced the file since the save.
    struct stat written;
    if (saved && ::stat(path.c_str(), &written) == 0) {
      store->Unlock();
      RegistryCache::ForPath(path).Remember(std::move(*store), written, std::move(text));
    }
  }
  store.reset();  // releases the directory lock before anyone is woken
  // After Remember, so that whoever looks again is handed the registry as
  // saved rather than parsing it.
  if (threw == nullptr && accepted > 0 && saved) RegistryChanges::ForPath(path).Notify();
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

}  // namespace

namespace update_internal {

tl::expected<void, UpdateError> Commit(std::string path, const Change& change, const Actor& actor) {
  Queues& q = TheQueues();
  Waiter self(change, actor);
  std::unique_lock<std::mutex> lock(q.mu);
  Line& line = q.lines[path];
  (line.tail != nullptr ? line.tail->next : line.head) = &self;
  line.tail = &self;
  ++q.counts.waiting;
  self.wake.wait(lock, [&] { return self.done || line.head == &self; });

  if (!self.done) {
    lock.unlock();
    const Batch batch = RunBatch(q, line, path);
    lock.lock();
    for (size_t i = 0; i < batch.calls; ++i) {
      Waiter* w = line.head;
      line.head = w->next;
      w->done = true;
      // Under the mutex: once it is released the waiter may return and
      // take its condition variable with it.
      if (w != &self) w->wake.notify_one();
    }
    if (batch.saved > 0) {
      ++q.counts.saves;
      q.counts.changes += batch.saved;
    }
    if (line.head != nullptr) {
      line.head->wake.notify_one();
    } else {
      q.lines.erase(path);
    }
  }

  --q.counts.waiting;
  if (self.thrown) std::rethrow_exception(self.thrown);
  return std::move(self.outcome);
}

}  // namespace update_internal

CommitCounts CommitStats() {
  Queues& q = TheQueues();
  std::lock_guard<std::mutex> lock(q.mu);
  return q.counts;
}

}  // namespace brenlow
