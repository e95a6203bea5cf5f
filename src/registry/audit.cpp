/*
 * Writes, parses and reads the registry's audit trail as one JSON object per line. AuditLine
 * builds each line with a UTC millisecond timestamp, and AppendAudit writes a batch's lines as one
 * buffer and syncs it. ReadAudit streams the file in fixed pieces and hands each complete line to
 * ParseAuditLine, which accepts the members AuditLine writes. UnixUserName supplies the name used
 * for command-line actors.
 */
#include "registry/audit.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "json/json.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/quote.h"

namespace brenlow {
namespace {

// This mode is used only when this call creates the file; an existing trail keeps its mode.
constexpr mode_t kAuditFileMode = 0640;

std::string FormatUTCMillis(Time t) {
  // Zeroing the offset makes ToCivil give UTC fields. Nanoseconds are truncated, not rounded, so
  // 123999999 ns prints as .123.
  t.offset_seconds = 0;
  const CivilTime c = ToCivil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                c.nanos / 1'000'000);
  return buf;
}

// The member `key` of `obj` when it is a string.
std::optional<std::string> Text(const boost::json::object& obj, std::string_view key) {
  // A member that is present but not a string counts as absent, so a line whose node is a number
  // is not an entry.
  const boost::json::value* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

std::string AuditPath(const std::string& nodesPath) {
  return paths::Join(paths::Dir(nodesPath), "audit.log");
}

std::string AuditLine(const AuditEntry& e) {
  boost::json::object obj;
  obj["time"] = FormatUTCMillis(e.time);
  obj["action"] = e.action;
  obj["node"] = e.node;
  obj["name"] = e.name;
  obj["actor"] = e.actor.who;
  if (!e.actor.remote.empty()) obj["remote"] = e.actor.remote;
  // Written raw, NEL, U+2028 and U+2029 are line ends to some line
  // splitters, and C1 controls act on a terminal that shows the file.
  std::string line = EscapeInJson(boost::json::serialize(obj), JsonEscapes::kLineBreaks);
  line += '\n';
  return line;
}

std::optional<AuditEntry> ParseAuditLine(std::string_view line, std::string* time_text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::object& obj = v.get_object();
  std::optional<std::string> time = Text(obj, "time");
  std::optional<std::string> action = Text(obj, "action");
  std::optional<std::string> node = Text(obj, "node");
  std::optional<std::string> name = Text(obj, "name");
  std::optional<std::string> actor = Text(obj, "actor");
  // Only remote is optional; it reads as empty when it is missing or is not a string.
  if (!time || !action || !node || !name || !actor) return std::nullopt;
  std::optional<Time> when = ParseRFC3339(*time);
  if (!when) return std::nullopt;
  // This is written only once the whole line is accepted, so a rejected line leaves the caller's
  // string untouched.
  if (time_text != nullptr) *time_text = std::move(*time);
  AuditEntry e;
  e.time = *when;
  e.action = std::move(*action);
  e.node = std::move(*node);
  e.name = std::move(*name);
  e.actor.who = std::move(*actor);
  e.actor.remote = Text(obj, "remote").value_or("");
  return e;
}

Status AppendAudit(const std::string& path, const std::vector<AuditEntry>& entries) {
  if (entries.empty()) return {};
  std::string text;
  for (const AuditEntry& e : entries) text += AuditLine(e);
  auto failed = [](Error e) { return Fail(Error::Wrap("writing audit log", std::move(e))); };
  bool created = true;
  // O_EXCL tells whether this call made the file, which decides whether the directory must be
  // synced. On EEXIST the file is reopened without O_CREAT.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kAuditFileMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return failed(Error::FromErrno(errno, "open", path));
  const Fd guard(fd);
  if (Status s = WriteAll(fd, text, path); !s) return failed(s.error());
  if (::fdatasync(fd) != 0) return failed(Error::FromErrno(errno, "fsync", path));
  // The new file's name is made as durable as the save beside it.
  if (created) {
    if (Status s = SyncDir(paths::Dir(path)); !s) return failed(s.error());
  }
  return {};
}

Result<std::vector<AuditEntry>> ReadAudit(const std::string& path, std::string_view node) {
  std::vector<AuditEntry> entries;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return entries;
    return Fail(Error::Wrap("reading audit log", Error::FromErrno(errno, "open", path)));
  }
  const Fd guard(fd);
  // Lines that do not hold the ID as a JSON string are passed over without
  // being parsed; older lines hold line breaks and C1 raw, newer ones escaped.
  const std::string raw_mark =
      node.empty() ? std::string() : boost::json::serialize(boost::json::string(node));
  const std::string mark = EscapeInJson(raw_mark, JsonEscapes::kLineBreaks);
  auto take = [&](std::string_view line) {
    // A line is skipped unparsed only when it holds neither the escaped nor the raw quoted ID.
    // With an empty node, nothing is skipped here.
    if (!mark.empty() && line.find(mark) == std::string_view::npos &&
        (raw_mark == mark || line.find(raw_mark) == std::string_view::npos)) {
      return;
    }
    std::optional<AuditEntry> e = ParseAuditLine(line);
    if (e && (node.empty() || e->node == node)) entries.push_back(std::move(*e));
  };
  // Only complete lines are taken each round, and the cut tail stays at the front of buf, so buf
  // holds at most one partial line plus one piece.
  constexpr size_t kPiece = 64 << 10;
  std::string buf;
  size_t start = 0;  // where the unfinished line begins in buf
  for (;;) {
    const size_t have = buf.size();
    buf.resize(have + kPiece);
    const ssize_t n = ::read(fd, buf.data() + have, kPiece);
    // An interrupted read drops the grown space and tries again.
    if (n < 0 && errno == EINTR) {
      buf.resize(have);
      continue;
    }
    if (n < 0) return Fail(Error::Wrap("reading audit log", Error::FromErrno(errno, "read", path)));
    buf.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      take(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    start = 0;
  }
  // A last line without a line feed is offered too; an empty or cut one fails to parse and is left
  // out.
  take(buf);
  return entries;
}

std::string UnixUserName() {
  const uid_t uid = ::getuid();
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A failed lookup or an ID with no entry gives the decimal ID instead, for example "1000" for
  // uid 1000.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace brenlow
