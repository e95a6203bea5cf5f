#include "notify/event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/json.h"
#include "util/fd.h"
#include "util/timeval.h"

namespace brenlow::notify {
namespace {

namespace json = boost::json;

// A trail that grew by more than this between two looks is read in pieces
// of it, so a burst of changes costs bounded memory.
constexpr size_t kPiece = size_t{1} << 20;

std::optional<std::string> Text(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

std::string EventName(std::string_view action) {
  if (action == "enroll") return "node.enrolled";
  if (action == "approve") return "node.approved";
  if (action == "deny") return "node.denied";
  if (action == "remove") return "node.removed";
  return "";
}

std::optional<Event> EventFromAuditLine(std::string_view line, const Store* registry,
                                        const NodeEncoder& encode) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& entry = v.get_object();
  const std::optional<std::string> time = Text(entry, "time");
  const std::optional<std::string> action = Text(entry, "action");
  const std::optional<std::string> id = Text(entry, "node");
  const std::optional<std::string> name = Text(entry, "name");
  const std::optional<std::string> actor = Text(entry, "actor");
  if (!time || !action || !id || !name || !actor || !ParseRFC3339(*time)) return std::nullopt;
  Event event;
  event.name = EventName(*action);
  if (event.name.empty()) return std::nullopt;
  event.node = *id;

  json::value node;
  if (registry != nullptr) {
    if (Result<const Node*> found = registry->GetByID(*id); found && encode) {
      node = json::parse(encode(**found), ec);
      if (ec || !node.is_object()) node = nullptr;
    }
  }
  if (!node.is_object()) {
    json::object known;
    known["id"] = *id;
    known["name"] = *name;
    node = std::move(known);
  }
  json::object body;
  body["event"] = event.name;
  body["time"] = *time;
  body["node"] = std::move(node);
  body["actor"] = *actor;
  event.body = json::serialize(body);
  return event;
}

void AuditFollower::SkipToEnd() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    device_ = 0;
    inode_ = 0;
    offset_ = 0;
    return;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  offset_ = static_cast<uint64_t>(st.st_size);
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
      return lines;
    }
    return failed(Error::FromErrno(errno, "open", path_));
  }
  const Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(Error::FromErrno(errno, "fstat", path_));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (st.st_dev != device_ || st.st_ino != inode_ || size < offset_) offset_ = 0;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  std::string buf;
  while (offset_ < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - offset_, kPiece));
    const size_t kept = buf.size();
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
    buf.erase(0, start);
    if (offset_ + buf.size() >= size) break;  // the rest is an unfinished line
  }
  return lines;
}

}  // namespace brenlow::notify
