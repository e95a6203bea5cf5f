// The scripts the pages load, served from the executable under /static/:
// the pages carry no inline script, so that their Content-Security-Policy
// can refuse every script that is not one of these files. Each page names
// its script with a version derived from the script's bytes, so a browser
// may keep it for a long time and still never runs a stale one after an
// upgrade. Constant after first use; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace brenlow::web {

// Where the scripts are served: kScriptPath followed by a file name.
inline constexpr std::string_view kScriptPath = "/static/";

// How long a browser keeps a script asked for under its current version.
inline constexpr char kScriptCacheControl[] = "public, max-age=31536000, immutable";

// Returns the address a page loads the compiled-in script `name` from:
// "/static/<name>?v=<version>", the version being the first 16 hex digits of
// the SHA-256 of the script's bytes. Returns "" for a name that is not
// compiled in.
std::string ScriptURL(std::string_view name);

// Returns the reply to GET /static/<name>: the script with the content type
// "text/javascript; charset=utf-8". Asked for under its current version
// (the query's "v"), it may be cached for long (kScriptCacheControl);
// otherwise it is revalidated on every use ("no-cache"). A name that is not
// compiled in gets the plain 404 "404 page not found".
http::Response ScriptReply(std::string_view name, std::string_view query);

}  // namespace brenlow::web
