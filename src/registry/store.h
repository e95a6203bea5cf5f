// The registry in memory: the records of nodes.yaml in file order, bound to
// the path they were loaded from. A Store is a plain value: loaded, changed
// and saved within one command or one request; it has no lock and must not
// be used from two threads at once. No operation saves by itself: every
// change goes through Registry::Update (registry/registry.h), which locks,
// loads, changes and saves.
//
// What keeps concurrent users of one registry apart:
// - Changes: Update holds an exclusive flock on the registry's directory
//   from load to save. It is the one guarantee against lost updates, and it
//   holds between threads of one process (each load for a change opens its
//   own descriptor) as well as between the server and the nodes commands.
// - Cost: the calls of Update that overlap on one Registry share one load
//   and one save (group commit), so that a burst of enrollments pays for one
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

  // Writes the whole registry to Path(), atomically: a temporary file in the
  // same directory is written, synced and renamed over the target, and the
  // directory is synced, so a failure leaves the previous file intact. A new
  // file gets mode 0644 and missing directories 0755 (before the umask); an
  // existing file keeps its mode. Errors: "creating directory: <cause>",
  // "marshaling nodes: <cause>", "writing nodes file: <cause>". The Store is
  // unchanged whatever the outcome.
  // When `written` is given, the text is made whole in memory and handed
  // back with its record boundaries once it is on disk; the text of every
  // record equal to one of `before` is then copied from `before`'s text,
  // where that registry was saved by this process (its text() is set).
  // Without `written`, the text is written piece by piece.
  [[nodiscard]] Status Save(RegistryText* written = nullptr,
                            const RegistrySnapshot* before = nullptr) const;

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
  // was loaded (or last forgot them), oldest first, without an actor:
  // Update stamps them with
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

  std::string path_;
  RandomSource random_ = SystemRandom;
  std::vector<AuditEntry> journal_;
};

}  // namespace brenlow
