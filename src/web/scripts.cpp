#include "web/scripts.h"

#include <map>
#include <optional>

#include "util/digest.h"
#include "web/embedded.h"
#include "web/form.h"

namespace brenlow::web {
namespace {

constexpr size_t kVersionDigits = 16;

struct Script {
  std::string_view text;
  std::string version;
};

// Built on first use from the compiled-in files, never changed afterwards,
// and never freed, so a request racing process exit never sees it vanish.
const std::map<std::string_view, Script, std::less<>>& Scripts() {
  static const auto* scripts = [] {
    auto* out = new std::map<std::string_view, Script, std::less<>>();
    for (const EmbeddedFile& f : EmbeddedScripts()) {
      out->emplace(f.name, Script{f.text, SHA256Hex(f.text).substr(0, kVersionDigits)});
    }
    return out;
  }();
  return *scripts;
}

}  // namespace

std::string ScriptURL(std::string_view name) {
  const auto it = Scripts().find(name);
  if (it == Scripts().end()) return "";
  return std::string(kScriptPath) + std::string(name) + "?v=" + it->second.version;
}

http::Response ScriptReply(std::string_view name, std::string_view query) {
  const auto it = Scripts().find(name);
  if (it == Scripts().end()) return http::NotFound();
  http::Response resp;
  resp.Set("Content-Type", "text/javascript; charset=utf-8");
  // An address with an old version (a page cached before an upgrade) gets
  // today's script, which must not be kept under that address for long.
  const std::optional<std::string> version = FormValue(query, "v");
  resp.Set("Cache-Control", version == it->second.version ? kScriptCacheControl : "no-cache");
  resp.body.assign(it->second.text);
  return resp;
}

}  // namespace brenlow::web
