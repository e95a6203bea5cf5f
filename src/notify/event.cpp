#include "notify/event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "json/json.h"
#include "registry/audit.h"
#include "util/fd.h"
#include "util/hex.h"
#include "util/random.h"

namespace brenlow::notify {
namespace {

namespace json = boost::json;

// A trail that grew by more than this between two looks is read in pieces
// of it, so a burst of changes costs bounded memory.
constexpr size_t kPiece = size_t{1} << 20;
// How much of what was read is kept to recognise the file by. Each line
// holds a time to the millisecond, so the end of the last one read is not
// found at the same place of another file.
constexpr size_t kKeptBytes = 64;

// Returns whether the file `fd` holds `bytes` at `at`.
bool Holds(int fd, uint64_t at, const std::string& bytes) {
  std::string found(bytes.size(), '\0');
  size_t got = 0;
  while (got < found.size()) {
    const ssize_t n =
        ::pread(fd, found.data() + got, found.size() - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return found == bytes;
}

}  // namespace

std::string EventName(std::string_view action) {
  if (action == "enroll") return "node.enrolled";
  if (action == "approve") return "node.approved";
  if (action == "deny") return "node.denied";
  if (action == "remove") return "node.removed";
  return "";
}

Result<std::string> NewDeliveryID() {
  std::array<unsigned char, 16> bytes;
  if (Status s = SystemRandom(bytes); !s) {
    return Fail(Error::Wrap("making a delivery ID", s.error()));
  }
  return HexEncode(bytes);
}

std::optional<Event> EventFromAuditLine(std::string_view line, const Store* registry,
                                        const NodeEncoder& encode, std::string delivery) {
  std::string time;
  const std::optional<AuditEntry> entry = ParseAuditLine(line, &time);
  if (!entry) return std::nullopt;
  Event event;
  event.name = EventName(entry->action);
  if (event.name.empty()) return std::nullopt;
  event.node = entry->node;
  event.delivery = std::move(delivery);
  event.decision = event.name != "node.enrolled";

  json::value node;
  if (registry != nullptr) {
    if (Result<const Node*> found = registry->GetByID(entry->node); found && encode) {
      boost::system::error_code ec;
      node = json::parse(encode(**found), ec);
      if (ec || !node.is_object()) node = nullptr;
    }
  }
  if (!node.is_object()) {
    json::object known;
    known["id"] = entry->node;
    known["name"] = entry->name;
    node = std::move(known);
  }
  json::object body;
  body["event"] = event.name;
  body["time"] = time;
  body["node"] = std::move(node);
  body["actor"] = entry->actor.who;
  body["delivery"] = event.delivery;
  event.body = json::serialize(body);
  return event;
}

void AuditFollower::SkipToEnd() {
  device_ = 0;
  inode_ = 0;
  offset_ = 0;
  before_.clear();
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  // The end of the last whole line; an unfinished one is read later.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t from = size > kPiece ? size - kPiece : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  const ssize_t n = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(from));
  if (n < 0) return;
  tail.resize(static_cast<size_t>(n));
  const size_t nl = tail.rfind('\n');
  if (nl == std::string::npos) {
    offset_ = from;
    return;
  }
  offset_ = from + nl + 1;
  const size_t kept = std::min(nl + 1, kKeptBytes);
  before_ = tail.substr(nl + 1 - kept, kept);
}

Result<std::vector<std::string>> AuditFollower::ReadNew() {
  std::vector<std::string> lines;
  auto failed = [](Error e) { return Fail(Error::Wrap("reading audit log", std::move(e))); };
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      // Rotated away and not yet made again: the next file starts afresh.
      inode_ = 0;
      offset_ = 0;
      before_.clear();
      return lines;
    }
    return failed(Error::FromErrno(errno, "open", path_));
  }
  const Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(Error::FromErrno(errno, "fstat", path_));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (st.st_dev != device_ || st.st_ino != inode_ || size < offset_ ||
      !Holds(fd, offset_ - before_.size(), before_)) {
    offset_ = 0;
    before_.clear();
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  std::string buf;
  while (offset_ < size) {
    const size_t kept = buf.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - offset_ - kept, kPiece));
    buf.resize(kept + want);
    const ssize_t n = ::pread(fd, buf.data() + kept, want, static_cast<off_t>(offset_ + kept));
    if (n < 0 && errno == EINTR) {
      buf.resize(kept);
      continue;
    }
    if (n < 0) return failed(Error::FromErrno(errno, "read", path_));
    buf.resize(kept + static_cast<size_t>(n));
    if (n == 0) break;  // cut while read: the next look starts over
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.emplace_back(buf, start, nl - start);
    }
    offset_ += start;
    if (start >= kKeptBytes) {
      before_.assign(buf, start - kKeptBytes, kKeptBytes);
    } else {
      before_.append(buf, 0, start);
      if (before_.size() > kKeptBytes) before_.erase(0, before_.size() - kKeptBytes);
    }
    buf.erase(0, start);
    if (offset_ + buf.size() >= size) break;  // the rest is an unfinished line
  }
  return lines;
}

}  // namespace brenlow::notify
