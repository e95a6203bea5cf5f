// The registry in memory: the records of nodes.yaml in file order, bound to
// the path they were loaded from. A Store is loaded, changed and saved within
// one command or one request; it has no lock and must not be used from two
// threads at once. No operation saves by itself: every change goes through
// Update, which locks, loads, changes and saves.
//
// What keeps concurrent users of one registry apart:
// - Changes: Update holds an exclusive flock on the registry's directory
//   from load to save. It is the one guarantee against lost updates, and it
//   holds between threads of one process (each load for a change opens its
//   own descriptor) as well as between the server and the nodes commands.
// - Cost: the calls of Update that overlap in one process share one load and
//   one save (group commit), so that a burst of enrollments pays for one
//   pair of fsyncs rather than one pair each. Update is thread-safe.
// - Reads: Load takes no lock. A save replaces the file by rename, so a
//   reader sees either the whole old registry or the whole new one.
// - Threads: the server runs registry requests on its blocking lane, a pool
//   of threads (http/server.h), which keeps file work off the threads that
//   serve connections; reads there run side by side, and changes meet in
//   Update's queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "registry/audit.h"
#include "registry/node.h"
#include "util/error.h"
#include "util/random.h"

namespace brenlow {

class RegistrySnapshot;
struct RegistryText;

// Fills the buffer with bytes fit for secrets, or fails.
using RandomSource = std::function<Status(std::span<unsigned char>)>;

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Reads the registry at `path`. A missing file (or missing directory on
  // the way) gives an empty Store and no error, and creates nothing. Errors:
  // "reading nodes file: <cause>" when the file cannot be read,
  // "parsing nodes file: <cause>" when its content is not a registry.
  [[nodiscard]] static Result<Store> Load(std::string path);

  // The registry held by `text`, the content of the file at `path`. Errors:
  // "parsing nodes file: <cause>" (kParse), as Load.
  [[nodiscard]] static Result<Store> FromText(std::string path, std::string_view text);

  // Load for a change: like Load, and the returned Store also holds an
  // exclusive advisory lock (flock) on the registry's directory until it is
  // destroyed, so that the load-change-save cycles of every process sharing
  // the registry (the server, the nodes commands) follow one another instead
  // of overwriting each other. No lock file is made. Waits while another
  // process holds the lock. A missing directory is not locked: there is
  // nothing to lose until the first save creates it. Errors as Load, and
  // "locking registry: <cause>" when the directory cannot be locked. The
  // registry comes through the process's RegistryCache for `path`, so it is
  // parsed only when the file changed since this process last read or saved
  // it. Used by Update; call that instead.
  [[nodiscard]] static Result<Store> LoadForUpdate(std::string path);

  // Writes the whole registry to Path(), atomically: a temporary file in the
  // same directory is written, synced and renamed over the target, and the
  // directory is synced, so a failure leaves the previous file intact. A new
  // file gets mode 0644 and missing directories 0755 (before the umask); an
  // existing file keeps its mode. Errors: "creating directory: <cause>",
  // "marshaling nodes: <cause>", "writing nodes file: <cause>". The Store is
  // unchanged whatever the outcome.
  // When `written` is given, the text is made whole in memory and handed
  // back with its record boundaries once it is on disk; a Store from
  // LoadForUpdate then copies the text of the records it did not change
  // from the registry it was loaded from, where that one was saved by this
  // process. Without it, the text is written piece by piece.
  [[nodiscard]] Status Save(RegistryText* written = nullptr) const;

  // Releases the directory lock of LoadForUpdate now rather than when the
  // last copy of this Store goes.
  void Unlock() { lock_.reset(); }

  const std::string& Path() const { return path_; }
  const std::vector<Node>& List() const { return Nodes; }

  // Enrolls a machine: refuses a name held by a pending record ("pending
  // enrollment already exists for <quoted name>"), then sets a fresh ID and
  // token, status "pending" and the creation time, and appends the record.
  // The ID differs from every stored record's ID: one that repeats is drawn
  // again, up to 16 draws in all, after which Add fails with "generating
  // node ID: each of 16 draws matched an existing ID" (kInternal). Errors
  // from the random source: "generating node ID: <cause>", "generating
  // token: <cause>". Returns the stored record, valid until the list next
  // grows or shrinks.
  [[nodiscard]] Result<Node*> Add(Node node);

  // The first record with exactly this ID; "node <quoted id> not found".
  [[nodiscard]] Result<Node*> GetByID(std::string_view id);
  // The first record with exactly this token; "node not found".
  [[nodiscard]] Result<Node*> GetByToken(std::string_view token);
  // The same lookups in a registry that is only read.
  [[nodiscard]] Result<const Node*> GetByID(std::string_view id) const;
  [[nodiscard]] Result<const Node*> GetByToken(std::string_view token) const;
  // Copies of the pending records, in stored order.
  std::vector<Node> ListPending() const;

  // Moves a pending record to "approved" and stamps ApprovedAt. Errors:
  // "node <quoted id> not found", "node <quoted id> is <status>, not pending".
  [[nodiscard]] Result<Node*> Approve(std::string_view id);
  // Moves a pending record to "denied"; same errors as Approve.
  [[nodiscard]] Result<Node*> Deny(std::string_view id);
  // Deletes the first record with this ID; "node <quoted id> not found".
  [[nodiscard]] Status Remove(std::string_view id);

  // The changes Add, Approve, Deny and Remove made to this Store since it
  // was loaded, oldest first, without an actor: Update stamps them with
  // the caller's and appends them to the audit trail once they are saved.
  const std::vector<AuditEntry>& ChangesMade() const { return journal_; }
  // Forgets the changes recorded after the first `n` (a change refused
  // after it began is not in the trail).
  void ForgetChangesAfter(size_t n) {
    if (n < journal_.size()) journal_.resize(n);
  }

  // Replaces the random source (tests simulate its failure).
  void SetRandomSource(RandomSource source) { random_ = std::move(source); }

  std::vector<Node> Nodes;

 private:
  // "node-" and 8 hex digits from the random source, unlike every stored ID.
  [[nodiscard]] Result<std::string> FreshID() const;
  void Journal(std::string_view action, const Node& n);

  friend class RegistryCache;

  std::string path_;
  RandomSource random_ = SystemRandom;
  // The directory lock of LoadForUpdate; released with the last copy.
  std::shared_ptr<const void> lock_;
  // The registry LoadForUpdate copied this one from, whose written text
  // Save may reuse.
  std::shared_ptr<const RegistrySnapshot> base_;
  std::vector<AuditEntry> journal_;
};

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

namespace update_internal {
// A change with its value set aside, so that the queue needs no template.
using Change = std::function<Status(Store&)>;
// Update without its value: waits in the queue of `path` until the save that
// holds `change` is done. Returns Update's errors; rethrows what `change`
// throws.
[[nodiscard]] tl::expected<void, UpdateError> Commit(std::string path, const Change& change,
                                                     const Actor& actor);
}  // namespace update_internal

// The one way to change the registry at `path`: locks it (as LoadForUpdate),
// loads it, calls `change(store)` and, when that succeeds, saves, then
// unlocks. `change` returns Result<T> or Status; Update returns its value
// once the save holding the change is on disk, fsyncs included. Each save
// gives RegistryChanges::ForPath(path) a notice (registry/watch.h) before
// the calls it carries return.
//
// Calls that overlap in one process are saved together: each waits in a
// queue per `path`, and the first in the queue locks and loads once, runs
// the changes of up to kMaxChangesPerSave waiting calls in the order they
// arrived, each on the Store the one before left, saves once and hands every
// call its own outcome. Hence `change`:
// - must leave the Store as it was when it fails, because the changes
//   beside it are saved from that same Store;
// - may run on another caller's thread while its own caller waits, so it
//   may use the caller's locals but not its thread-locals;
// - must not call Update (the queue it would join waits for it).
//
// Every record the saved changes enrolled, decided or removed gets a line
// in the audit trail beside the registry (registry/audit.h), stamped with
// `actor`, appended and synced after the save and before the lock is
// released; a batch that is not saved writes none. A trail that cannot be
// written is logged, and the saved changes still succeed: they are on disk.
//
// Errors, each as its step made it, so callers word and classify them:
// - kLoad: LoadForUpdate's error, for every call of the batch; no change ran.
// - kChange: the call's own `change` failed; the rest of its batch is still
//   saved. A batch whose changes all fail is not saved at all.
// - kSave: Save's error, for every call of the batch whose change succeeded;
//   the file is as it was. A change that throws (its caller gets the
//   exception) also leaves its batch unsaved, with this step and an
//   internal error for the others.
template <class F>
auto Update(std::string path, F&& change, const Actor& actor = {}) {
  using Changed = std::invoke_result_t<F&, Store&>;
  using Value = typename Changed::value_type;
  using Out = UpdateResult<Value>;
  // The change's value waits here until its save has worked.
  std::optional<std::conditional_t<std::is_void_v<Value>, std::monostate, Value>> value;
  const update_internal::Change erased = [&](Store& store) -> Status {
    Changed changed = change(store);
    if (!changed) return Fail(std::move(changed).error());
    if constexpr (std::is_void_v<Value>) {
      value.emplace();
    } else {
      value.emplace(std::move(*changed));
    }
    return {};
  };
  if (auto done = update_internal::Commit(std::move(path), erased, actor); !done) {
    return Out(tl::unexpect, std::move(done).error());
  }
  if constexpr (std::is_void_v<Value>) {
    return Out();
  } else {
    return Out(std::move(*value));
  }
}

// What Update has done in this process so far, for tests and benchmarks to
// see how many changes share a save.
struct CommitCounts {
  uint64_t saves = 0;    // saves made by Update that succeeded
  uint64_t changes = 0;  // the changes those saves carried
  uint64_t waiting = 0;  // calls of Update now under way
};

// Returns the counts as they are now. Thread-safe.
CommitCounts CommitStats();

}  // namespace brenlow
