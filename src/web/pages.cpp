#include "web/pages.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_emitter.h>
#include <ctemplate/template_modifiers.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "registry/node_fields.h"
#include "registry/verification.h"
#include "util/ascii.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/overloaded.h"
#include "util/timeval.h"
#include "web/scripts.h"

namespace brenlow::web {
namespace {

constexpr ctemplate::Strip kStrip = ctemplate::DO_NOT_STRIP;

// The page registry. Set once by LoadPages and never freed, so a request
// racing process exit never sees it vanish.
std::atomic<const PageTemplates*> g_pages{nullptr};

class SafeURLModifier : public ctemplate::TemplateModifier {
 public:
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    out->Emit(SafeURL(std::string_view(in, inlen)));
  }
};

// ctemplate's own URL escaping turns mailto: links into "#", and district
// dashboards may be mail addresses; this modifier takes over for the URL
// attributes that use it. It must be known before any template is parsed,
// since the parser decides then which variables the auto-escaper leaves
// alone.
void RegisterModifiers() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const SafeURLModifier kSafeURL;
    ctemplate::AddXssSafeModifier("x-safe-url", &kSafeURL);
  });
}

// Parses `text` into `cache` under `key`. ctemplate tells why a template
// does not parse only on standard error, so that stream is borrowed for the
// call (into an anonymous in-memory file) and what it received becomes the
// error. Start-up is single-threaded, which makes the borrowing safe.
Status ParseInto(ctemplate::TemplateCache& cache, std::string_view key, std::string_view text) {
  std::fflush(stderr);
  const int capture = memfd_create("brenlow-template-errors", MFD_CLOEXEC);
  const int saved = capture >= 0 ? dup(STDERR_FILENO) : -1;
  if (saved >= 0) dup2(capture, STDERR_FILENO);
  const bool ok =
      cache.StringToTemplateCache(ctemplate::TemplateString(key.data(), key.size()),
                                  ctemplate::TemplateString(text.data(), text.size()), kStrip);
  std::string said;
  if (saved >= 0) {
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    char buf[512];
    for (off_t at = 0;;) {
      const ssize_t n = pread(capture, buf, sizeof buf, at);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }
  if (capture >= 0) close(capture);
  if (ok) return {};

  // ctemplate words it "ERROR: Template : ERROR: <reason>" for templates
  // given as strings; keep the reasons, one per line.
  std::string reason;
  size_t start = 0;
  while (start < said.size()) {
    size_t end = said.find('\n', start);
    if (end == std::string::npos) end = said.size();
    std::string_view line(said.data() + start, end - start);
    start = end + 1;
    for (std::string_view prefix : {"ERROR: ", "Template : ", "ERROR: "}) {
      if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    }
    const std::string trimmed(TrimLeft(TrimRight(line, "\n "), " "));
    if (trimmed.empty()) continue;
    if (!reason.empty()) reason += "; ";
    reason += trimmed;
  }
  if (reason.empty()) reason = "syntax error";
  return Fail("template " + std::string(key) + ": " + reason, ErrorKind::kInternal);
}

const TemplateFile* FindFile(std::span<const TemplateFile> files, std::string_view name) {
  for (const TemplateFile& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void Set(ctemplate::TemplateDictionary* d, const char* key, std::string_view value) {
  d->SetValue(key, ctemplate::TemplateString(value.data(), value.size()));
}

void SetInt(ctemplate::TemplateDictionary* d, const char* key, int64_t value) {
  Set(d, key, std::to_string(value));
}

// Shows `yes` when `cond` holds and `no` otherwise: the templates have no
// else branch.
void ShowEither(ctemplate::TemplateDictionary* d, bool cond, const char* yes, const char* no) {
  d->ShowSection(cond ? yes : no);
}

// The template variable of each field: its nodes.yaml key in capitals.
const std::array<std::string, kNodeFieldCount>& VariableNames() {
  static const std::array<std::string, kNodeFieldCount> names = [] {
    std::array<std::string, kNodeFieldCount> out;
    for (size_t i = 0; i < kNodeFieldCount; ++i) out[i] = AsciiUpper(kNodeFields[i].key);
    return out;
  }();
  return names;
}

// Sets a variable for each field of `n`, as the pages show it; none for a
// secret, which no page may hold.
void FillNode(ctemplate::TemplateDictionary* d, const Node& n) {
  for (size_t i = 0; i < kNodeFieldCount; ++i) {
    const char* name = VariableNames()[i].c_str();
    const Overloaded set{
        [&](TextMember m) { Set(d, name, n.*m.member); },
        [](SecretMember) {},
        [&](TimeMember m) { Set(d, name, FormatSecond(n.*m.member)); },
        [&](OptionalTimeMember m) {
          const std::optional<Time>& t = n.*m.member;
          if (t) Set(d, name, FormatSecond(*t));
        },
    };
    std::visit(set, kNodeFields[i].member);
  }
  Set(d, "BADGE_CLASS", BadgeClass(n.Status));
  const std::string base = "/admin/nodes/" + PathEscape(n.ID);
  Set(d, "DETAIL_URL", base);
  Set(d, "APPROVE_URL", base + "/approve");
  Set(d, "DENY_URL", base + "/deny");
  Set(d, "DELETE_URL", base + "/delete");
  if (n.Status == kStatusPending) d->ShowSection("PENDING");
}

// The detail page's rows: one per field with a page label, in the table's
// order. A row without a value keeps its line, empty.
void FillDetailRows(ctemplate::TemplateDictionary* d, const Node& n) {
  for (const NodeField& f : kNodeFields) {
    if (f.page_label.empty()) continue;
    ctemplate::TemplateDictionary* field = d->AddSectionDictionary("FIELD");
    using Value = std::optional<std::string>;
    const Overloaded value{
        [&](TextMember m) -> Value { return n.*m.member; },
        [&](SecretMember m) -> Value { return VerificationCode(n.*m.member); },
        [&](TimeMember m) -> Value { return FormatSecond(n.*m.member); },
        [&](OptionalTimeMember m) -> Value {
          const std::optional<Time>& t = n.*m.member;
          if (!t) return std::nullopt;
          return FormatSecond(*t);
        },
    };
    const Value shown = std::visit(value, f.member);
    if (!shown) continue;
    ctemplate::TemplateDictionary* row = field->AddSectionDictionary("ROW");
    Set(row, "LABEL", f.page_label);
    Set(row, "VALUE", *shown);
    switch (f.page_style) {
      case PageStyle::kPlain:
        row->ShowSection("PLAIN");
        break;
      case PageStyle::kMono:
        row->ShowSection("MONO");
        break;
      case PageStyle::kMonoSmall:
        row->ShowSection("MONO_SMALL");
        break;
      case PageStyle::kBadge:
        row->ShowSection("BADGE");
        Set(row, "BADGE_CLASS", BadgeClass(*shown));
        break;
    }
  }
}

// The venues of a district as the enrollment page's script reads them:
// "name:label" pairs joined by commas.
std::string VenueText(const config::District& district) {
  std::string out;
  if (!district.Venues.has_value()) return out;
  for (const config::Venue& v : *district.Venues) {
    if (!out.empty()) out += ',';
    out += v.Name;
    out += ':';
    out += v.Label;
  }
  return out;
}

// Everything a page's content may show, computed here because the
// templates hold no logic.
void FillContent(ctemplate::TemplateDictionary* d, const pageData& data) {
  if (!data.Error.empty()) {
    d->ShowSection("ERROR");
    Set(d, "MESSAGE", data.Error);
  }

  // Each page names the script it loads with its version (web/scripts.h).
  Set(d, "DASHBOARD_SCRIPT", ScriptURL("dashboard.js"));
  Set(d, "ENROLL_SCRIPT", ScriptURL("enroll.js"));
  Set(d, "REGISTRY_VERSION", data.RegistryVersion);
  SetInt(d, "TOTAL_COUNT", data.TotalCount);
  SetInt(d, "PENDING_COUNT", data.PendingCount);
  SetInt(d, "APPROVED_COUNT", data.ApprovedCount);
  const size_t district_count = data.Districts.has_value() ? data.Districts->size() : 0;
  SetInt(d, "DISTRICT_COUNT", static_cast<int64_t>(district_count));

  ShowEither(d, district_count > 0, "HAS_DISTRICTS", "NO_DISTRICTS");
  if (district_count > 0) {
    for (const config::District& district : *data.Districts) {
      ctemplate::TemplateDictionary* row = d->AddSectionDictionary("DISTRICT");
      Set(row, "NAME", district.Name);
      Set(row, "LABEL", district.Label);
      Set(row, "CENTER_IP", district.CenterIP);
      Set(row, "VENUES", VenueText(district));
      if (!district.Dashboard.empty()) {
        row->ShowSection("DASHBOARD");
        Set(row, "URL", district.Dashboard);
      }
    }
  }

  ShowEither(d, !data.Nodes.empty(), "HAS_NODES", "NO_NODES");
  for (const Node& n : data.Nodes) FillNode(d->AddSectionDictionary("NODE"), n);
  if (!data.Notice.empty()) Set(d->AddSectionDictionary("NOTICE"), "TEXT", data.Notice);
  // The bulk forms name the pending nodes this page shows, so that one
  // enrolled after it was rendered is never decided unseen.
  if (data.PendingCount > 0) {
    d->ShowSection("HAS_PENDING");
    Set(d, "PENDING_TOTAL", std::to_string(data.PendingCount));
    for (const Node& n : data.Nodes) {
      if (n.Status == kStatusPending) Set(d->AddSectionDictionary("PENDING_ID"), "ID", n.ID);
    }
  }

  if (data.Node != nullptr) {
    FillNode(d, *data.Node);
    FillDetailRows(d, *data.Node);
    ShowEither(d, !data.History.empty(), "HAS_HISTORY", "NO_HISTORY");
    for (const AuditEntry& e : data.History) {
      ctemplate::TemplateDictionary* row = d->AddSectionDictionary("HISTORY");
      Set(row, "WHEN", FormatSecond(e.time) + " UTC");
      Set(row, "ACTION", e.action);
      Set(row, "ACTOR", e.actor.who);
      Set(row, "REMOTE", e.actor.remote);
    }
  }
}

bool IsUnreservedURLByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A page may not be framed by another site (clickjacking: X-Frame-Options for
// older browsers, frame-ancestors for current ones), is never read as another
// type, and does not hand its address, node IDs and all, to other sites.
// It runs only the scripts served from this site (web/scripts.h), never
// inline ones, so markup that slipped past the escaping still cannot run;
// it talks and posts only to this site. Styles stay inline: the pages carry
// them in <style> blocks.
struct PageHeader {
  std::string_view name, value;
};
constexpr PageHeader kPageHeaders[] = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "same-origin"},
};

}  // namespace

Result<PageTemplates> ParsePages(std::span<const TemplateFile> files) {
  RegisterModifiers();
  const TemplateFile* layout = FindFile(files, kLayout);
  if (layout == nullptr)
    return Fail("template " + std::string(kLayout) + ": not found", ErrorKind::kInternal);
  PageTemplates pages;
  for (std::string_view name : kPages) {
    const TemplateFile* page = FindFile(files, name);
    if (page == nullptr)
      return Fail("template " + std::string(name) + ": not found", ErrorKind::kInternal);
    auto cache = std::make_shared<ctemplate::TemplateCache>();
    if (Status st = ParseInto(*cache, kLayout, layout->text); !st) return Fail(st.error());
    if (Status st = ParseInto(*cache, name, page->text); !st) return Fail(st.error());
    cache->Freeze();
    pages.emplace(std::string(name), std::move(cache));
  }
  return pages;
}

Status LoadPages() {
  static const Status loaded = []() -> Status {
    Result<PageTemplates> parsed = ParsePages(EmbeddedTemplates());
    if (!parsed) return Fail(parsed.error());
    g_pages.store(new PageTemplates(std::move(*parsed)), std::memory_order_release);
    return {};
  }();
  return loaded;
}

int RunAfterLoading(const std::function<Status()>& load, const std::function<int()>& command,
                    std::ostream& err) {
  if (Status st = load(); !st) {
    err << "Error: " << st.error().message() << '\n' << std::flush;
    return 1;
  }
  return command();
}

http::Response PlainError(int status, std::string_view message) {
  return http::TextError(status, message);
}

void renderPage(http::Response& w, std::string_view name, const pageData& data) {
  for (const PageHeader& h : kPageHeaders) w.Set(h.name, std::string(h.value));
  const PageTemplates* pages = g_pages.load(std::memory_order_acquire);
  const auto it = pages != nullptr ? pages->find(name) : PageTemplates::const_iterator();
  if (pages == nullptr || it == pages->end()) {
    // Headers the handler already set (a cookie) stay; the rest is the
    // plain error.
    http::Response e = PlainError(500, "template not found");
    for (http::Header& h : e.headers) w.Set(h.name, std::move(h.value));
    w.status = e.status;
    w.body = std::move(e.body);
    return;
  }

  ctemplate::TemplateDictionary layout("layout");
  Set(&layout, "TITLE", data.Title);
  if (data.LoggedIn) layout.ShowSection("LOGGED_IN");
  ctemplate::TemplateDictionary* content = layout.AddIncludeDictionary("CONTENT");
  content->SetFilename(ctemplate::TemplateString(name.data(), name.size()));
  FillContent(content, data);

  w.Set("Content-Type", "text/html; charset=utf-8");
  w.body.clear();
  if (!it->second->ExpandNoLoad(ctemplate::TemplateString(kLayout.data(), kLayout.size()), kStrip,
                                &layout, nullptr, &w.body)) {
    log::Printf("template error: page " + std::string(name) + " could not be expanded");
  }
}

std::string SafeURL(std::string_view url) {
  // A scheme is what precedes the first ':' when no '/', '?' or '#' comes
  // before it; anything else is a relative reference.
  const size_t colon = url.find_first_of(":/?#");
  if (colon != std::string_view::npos && url[colon] == ':') {
    const std::string_view scheme = url.substr(0, colon);
    if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https") && !EqualFold(scheme, "mailto")) {
      return "#";
    }
  }
  std::string encoded;
  encoded.reserve(url.size());
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes with a meaning in URLs are kept, and so are escapes already
    // present: the address is normalised, not re-encoded.
    if (IsUnreservedURLByte(c) ||
        std::string_view("!#$&*+,/:;=?@[]%").find(ch) != std::string_view::npos) {
      encoded += ch;
    } else {
      AppendPercentEscape(encoded, c);
    }
  }
  std::string out;
  out.reserve(encoded.size());
  for (char ch : encoded) {
    if (ch == '&') {
      out += "&amp;";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreservedURLByte(c) ||
        std::string_view("!$&'()*+,;=:@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

std::string BadgeClass(std::string_view status) { return "badge badge-" + std::string(status); }

}  // namespace brenlow::web
