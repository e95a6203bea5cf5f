// The dashboard's HTML pages: the templates compiled into the executable, the
// registry of parsed page sets filled once at start-up, the record every page
// receives, and the one function that writes a page. The registry is written
// only by LoadPages before any request and only read afterwards, so pages are
// rendered from any number of threads without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/district.h"
#include "http/message.h"
#include "registry/audit.h"
#include "registry/node.h"
#include "util/error.h"
#include "web/embedded.h"

namespace ctemplate {
class TemplateCache;
}  // namespace ctemplate

namespace brenlow::web {

// One template file as compiled into the executable (EmbeddedTemplates).
using TemplateFile = EmbeddedFile;

// The shared layout, and the pages that are shown inside it.
inline constexpr std::string_view kLayout = "layout.html";
inline constexpr std::array<std::string_view, 4> kPages = {"login.html", "admin.html",
                                                           "enroll.html", "node_detail.html"};

// The parsed page sets by page name. Each page has a set of its own holding
// the layout and the page, so that pages never see each other's content.
using PageTemplates = std::map<std::string, std::shared_ptr<ctemplate::TemplateCache>, std::less<>>;

// Parses, for every name in kPages, the layout and that page from `files`
// into a frozen set. Fails on the first page whose file is missing or whose
// layout or page does not parse: "template <file>: <reason>".
[[nodiscard]] Result<PageTemplates> ParsePages(std::span<const TemplateFile> files);

// Parses the compiled-in templates into the process's page registry. The
// first call decides; later calls return its outcome without parsing again.
// Must run before the first request is served.
[[nodiscard]] Status LoadPages();

// Runs `command` once `load` has succeeded and returns its exit status.
// When `load` fails, prints "Error: <message>" on `err`, never runs
// `command` and returns 1. The process entry point goes through this so
// that a broken template stops every command, `version` included.
int RunAfterLoading(const std::function<Status()>& load, const std::function<int()>& command,
                    std::ostream& err);

// What a page shows. Fields a page does not use stay empty. LoggedIn comes
// from the page being shown, never from the request.
struct pageData {
  std::string Title;
  std::string Error;
  std::vector<brenlow::Node> Nodes;
  const brenlow::Node* Node = nullptr;  // must outlive renderPage
  // The node's lines of the audit trail, newest first (the detail page).
  std::vector<brenlow::AuditEntry> History;
  config::Districts Districts;
  int64_t TotalCount = 0;
  int64_t PendingCount = 0;
  int64_t ApprovedCount = 0;
  bool LoggedIn = false;
  // A one-line notice above the node table (the outcome of a bulk action).
  std::string Notice;
  // The version of the registry the dashboard shows (RegistrySnapshot), which
  // its script asks /admin/events about.
  std::string RegistryVersion;
};

// The Content-Security-Policy of every page: scripts only from this site's
// files, no inline ones (styles may be inline), requests and form posts only
// to this site, and no framing by any site.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; form-action 'self'; base-uri 'none'; "
    "object-src 'none'; frame-ancestors 'none'";

// Writes page `name` (one of kPages) with `data` into `w` as
// "text/html; charset=utf-8", keeping the status already in `w`, with the
// headers that keep it out of other sites' frames and referrers and confine
// its scripts (kContentSecurityPolicy). A name the registry does not hold
// gives the plain 500 "template not found"; a page that fails while it is
// written is logged as "template error: ..." and `w` keeps what was
// produced.
void renderPage(http::Response& w, std::string_view name, const pageData& data);

// Returns the plain-text error reply: `message` and a line feed, with
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
http::Response PlainError(int status, std::string_view message);

// Returns `url` fit for an href or action attribute: kept when relative or
// when its scheme is http, https or mailto (any case), else "#"; then
// percent-encoded where a URL may not hold the byte as it is, and
// HTML-escaped. Backs the template modifier "x-safe-url".
std::string SafeURL(std::string_view url);

// Returns `segment` percent-encoded for use as one path segment.
std::string PathEscape(std::string_view segment);

// Returns the class list of the badge of status word `status`:
// "badge badge-<status>".
std::string BadgeClass(std::string_view status);

}  // namespace brenlow::web
