// The registry in memory: the records of nodes.yaml in file order, bound to
// the path they were loaded from. A Store is loaded, changed and saved within
// one command or one request; it has no lock and must not be used from two
// threads at once. No operation saves by itself: every change goes through
// Update, which locks, loads, changes and saves.
//
// What keeps concurrent users of one registry apart:
// - Changes: Update holds an exclusive flock on the registry's directory
//   from load to save. It is the one guarantee against lost updates, and it
//   holds between threads of one process (each Update opens its own
//   descriptor) as well as between the server and the nodes commands.
// - Reads: Load takes no lock. A save replaces the file by rename, so a
//   reader sees either the whole old registry or the whole new one.
// - Order: the server runs registry requests one at a time on its serial
//   lane (api/server.cpp), which keeps blocking file work off the threads
//   that serve connections; the lane is not needed for correctness.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "registry/node.h"
#include "util/error.h"
#include "util/random.h"

namespace brenlow {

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
  // "locking registry: <cause>" when the directory cannot be locked. Used by
  // Update; call that instead.
  [[nodiscard]] static Result<Store> LoadForUpdate(std::string path);

  // Writes the whole registry to Path(), atomically: a temporary file in the
  // same directory is written, synced and renamed over the target, and the
  // directory is synced, so a failure leaves the previous file intact. A new
  // file gets mode 0644 and missing directories 0755 (before the umask); an
  // existing file keeps its mode. Errors: "creating directory: <cause>",
  // "marshaling nodes: <cause>", "writing nodes file: <cause>". The Store is
  // unchanged whatever the outcome.
  [[nodiscard]] Status Save() const;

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

  // Replaces the random source (tests simulate its failure).
  void SetRandomSource(RandomSource source) { random_ = std::move(source); }

  std::vector<Node> Nodes;

 private:
  // "node-" and 8 hex digits from the random source, unlike every stored ID.
  [[nodiscard]] Result<std::string> FreshID() const;

  std::string path_;
  RandomSource random_ = SystemRandom;
  // The directory lock of LoadForUpdate; released with the last copy.
  std::shared_ptr<const void> lock_;
};

// The step of Update that failed.
enum class UpdateStep {
  kLoad,    // locking or reading the registry: nothing was changed
  kChange,  // the change refused: nothing was saved
  kSave,    // writing the registry: the file is as it was before
};

struct UpdateError {
  UpdateStep step;
  Error error;
};

template <class T>
using UpdateResult = tl::expected<T, UpdateError>;

// The one way to change the registry at `path`: locks it (as LoadForUpdate),
// loads it, calls `change(store)` and, when that succeeds, saves, then
// unlocks. `change` returns Result<T> or Status; Update returns its value.
// Errors: the error of LoadForUpdate (kLoad), of `change` (kChange) or of
// Save (kSave), each unchanged, so callers word and classify them.
template <class F>
auto Update(std::string path, F&& change) {
  using Changed = std::invoke_result_t<F&, Store&>;
  using Out = UpdateResult<typename Changed::value_type>;
  Result<Store> store = Store::LoadForUpdate(std::move(path));
  if (!store) return Out(tl::unexpect, UpdateError{UpdateStep::kLoad, store.error()});
  Changed changed = change(*store);
  if (!changed) return Out(tl::unexpect, UpdateError{UpdateStep::kChange, changed.error()});
  if (Status saved = store->Save(); !saved) {
    return Out(tl::unexpect, UpdateError{UpdateStep::kSave, saved.error()});
  }
  if constexpr (std::is_void_v<typename Changed::value_type>) {
    return Out();
  } else {
    return Out(std::move(*changed));
  }
}

}  // namespace brenlow
