// The webhook's events, made from the lines of the audit trail: what a
// receiver is told of each change to the registry, and the reader that
// finds the lines appended since it last looked. Event making is pure and
// thread-safe; an AuditFollower is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/node.h"
#include "registry/store.h"
#include "util/error.h"

namespace brenlow::notify {

// Returns a node as the admin API shows it, as the text of a JSON object.
// The server passes the API's own encoder, so that a receiver and an API
// client see the same members.
using NodeEncoder = std::function<std::string(const Node&)>;

// One change, ready to post.
struct Event {
  std::string name;      // "node.enrolled", "node.approved", "node.denied", "node.removed"
  std::string node;      // the node's ID, for log lines
  std::string delivery;  // the same on every try, so a receiver can tell a replay
  std::string body;      // the exact bytes posted (and signed)
  // Approved, denied or removed: an administrator's decision, which a full
  // queue keeps before any enrollment.
  bool decision = false;
};

// Returns a new delivery ID: 32 lower-case hex digits from 16 random bytes.
// Errors: "making a delivery ID: getrandom ...: <reason>" (kIo).
[[nodiscard]] Result<std::string> NewDeliveryID();

// Returns the event name of an audit trail action ("enroll" gives
// "node.enrolled"), or "" for an action that has none.
[[nodiscard]] std::string EventName(std::string_view action);

// Returns the event of one line of the audit trail, or nullopt for a line
// that is not an entry or whose action has no event. The body is
// {"event","time","node","actor","delivery"}: time as the trail has it
// (RFC 3339, UTC), node the record of `registry` with the line's ID as
// `encode` shows it, or, for a node not in `registry` (removed since, or
// null: the registry could not be read), {"id","name"} from the line, and
// delivery `delivery` (from NewDeliveryID).
[[nodiscard]] std::optional<Event> EventFromAuditLine(std::string_view line, const Store* registry,
                                                      const NodeEncoder& encode,
                                                      std::string delivery);

// Reads the lines an audit trail gains. Rotation is followed: a file
// replaced (another inode), cut shorter than what was read, or whose bytes
// before the place reached are no longer the ones read there (cut, then
// written past that place between two looks) is read again from its start. A last line without its
// newline is left for the next read, since its writer may not be done with it.
class AuditFollower {
 public:
  explicit AuditFollower(std::string path) : path_(std::move(path)) {}

  // Passes over everything the trail holds now: lines written before the
  // server started were the business of an earlier one.
  void SkipToEnd();

  // Returns the whole lines appended since the last call (oldest first),
  // none when the file does not exist. Errors: "reading audit log: <cause>".
  [[nodiscard]] Result<std::vector<std::string>> ReadNew();

 private:
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uint64_t offset_ = 0;
  std::string before_;  // the last bytes read, which end at offset_
};

}  // namespace brenlow::notify
