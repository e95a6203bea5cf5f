/*
 * Keeps the join state as a JSON object of four string members. Loading reads a size-bounded
 * regular file, takes a missing file as "no enrollment yet", and decodes it, requiring each member
 * to be non-empty text. Errors are wrapped with the path and "reading state file". Saving first
 * makes the directory, then hands the serialized object to ReplaceFileContent with a fresh 0600
 * mode.
 */
#include "join/state.h"

#include <cerrno>

#include "json/json.h"

#include "util/file.h"
#include "util/paths.h"

namespace brenlow::join {
namespace {

namespace json = boost::json;

constexpr mode_t kStateFileMode = 0600;
constexpr mode_t kStateDirMode = 0700;

// The member `key` of `o` as text; every member is required.
Result<std::string> Member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // An empty string fails like a missing member, since an empty token or ID cannot name an
  // enrollment.
  if (v == nullptr || !v->is_string() || v->get_string().empty()) {
    return Fail("no \"" + std::string(key) + "\" text", ErrorKind::kParse);
  }
  return std::string(v->get_string());
}

Result<JoinState> Decode(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) return Fail("not JSON: " + ec.message(), ErrorKind::kParse);
  if (!v.is_object()) return Fail("not a JSON object", ErrorKind::kParse);
  JoinState s;
  const std::pair<std::string_view, std::string*> members[] = {
      {"server", &s.server}, {"token", &s.token}, {"id", &s.id}, {"code", &s.code}};
  // Members are checked in this order, so the error names the first one missing; members other
  // than these four are ignored.
  for (const auto& [key, target] : members) {
    Result<std::string> value = Member(v.get_object(), key);
    if (!value) return Fail(value.error());
    *target = std::move(*value);
  }
  return s;
}

}  // namespace

Result<std::optional<JoinState>> LoadJoinState(const std::string& path) {
  auto failed = [](Error e) { return Fail(Error::Wrap("reading state file", std::move(e))); };
  Result<std::string> text = ReadRegularFile(path, kMaxStateFileBytes);
  if (!text) {
    // Only ENOENT means no state; any other failure, a denied permission say, is an error.
    if (text.error().sys_errno() == ENOENT) return std::optional<JoinState>();
    return failed(text.error());
  }
  Result<JoinState> state = Decode(*text);
  if (!state) return failed(Error::Wrap(path, state.error()));
  return std::optional<JoinState>(std::move(*state));
}

Status MakeStateDir(const std::string& path) { return MakeDirs(paths::Dir(path), kStateDirMode); }

Status SaveJoinState(const std::string& path, const JoinState& state) {
  if (Status made = MakeStateDir(path); !made) return made;
  json::object o;
  o["server"] = state.server;
  o["token"] = state.token;
  o["id"] = state.id;
  o["code"] = state.code;
  ReplaceOptions options;
  options.new_file_mode = kStateFileMode;
  // The token is a credential: whatever mode an older file had, the new
  // one is the owner's alone.
  options.keep_existing = false;
  return ReplaceFileContent(path, json::serialize(o) + "\n", options);
}

}  // namespace brenlow::join
