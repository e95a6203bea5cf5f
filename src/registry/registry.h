// One registry, opened for its data directory: the owner of everything a
// process keeps about nodes.yaml between calls (the parsed registry and the
// replies derived from it, the "may have changed" notices, the queue of
// changes waiting to be saved together, the inotify watch of the
// directory). Whoever needs the registry (the API, the pages, the webhook,
// the nodes commands) is handed this object; nothing looks it up by path.
// Thread-safe. Two Registry objects for one file behave like two processes:
// the directory lock keeps their changes apart, and each sees the other's
// saves at its next read (and through its watch, when it runs one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "registry/audit.h"
#include "registry/cache.h"
#include "registry/store.h"
#include "registry/watch.h"
#include "util/error.h"
#include "util/mutex.h"

namespace brenlow {

// The step of Update that failed.
enum class UpdateStep {
  kLoad,    // locking or reading the registry: nothing was changed
  kChange,  // the change refused: nothing of it was saved
  kSave,    // writing the registry: the file is as it was before
};

struct UpdateError {
  UpdateStep step;
  Error error;
};

template <class T>
using UpdateResult = tl::expected<T, UpdateError>;

// The most changes one save carries. Far more than the server ever has
// waiting at once; the bound only keeps a flood of callers in one process
// from making one batch, and so one failed save, unbounded.
inline constexpr size_t kMaxChangesPerSave = 1000;

// What Update has done on one Registry so far, for tests and benchmarks to
// see how many changes share a save.
struct CommitCounts {
  uint64_t saves = 0;    // saves made by Update that succeeded
  uint64_t changes = 0;  // the changes those saves carried
  uint64_t waiting = 0;  // calls of Update now under way
};

class Registry {
 public:
  // A change with its value set aside, so that the queue needs no template.
  using Change = std::function<Status(Store&)>;

  // The registry whose file is `nodesPath`; opening touches no file, so a
  // missing or damaged registry is reported by the calls that read it.
  explicit Registry(std::string nodesPath);
  // Stops the watch. No call may be under way.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string& nodesPath() const { return cache_.path(); }
  // The audit trail beside the registry (registry/audit.h).
  std::string audit_path() const { return AuditPath(nodesPath()); }

  // Returns the registry the file holds now, as RegistryCache::Get: the
  // kept snapshot while the file is provably unchanged, else the file read
  // and parsed anew. Errors: "reading nodes file: <cause>", "parsing nodes
  // file: <cause>".
  [[nodiscard]] Result<std::shared_ptr<const RegistrySnapshot>> Read() const {
    return cache_.Get();
  }

  // Calls `listener` after every save by Update and, while Watch runs, after
  // every change other processes make to the file (RegistryChanges).
  [[nodiscard]] RegistrySubscription Subscribe(RegistryChanges::Listener listener) {
    return changes_.Subscribe(std::move(listener));
  }

  // Starts the inotify watch of the registry's directory, so that listeners
  // hear of the nodes commands' and editors' changes too. Returns
  // RegistryWatch::Start's error: "watching registry: <cause>". Calling it
  // again while it runs does nothing.
  [[nodiscard]] Status Watch() EXCLUDES(watch_mu_);
  // Stops the watch and joins its thread; listeners then hear only of this
  // object's own saves. Idempotent.
  void StopWatch() EXCLUDES(watch_mu_);

  // The one way to change the registry: locks its directory (an exclusive
  // flock that the server and the nodes commands share), loads it, calls
  // `change(store)` and, when that succeeds, saves, then unlocks. `change`
  // returns Result<T> or Status; Update returns its value once the save
  // holding the change is on disk, fsyncs included. Each save gives the
  // listeners a notice before the calls it carries return.
  //
  // Calls that overlap are saved together: each waits in this Registry's
  // queue, and the first in the queue locks and loads once, runs the changes
  // of up to kMaxChangesPerSave waiting calls in the order they arrived,
  // each on the Store the one before left, saves once and hands every call
  // its own outcome. Hence `change`:
  // - must leave the Store as it was when it fails, because the changes
  //   beside it are saved from that same Store;
  // - may run on another caller's thread while its own caller waits, so it
  //   may use the caller's locals but not its thread-locals;
  // - must not call Update (the queue it would join waits for it).
  //
  // Every record the saved changes enrolled, decided or removed gets a line
  // in the audit trail, stamped with `actor`, appended and synced after the
  // save and before the lock is released; a batch that is not saved writes
  // none. A trail that cannot be written is logged, and the saved changes
  // still succeed: they are on disk.
  //
  // Errors, each as its step made it, so callers word and classify them:
  // - kLoad: "locking registry: <cause>" or Read's error, for every call of
  //   the batch; no change ran.
  // - kChange: the call's own `change` failed; the rest of its batch is
  //   still saved. A batch whose changes all fail is not saved at all.
  // - kSave: Store::Save's error, for every call of the batch whose change
  //   succeeded; the file is as it was. A change that throws (its caller
  //   gets the exception) also leaves its batch unsaved, with this step and
  //   an internal error for the others.
  template <class F>
  auto Update(F&& change, const Actor& actor = {});

  // Returns the counts as they are now.
  [[nodiscard]] CommitCounts CommitStats() const EXCLUDES(queue_mu_);

 private:
  struct Waiter;
  struct Batch;

  // Update without its value: waits in the queue until the save that holds
  // `change` is done. Returns Update's errors; rethrows what `change` throws.
  [[nodiscard]] tl::expected<void, UpdateError> Commit(const Change& change, const Actor& actor)
      EXCLUDES(queue_mu_);
  // The leader's work on the calls at the front of the queue.
  Batch RunBatch() EXCLUDES(queue_mu_);

  // The parsed registry kept between calls; Update's saves land in it.
  RegistryCache cache_;
  RegistryChanges changes_;

  mutable Mutex queue_mu_;
  // The calls of Update under way, oldest first, linked through the
  // waiters themselves. The oldest leads: it alone runs changes and unlinks
  // calls, so the calls of its batch stay put while it works; newcomers are
  // only appended behind them.
  Waiter* head_ GUARDED_BY(queue_mu_) = nullptr;
  Waiter* tail_ GUARDED_BY(queue_mu_) = nullptr;
  CommitCounts counts_ GUARDED_BY(queue_mu_);

  Mutex watch_mu_;
  std::unique_ptr<RegistryWatch> watch_ GUARDED_BY(watch_mu_);
};

template <class F>
auto Registry::Update(F&& change, const Actor& actor) {
  using Changed = std::invoke_result_t<F&, Store&>;
  using Value = typename Changed::value_type;
  using Out = UpdateResult<Value>;
  // The change's value waits here until its save has worked.
  std::optional<std::conditional_t<std::is_void_v<Value>, std::monostate, Value>> value;
  const Change erased = [&](Store& store) -> Status {
    Changed changed = change(store);
    if (!changed) return Fail(std::move(changed).error());
    if constexpr (std::is_void_v<Value>) {
      value.emplace();
    } else {
      value.emplace(std::move(*changed));
    }
    return {};
  };
  if (auto done = Commit(erased, actor); !done) {
    return Out(tl::unexpect, std::move(done).error());
  }
  if constexpr (std::is_void_v<Value>) {
    return Out();
  } else {
    return Out(std::move(*value));
  }
}

}  // namespace brenlow
