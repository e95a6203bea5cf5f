// The dashboard's pages and page actions, driven through the service's
// router without sockets, plus the pieces below them: the page registry,
// the URL filter of the templates and the form reader.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/middleware.h"
#include "api/server.h"
#include "harness.h"
#include "http/gzip.h"
#include "http/message.h"
#include "http/router.h"
#include "http/wire.h"
#include "registry/audit.h"
#include "registry/store.h"
#include "registry/verification.h"
#include "test_files.h"
#include "util/ip_network.h"
#include "util/log.h"
#include "web/form.h"
#include "web/pages.h"
#include "web/scripts.h"
#include "web/update_failure.h"

namespace brenlow::web {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<http::Header>;

// The admin token the server is built with; Session sends its SHA-256 hex digest as the cookie,
// while bearer headers and sign-in forms send it as it stands.
constexpr char kAdminToken[] = "adm1n-t0ken-for-tests";

using testing::LogCapture;
using testing::ReadFile;
using testing::WriteFile;

// Each fixture gets a fresh directory of its own, and TearDown removes it with everything in it.
std::string TempDir() { return testing::MakeTempDir("brenlow-web"); }

// One request's answer, together with every log line written while it was handled.
struct Exchange {
  http::Response resp;
  // Tests read its length: one entry means the request passed without an error line, and two mean
  // one error line came before the request line.
  std::vector<std::string> log;  // request line last
};

// Builds a request with no peer address and answers it through the router without a socket. The
// capture lives only for this call, so ex.log holds just this request's lines and nothing leaks
// into other tests' output.
Exchange Serve(const http::Router& router, std::string method, std::string target,
               Headers headers = {}, std::string body = {}) {
  LogCapture capture;
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  Exchange ex;
  ex.resp = testing::Answer(router, req);
  ex.log = capture.Lines();
  return ex;
}

// The session cookie carries the digest, not the token; SignInChecksTheTokenExactly shows that
// posting the digest as the token is refused.
Headers Session() { return {{"Cookie", "admin_session=" + SHA256Hex(kAdminToken)}}; }

// Only the content type of a form post; tests that also need a session append this header to
// Session() themselves.
Headers FormPost() { return {{"Content-Type", "application/x-www-form-urlencoded"}}; }

using testing::LoadNodes;
using testing::MakeNode;
using testing::SaveNodes;

// North has markup in its label, a contact address and two venues; south has no contact and no
// venues (nullopt). Tests use these to check label escaping, the contact links and the data-venues
// attribute, which is empty for south.
config::Districts TwoDistricts() {
  return std::vector<config::District>{
      {"north", "North <Hall>", "10.0.1.1", "mailto:ops@north.example",
       std::vector<config::Venue>{{"hall-a", "Hall A"}, {"hall-b", "Hall B"}}},
      {"south", "South", "10.0.2.1", "", std::nullopt},
  };
}

// Counts non-overlapping matches, because each search resumes after the end of the last match:
// Count("aaaa", "aa") is 2, not 3. Tests use it to say a piece of markup appears exactly n times.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The exact markup of one statistics tile, so a test matches a label and its value together rather
// than each on its own somewhere in the page.
std::string Tile(std::string_view label, int64_t value) {
  return "<div class=\"stat-label\">" + std::string(label) + "</div><div class=\"stat-value\">" +
         std::to_string(value) + "</div>";
}

// The layout's navigation pieces; counting them tells whether a page got the signed-in or the
// public navigation.
const char kDashboardLink[] = "<a href=\"/admin\">Dashboard</a>";
const char kEnrollLink[] = "<a href=\"/enroll\">Enroll</a>";
const char kLogoutForm[] =
    "<form method=\"POST\" action=\"/logout\"><button type=\"submit\">Logout</button></form>";

// Each test gets a temporary registry path and a server with the two districts, rebuilt from
// scratch in SetUp.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The templates are parsed first, so every fixture test renders real pages; a parse failure
    // stops the test here.
    ASSERT_TRUE(LoadPages().has_value());
    dir_ = TempDir();
    nodes_path_ = dir_ + "/nodes.yaml";
    // The registry file does not exist yet; tests save nodes into it as they need, and
    // DashboardWithoutDistrictsOrRegistryFile checks that reading alone never creates it.
    registry_ = std::make_unique<Registry>(nodes_path_);
    Start(TwoDistricts());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a new server and takes its router. Tests call it again to swap districts or trusted
  // proxies mid-test; the registry object stays, so nodes saved before remain visible. By default
  // no proxy is given.
  void Start(config::Districts districts, http::TrustedProxies proxies = {}) {
    server_ = api::NewServer(*registry_, kAdminToken, std::move(districts), {}, std::move(proxies));
    router_ = server_->Handler();
  }

  std::string dir_;
  std::string nodes_path_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<api::Server> server_;
  http::Router router_;
};

// Checks the status and HTML type, and that the body opens with the layout's doctype, which shows
// the page went through the layout.
void ExpectHTML(const Exchange& ex, int status) {
  EXPECT_EQ(ex.resp.status, status);
  EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(ex.resp.body.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"))
      << ex.resp.body.substr(0, 80);
}

// Plain errors are the message plus one newline, with nosniff, as the page handlers write them.
void ExpectPlain(const Exchange& ex, int status, const std::string& message) {
  EXPECT_EQ(ex.resp.status, status);
  EXPECT_EQ(ex.resp.body, message + "\n");
  EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ex.resp.HeaderValue("X-Content-Type-Options"), "nosniff");
}

// ---------------------------------------------------------------------------
// Building blocks

TEST(SafeURLTest, KeepsWebAndMailAddressesOnly) {
  // Only http, https and mailto pass, in any letter case, along with relative forms and the empty
  // string; any other scheme, even after a leading space, becomes "#". Passing URLs come back
  // escaped for an attribute: "&" becomes "&amp;", quotes, spaces, angle brackets and non-ASCII
  // bytes become uppercase percent escapes, and an existing escape such as %41 stays.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://north.example/dash", "https://north.example/dash"},
      {"http://10.0.1.1:8080/x?a=1&b=2", "http://10.0.1.1:8080/x?a=1&amp;b=2"},
      {"HTTPS://Example.org/", "HTTPS://Example.org/"},
      {"mailto:ops@north.example", "mailto:ops@north.example"},
      {"/relative/path", "/relative/path"},
      {"dash/board", "dash/board"},
      {"?q=1", "?q=1"},
      {"#top", "#top"},
      {"", ""},
      {"javascript:alert(1)", "#"},
      {"JavaScript:alert(1)", "#"},
      {"data:text/html,<b>x</b>", "#"},
      {"vbscript:x", "#"},
      {" javascript:alert(1)", "#"},
      {"ftp://files.example/", "#"},
      {"https://x.example/a b\"<c>'", "https://x.example/a%20b%22%3Cc%3E%27"},
      {"https://x.example/%41", "https://x.example/%41"},
      {"https://x.example/caf\xc3\xa9", "https://x.example/caf%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeURL(c.in), c.want);
  }
}

// Escapes everything that would end or split a path segment: "/" becomes %2F, so an ID holding a
// slash never reaches another route, and "%" itself becomes %25, so "100%" reads back as "100%".
TEST(PathEscapeTest, KeepsOneSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"3f9a0c21", "3f9a0c21"},
      {"a/b", "a%2Fb"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"100%", "100%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.want);
  }
}

// The first occurrence of a name wins, "+" decodes to a space, and names are decoded too
// ("tok%65n"). A key without "=" gives "". A value with a bad escape such as %zz is passed over
// for the next occurrence, yet a truncated escape at the end ("%4") gives nullopt. ";" does not
// separate pairs, and empty pairs between "&&" are skipped.
TEST(FormTest, FirstValueDecoded) {
  struct Case {
    std::string encoded, name;
    std::optional<std::string> want;
  } cases[] = {
      {"token=abc", "token", "abc"},
      {"a=1&token=x+y%21&token=second", "token", "x y!"},
      {"token=", "token", ""},
      {"token", "token", ""},
      {"tok%65n=v", "token", "v"},
      {"other=1", "token", std::nullopt},
      {"", "token", std::nullopt},
      {"token=%zz&token=ok", "token", "ok"},
      {"token=%4", "token", std::nullopt},
      {"token=a;b&token=c", "token", "c"},
      {"&&token=%C3%A9&", "token", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(FormValue(c.encoded, c.name), c.want);
  }
}

// A URL-encoded body is read first (its type matched in any case, parameters ignored), the query
// string second. A body of any other type is ignored, so only the query counts. For multipart the
// order flips: the query wins over the body. Absence gives "" rather than nullopt.
TEST(FormTest, RequestFormValueReadsURLEncodedBodyThenQuery) {
  struct Case {
    std::string name, target, content_type, body, want;
  } cases[] = {
      {"body", "/login", "application/x-www-form-urlencoded", "token=b", "b"},
      {"body with charset", "/login", "Application/X-WWW-Form-URLEncoded; charset=utf-8", "token=b",
       "b"},
      {"body before query", "/login?token=q", "application/x-www-form-urlencoded", "token=b", "b"},
      {"query when the body lacks it", "/login?token=q", "application/x-www-form-urlencoded", "x=1",
       "q"},
      {"body of another type is not a form", "/login", "text/plain", "token=b", ""},
      {"no content type", "/login?token=q", "", "token=b", "q"},
      {"multipart body", "/login", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nm\r\n--b--\r\n", "m"},
      {"query before multipart", "/login?token=q", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nm\r\n--b--\r\n", "q"},
      {"nothing", "/login", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.method = "POST";
    r.target = c.target;
    if (!c.content_type.empty()) r.headers.push_back({"Content-Type", c.content_type});
    r.body = c.body;
    EXPECT_EQ(RequestFormValue(r, "token"), c.want);
  }
}

// Names may be quoted or bare; the first matching part wins; parts with a filename are files, not
// fields. A delimiter counts only on a line of its own, so "--XyZa" inside content stays content.
// Bare line feeds and a quoted boundary work; a missing closing delimiter, a missing boundary or a
// type other than multipart give nullopt.
TEST(FormTest, MultipartFieldValues) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  // One part with CRLF line ends: the delimiter line, one Content-Disposition header, a blank
  // line, the content, and a line break before the next delimiter.
  auto part = [](std::string disposition, std::string content) {
    return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
  };
  struct Case {
    std::string name, content_type, body;
    std::optional<std::string> want;
  } cases[] = {
      {"one field", type, part("form-data; name=\"token\"", "abc") + "--XyZ--\r\n", "abc"},
      {"first of two", type,
       part("form-data; name=\"token\"", "one") + part("form-data; name=\"token\"", "two") +
           "--XyZ--\r\n",
       "one"},
      {"after another field", type,
       part("form-data; name=\"x\"", "1") + part("form-data; name=token", "t") + "--XyZ--", "t"},
      {"file parts are no fields", type,
       part("form-data; name=\"token\"; filename=\"t.txt\"", "file") + "--XyZ--\r\n", std::nullopt},
      {"content with line breaks and dashes", type,
       part("form-data; name=\"token\"", "a\r\n--XyZa\r\nb") + "--XyZ--\r\n", "a\r\n--XyZa\r\nb"},
      {"bare line feeds", type,
       "--XyZ\nContent-Disposition: form-data; name=\"token\"\n\nlf\n--XyZ--\n", "lf"},
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"",
       part("form-data; name=\"token\"", "q") + "--XyZ--", "q"},
      {"no closing delimiter", type, part("form-data; name=\"token\"", "abc"), std::nullopt},
      {"no boundary", "multipart/form-data", part("form-data; name=\"token\"", "x") + "--XyZ--",
       std::nullopt},
      {"not multipart", "text/plain; boundary=XyZ",
       part("form-data; name=\"token\"", "x") + "--XyZ--", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MultipartFormValue(c.content_type, c.body, "token"), c.want);
  }
}

// The policy of every page: only this site's script files run, never inline
// code; requests and form posts stay on this site; no site may frame it.
constexpr char kPagePolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; form-action 'self'; base-uri 'none'; "
    "object-src 'none'; frame-ancestors 'none'";

// Returns the first inline script of `html` (a <script> element with code
// between its tags, or without a src) or an attribute that is an event
// handler (onsubmit=, onclick=...), or "" when there is none.
std::string InlineCode(const std::string& html) {
  // Group 1 holds the tag's attributes and group 2 its content up to the first closing tag,
  // matched lazily and in any letter case.
  static const std::regex kScript(R"(<script\b([^>]*)>([\s\S]*?)</script\s*>)", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kScript);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    // A script counts as inline when its attributes lack src= or when anything stands between its
    // tags, so a src script with a body is caught too; the whole element is returned.
    if (m[1].str().find("src=") == std::string::npos || !m[2].str().empty()) return m[0].str();
  }
  // Any tag with an attribute whose name begins with "on" right after whitespace; since [^>] and
  // \s also match line breaks, an ONCLICK on the tag's next line is found. data-confirm does not
  // match, as its "on" follows a letter, and text between tags is never inside a tag.
  static const std::regex kHandler(R"(<[a-zA-Z][^>]*\son[a-zA-Z]+\s*=[^>]*>)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(html, m, kHandler)) return m[0].str();
  return "";
}

// A copy of the embedded templates, so tests can replace or drop entries without touching the
// embedded set.
std::vector<TemplateFile> GoodFiles() {
  return std::vector<TemplateFile>(EmbeddedTemplates().begin(), EmbeddedTemplates().end());
}

// One table for the API's and the pages' answers to a failed Update: what
// the client is told, and what only the log is.
TEST(UpdateFailureReplyTest, RefusalsAreTheClientsAndTheRestIsLogged) {
  // The API style writes JSON errors and keeps its default refusal status, which the table shows
  // as 409 for a conflict; the page style answers refusals with 400 and also logs them.
  const UpdateFailureStyle api{.reply = api::writeError, .change = "error approving node"};
  const UpdateFailureStyle page{.reply = PlainError,
                                .change = "error approving node",
                                .refusal_status = 400,
                                .log_refusal = true};
  // The bulk style differs from the page style only in its labels; setting save replaces the
  // "error saving store" prefix of the log line, as the last case shows.
  UpdateFailureStyle bulk = page;
  bulk.change = bulk.save = "error approving nodes";
  struct Case {
    std::string name;
    const UpdateFailureStyle& style;
    UpdateStep step;
    ErrorKind kind;
    int status;
    std::string body;
    std::vector<std::string> log;
  } cases[] = {
      {"API refusal", api, UpdateStep::kChange, ErrorKind::kConflict, 409,
       "{\"error\":\"it says no\"}\n", {}},
      {"API change failing", api, UpdateStep::kChange, ErrorKind::kIo, 500,
       "{\"error\":\"internal error\"}\n", {"error approving node: it says no"}},
      {"API load", api, UpdateStep::kLoad, ErrorKind::kIo, 500,
       "{\"error\":\"internal error\"}\n", {"error loading store: it says no"}},
      {"API save", api, UpdateStep::kSave, ErrorKind::kIo, 500,
       "{\"error\":\"internal error\"}\n", {"error saving store: it says no"}},
      {"page refusal", page, UpdateStep::kChange, ErrorKind::kNotFound, 400, "it says no\n",
       {"error approving node: it says no"}},
      {"page change failing", page, UpdateStep::kChange, ErrorKind::kInternal, 500,
       "internal error\n", {"error approving node: it says no"}},
      {"page load", page, UpdateStep::kLoad, ErrorKind::kIo, 500, "internal error\n",
       {"error loading store: it says no"}},
      {"page save", page, UpdateStep::kSave, ErrorKind::kIo, 500, "internal error\n",
       {"error saving store: it says no"}},
      {"bulk save", bulk, UpdateStep::kSave, ErrorKind::kIo, 500, "internal error\n",
       {"error approving nodes: it says no"}},
  };
  // Each case wraps the same message in the failing step and an error kind. In this table a
  // conflict or not-found at the change step reaches the client verbatim; any other kind, or any
  // load or save failure, reaches the client only as "internal error", with the message in the log
  // under the step's label.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const http::Response resp =
        UpdateFailureReply(UpdateError{c.step, Error("it says no", c.kind)}, c.style);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(capture.Lines(), c.log);
  }
}

TEST(PagesTest, CompiledTemplatesParse) {
  std::vector<std::string> names;
  for (const TemplateFile& f : EmbeddedTemplates()) {
    names.emplace_back(f.name);
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(f.text.starts_with("{{%AUTOESCAPE context=\"HTML\"}}"));
    EXPECT_EQ(f.text.find(":none"), std::string_view::npos);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"layout.html", "login.html", "admin.html",
                                             "node_detail.html", "enroll.html"}));
  Result<PageTemplates> pages = ParsePages(EmbeddedTemplates());
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  EXPECT_EQ(pages->size(), kPages.size());
  for (std::string_view name : kPages) EXPECT_TRUE(pages->contains(name)) << name;
}

// The pages' Content-Security-Policy runs no inline code: every script is a
// file of its own and every handler is attached by one.
TEST(PagesTest, TemplatesHoldNoInlineCode) {
  // First checks InlineCode against hand-written markup, both what it must catch and what it must
  // let pass, before trusting it on the templates.
  struct Case {
    std::string html;
    bool inline_code;
  } checks[] = {
      {"<script>alert(1)</script>", true},
      {"<SCRIPT type=\"text/javascript\">\n  go();\n</SCRIPT>", true},
      {"<script src=\"/a.js\">go()</script>", true},
      {"<form method=\"POST\" onsubmit=\"return confirm('x');\">", true},
      {"<button type=\"submit\"\n  ONCLICK='x()'>", true},
      {"<body onload=x>", true},
      {"<script src=\"{{ENROLL_SCRIPT:x-safe-url}}\"></script>", false},
      {"<form method=\"POST\" data-confirm=\"Remove this node?\">", false},
      {"<option value=\"north\">one=1</option>", false},
  };
  for (const Case& c : checks) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(InlineCode(c.html).empty(), !c.inline_code);
  }
  // Counts <script tags across all templates; with no inline code anywhere, each counted tag loads
  // a file.
  size_t scripts = 0;
  for (const TemplateFile& f : EmbeddedTemplates()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(InlineCode(std::string(f.text)), "");
    scripts += Count(std::string(f.text), "<script");
  }
  EXPECT_EQ(scripts, 2u);  // the dashboard's and the enrollment page's
}

// Each case breaks one good set: an unclosed section, an empty section marker, or a missing file.
// The error must name the file, and a missing file reads "not found".
TEST(PagesTest, BrokenOrMissingTemplateFailsToLoad) {
  const std::string unclosed = "{{%AUTOESCAPE context=\"HTML\"}}{{#ROWS}}<p>x</p>";
  const std::string bad_marker = "{{%AUTOESCAPE context=\"HTML\"}}<p>{{#}}</p>";
  struct Case {
    std::string name;
    std::string replace;  // file to replace; "" for none
    std::string text;
    std::string drop;  // file to leave out; "" for none
    std::string want_prefix;
  } cases[] = {
      {"unclosed section in a page", "admin.html", unclosed, "", "template admin.html: "},
      {"bad marker in a page", "enroll.html", bad_marker, "", "template enroll.html: "},
      {"unclosed section in the layout", "layout.html", unclosed, "", "template layout.html: "},
      {"page missing", "", "", "node_detail.html", "template node_detail.html: not found"},
      {"layout missing", "", "", "layout.html", "template layout.html: not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the set in embedded order, leaving out c.drop and putting c.text in place of
    // c.replace; an empty name matches no file, so that step does nothing.
    std::vector<TemplateFile> files;
    for (const TemplateFile& f : GoodFiles()) {
      if (f.name == c.drop) continue;
      files.push_back(f.name == c.replace ? TemplateFile{f.name, c.text} : f);
    }
    Result<PageTemplates> pages = ParsePages(files);
    ASSERT_FALSE(pages.has_value());
    const std::string& msg = pages.error().message();
    EXPECT_TRUE(msg.starts_with(c.want_prefix)) << msg;
    // A parse failure carries the parser's reason after the file name.
    if (c.want_prefix.ends_with(": ")) {
      EXPECT_GT(msg.size(), c.want_prefix.size()) << msg;
    }
  }
}

// RunAfterLoading runs the loader first. On failure it writes "Error: ", the message and a newline
// to the stream, returns 1 and never runs the command; on success it returns the command's own
// status, 7 here, and writes nothing.
TEST(PagesTest, StartUpStopsBeforeTheCommandWhenLoadingFails) {
  struct Case {
    std::string name;
    bool load_ok;
    int want_status;
    bool want_ran;
    std::string want_err;
  } cases[] = {
      {"broken template", false, 1, false, "Error: template admin.html: syntax error\n"},
      {"templates fine", true, 7, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    std::ostringstream err;
    const int status = RunAfterLoading(
        [&]() -> Status {
          if (c.load_ok) return {};
          return Fail("template admin.html: syntax error", ErrorKind::kInternal);
        },
        [&] {
          ran = true;
          return 7;
        },
        err);
    EXPECT_EQ(status, c.want_status);
    EXPECT_EQ(ran, c.want_ran);
    EXPECT_EQ(err.str(), c.want_err);
  }
}

// The same start-up path with the real parser: a closing marker that was never opened in
// login.html must stop start-up with that file's name at the front of the error.
TEST(PagesTest, RealParserFailureStopsStartUp) {
  std::vector<TemplateFile> files = GoodFiles();
  const std::string broken = "{{%AUTOESCAPE context=\"HTML\"}}{{/NOT_OPEN}}";
  for (TemplateFile& f : files) {
    if (f.name == "login.html") f.text = broken;
  }
  bool ran = false;
  std::ostringstream err;
  const int status = RunAfterLoading(
      [&]() -> Status {
        Result<PageTemplates> pages = ParsePages(files);
        if (!pages) return Fail(pages.error());
        return {};
      },
      [&] {
        ran = true;
        return 0;
      },
      err);
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(err.str().starts_with("Error: template login.html: ")) << err.str();
}

// Rendering an unknown page replaces the earlier 401 with 500 and a plain body, keeps headers set
// before, such as the cookie, and logs nothing.
TEST(PagesTest, UnknownPageIsAPlainServerError) {
  ASSERT_TRUE(LoadPages().has_value());
  LogCapture capture;
  http::Response w;
  w.status = 401;
  w.Set("Set-Cookie", "kept=1");
  renderPage(w, "missing.html", pageData{});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "template not found\n");
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.HeaderValue("Set-Cookie"), "kept=1");
  EXPECT_TRUE(capture.Lines().empty());
}

// The title is escaped and gets the " — Brenlow" suffix. The Enroll link always shows; Dashboard
// and Logout show only when LoggedIn, in the order Dashboard, Enroll, Logout.
TEST(PagesTest, LayoutShowsTitleAndNavigationByLoggedIn) {
  ASSERT_TRUE(LoadPages().has_value());
  struct Case {
    bool logged_in;
    size_t dashboard, logout;
  } cases[] = {{false, 0, 0}, {true, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged_in);
    pageData data;
    data.Title = "A & <B>";
    data.LoggedIn = c.logged_in;
    http::Response w;
    renderPage(w, "login.html", data);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.HeaderValue("Content-Type"), "text/html; charset=utf-8");
    const std::string& b = w.body;
    EXPECT_NE(b.find("<title>A &amp; &lt;B&gt; \u2014 Brenlow</title>"), std::string::npos);
    EXPECT_NE(b.find("<meta charset=\"UTF-8\">"), std::string::npos);
    EXPECT_NE(b.find("content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
    EXPECT_EQ(Count(b, kDashboardLink), c.dashboard);
    EXPECT_EQ(Count(b, kEnrollLink), 1u);
    EXPECT_EQ(Count(b, kLogoutForm), c.logout);
    if (c.logged_in) {
      EXPECT_LT(b.find(kDashboardLink), b.find(kEnrollLink));
      EXPECT_LT(b.find(kEnrollLink), b.find(kLogoutForm));
    }
    EXPECT_NE(b.find("<main class=\"container\">"), std::string::npos);
    EXPECT_NE(b.find(".badge-pending { background: #854d0e; color: #fbbf24; }"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Sign-in and sign-out

TEST_F(WebTest, LoginPageShowsTheFormOrLeadsSignedInAdminsOn) {
  // A signed-in request, by the session cookie or a bearer token, is sent on to /admin with 303.
  // Anyone else gets the form; a cookie with a wrong value just counts as not signed in, with no
  // error box.
  struct Case {
    std::string name;
    Headers headers;
    bool signed_in;
  } cases[] = {
      {"no credentials", {}, false},
      {"other cookie value", {{"Cookie", "admin_session=nope"}}, false},
      {"session cookie", Session(), true},
      {"bearer token", {{"Authorization", std::string("Bearer ") + kAdminToken}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = Serve(router_, "GET", "/login", c.headers);
    if (c.signed_in) {
      EXPECT_EQ(ex.resp.status, 303);
      EXPECT_EQ(ex.resp.HeaderValue("Location"), "/admin");
      continue;
    }
    ExpectHTML(ex, 200);
    const std::string& b = ex.resp.body;
    EXPECT_NE(b.find("<title>Login \u2014 Brenlow</title>"), std::string::npos);
    EXPECT_NE(b.find("Admin Login"), std::string::npos);
    EXPECT_NE(b.find("Ask your system administrator for access credentials."), std::string::npos);
    EXPECT_NE(b.find("<form method=\"POST\" action=\"/login\">"), std::string::npos);
    EXPECT_NE(b.find("<input type=\"password\" id=\"token\" name=\"token\" "
                     "placeholder=\"Enter admin token\" required autofocus>"),
              std::string::npos);
    EXPECT_NE(b.find(">Sign In</button>"), std::string::npos);
    EXPECT_EQ(b.find("Invalid token"), std::string::npos);
    EXPECT_EQ(Count(b, kDashboardLink), 0u);
    EXPECT_EQ(Count(b, kLogoutForm), 0u);
  }
}

// Every page, error pages included, refuses framing by other sites, content
// sniffing, referrers to other sites, and any script but its own files.
TEST_F(WebTest, PagesCarryTheirSecurityHeaders) {
  // One saved node so the detail page exists. The cases cover a 401 page from a wrong token and
  // the enrollment page both with and without a session.
  SaveNodes(nodes_path_, {MakeNode("n1")});
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/login", {}, "", 200},        {"POST", "/login", FormPost(), "token=wrong", 401},
      {"GET", "/admin", Session(), "", 200}, {"GET", "/admin/nodes/n1", Session(), "", 200},
      {"GET", "/enroll", {}, "", 200},       {"GET", "/enroll", Session(), "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Exchange ex = Serve(router_, c.method, c.target, c.headers, c.body);
    ExpectHTML(ex, c.status);
    EXPECT_EQ(ex.resp.HeaderValue("X-Frame-Options"), "DENY");
    EXPECT_EQ(ex.resp.HeaderValue("Content-Security-Policy"), kPagePolicy);
    EXPECT_EQ(InlineCode(ex.resp.body), "");
    EXPECT_EQ(ex.resp.HeaderValue("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(ex.resp.HeaderValue("Referrer-Policy"), "same-origin");
  }
}

// The Set-Cookie value expected on every successful sign-in: the token's digest, valid for thirty
// days (2592000 seconds), HTTP only, secure and same-site lax.
TEST_F(WebTest, SignInChecksTheTokenExactly) {
  const std::string cookie = "admin_session=" + SHA256Hex(kAdminToken) +
                             "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax";
  const std::string token(kAdminToken);
  std::string upper = token;
  // Casting to unsigned char first keeps std::toupper defined for every byte; the upper-cased
  // token must be refused.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, target;
    Headers headers;
    std::string body;
    bool ok;
  } cases[] = {
      {"form body", "/login", FormPost(), "token=" + token, true},
      {"form body, other fields too", "/login", FormPost(), "x=1&token=" + token + "&y=2", true},
      {"query string, no body", "/login?token=" + token, {}, "", true},
      {"multipart body",
       "/login",
       {{"Content-Type", "multipart/form-data; boundary=----b0undary"}},
       "------b0undary\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token +
           "\r\n------b0undary--\r\n",
       true},
      {"already signed in, still a fresh cookie", "/login", FormPost(), "token=" + token, true},
      {"wrong token", "/login", FormPost(), "token=wrong", false},
      {"leading space", "/login", FormPost(), "token=+" + token, false},
      {"trailing space", "/login", FormPost(), "token=" + token + "%20", false},
      {"other case", "/login", FormPost(), "token=" + upper, false},
      {"empty token", "/login", FormPost(), "token=", false},
      {"no field", "/login", FormPost(), "", false},
      {"body that is no form", "/login", {{"Content-Type", "text/plain"}}, "token=" + token, false},
      {"the digest is not the token", "/login", FormPost(), "token=" + SHA256Hex(kAdminToken),
       false},
  };
  // A success is a 303 to /admin with a fresh cookie, no-store and an empty body; a failure is the
  // login page with 401, the error box and no cookie. A leading "+" decodes to a space, so that
  // case sends the token with a space in front.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = Serve(router_, "POST", c.target, c.headers, c.body);
    if (c.ok) {
      EXPECT_EQ(ex.resp.status, 303);
      EXPECT_EQ(ex.resp.HeaderValue("Location"), "/admin");
      EXPECT_EQ(ex.resp.HeaderValue("Set-Cookie"), cookie);
      // No cache may keep the reply that carries the session.
      EXPECT_EQ(ex.resp.HeaderValue("Cache-Control"), "no-store");
      EXPECT_EQ(ex.resp.body, "");
    } else {
      ExpectHTML(ex, 401);
      EXPECT_EQ(ex.resp.HeaderValue("Set-Cookie"), "");
      EXPECT_NE(ex.resp.body.find("<div class=\"error-box\">Invalid token</div>"),
                std::string::npos);
      EXPECT_NE(ex.resp.body.find("Admin Login"), std::string::npos);
    }
    // Neither a failed nor a successful sign-in writes an error line; only the request line is
    // logged.
    ASSERT_EQ(ex.log.size(), 1u);  // the request line only
  }
}

// Behind a proxy that ends TLS the connection is plain HTTP to an inner
// address; the browser's Origin is the proxy's. The proxy's word on the
// scheme and host makes the sign-in same-site, and only the proxy's.
TEST_F(WebTest, SignInThroughATrustedProxyIsNotCrossSite) {
  // The only trusted proxy; the server is rebuilt so its forwarded headers count.
  Result<IPNetwork> proxy = ParseIPNetwork("10.0.0.1");
  ASSERT_TRUE(proxy.has_value());
  Start(TwoDistricts(), http::TrustedProxies({*proxy}));
  // The Host is the inner address and the Origin the public name, so the browser's headers alone
  // look cross-site and are refused with 403.
  const Headers browser = {{"Content-Type", "application/x-www-form-urlencoded"},
                           {"Host", "10.0.0.5:8080"},
                           {"Origin", "https://fleet.example.com"},
                           {"Sec-Fetch-Site", "same-origin"}};
  const Headers forwarded = {{"X-Forwarded-For", "198.51.100.7"},
                             {"X-Forwarded-Proto", "https"},
                             {"X-Forwarded-Host", "fleet.example.com"}};
  // Only the trusted peer's forwarded scheme and host make the request same-site: a trusted peer
  // naming another host, or any other peer sending the same headers, is refused.
  struct Case {
    std::string name, peer;
    Headers extra;
    int status;
  } cases[] = {
      {"trusted proxy says https and the host", "10.0.0.1", forwarded, 303},
      {"trusted proxy says nothing", "10.0.0.1", {}, 403},
      {"trusted proxy names another host",
       "10.0.0.1",
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "other.example.com"}},
       403},
      {"same headers from anyone else", "10.0.0.2", forwarded, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = browser;
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    // Serve leaves the peer unset, so the request is built here with the peer address the proxy
    // check reads.
    LogCapture quiet;
    http::Request req;
    req.method = "POST";
    req.target = "/login";
    req.headers = h;
    req.body = std::string("token=") + kAdminToken;
    req.peer = c.peer;
    const http::Response resp = testing::Answer(router_, req);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status == 303) {
      EXPECT_EQ(resp.HeaderValue("Location"), "/admin");
      EXPECT_NE(resp.HeaderValue("Set-Cookie"), "");
    } else {
      EXPECT_EQ(resp.body, "cross-site request refused\n");
    }
  }
}

// Sign-out needs no session: both with and without one it clears the cookie (Max-Age=0) and sends
// to /login. Only POST is routed, so GET is a 404.
TEST_F(WebTest, SignOutClearsTheCookie) {
  for (const Headers& headers : {Headers{}, Session()}) {
    Exchange ex = Serve(router_, "POST", "/logout", headers);
    EXPECT_EQ(ex.resp.status, 303);
    EXPECT_EQ(ex.resp.HeaderValue("Location"), "/login");
    EXPECT_EQ(ex.resp.HeaderValue("Set-Cookie"),
              "admin_session=; Path=/; Max-Age=0; HttpOnly; Secure");
    EXPECT_EQ(ex.resp.body, "");
  }
  ExpectPlain(Serve(router_, "GET", "/logout"), 404, "404 page not found");
}

// ---------------------------------------------------------------------------
// Dashboard

TEST_F(WebTest, DashboardCountsAndBadges) {
  // Six nodes, one of them "Pending" with a capital letter. The tiles count 6 in total, 1 pending
  // (only the exact word), and 3 approved: approved, online and offline together.
  SaveNodes(nodes_path_,
            {MakeNode("n1", "pending"), MakeNode("n2", "approved"), MakeNode("n3", "online"),
             MakeNode("n4", "offline"), MakeNode("n5", "denied"), MakeNode("n6", "Pending")});
  Exchange ex = Serve(router_, "GET", "/admin", Session());
  ExpectHTML(ex, 200);
  const std::string& b = ex.resp.body;
  EXPECT_NE(b.find("<title>Dashboard \u2014 Brenlow</title>"), std::string::npos);
  EXPECT_NE(b.find(Tile("Total Nodes", 6)), std::string::npos);
  EXPECT_NE(b.find(Tile("Pending", 1)), std::string::npos);
  EXPECT_NE(b.find(Tile("Approved", 3)), std::string::npos);
  EXPECT_NE(b.find(Tile("Districts", 2)), std::string::npos);
  EXPECT_EQ(Count(b, kDashboardLink), 1u);
  EXPECT_EQ(Count(b, kLogoutForm), 1u);

  struct Case {
    std::string status;
  } cases[] = {{"pending"}, {"approved"}, {"online"}, {"offline"}, {"denied"}, {"Pending"}};
  // The badge class is built from the status word verbatim, so each of the six words appears
  // exactly once as its own badge.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Count(b, "<span class=\"badge badge-" + c.status + "\">" + c.status + "</span>"), 1u);
  }
  // Approve and Deny for the one node that is exactly "pending"; Delete for
  // every node, behind a confirmation.
  EXPECT_EQ(Count(b, ">Approve</button>"), 1u);
  EXPECT_EQ(Count(b, ">Deny</button>"), 1u);
  EXPECT_NE(b.find("<form method=\"POST\" action=\"/admin/nodes/n1/approve\">"), std::string::npos);
  EXPECT_NE(b.find("<form method=\"POST\" action=\"/admin/nodes/n1/deny\">"), std::string::npos);
  EXPECT_EQ(b.find("/admin/nodes/n6/approve"), std::string::npos);
  // Every node gets a Delete form behind the same confirmation, six in all.
  EXPECT_EQ(Count(b, ">Delete</button>"), 6u);
  EXPECT_EQ(Count(b,
                  "<form method=\"POST\" action=\"/admin/nodes/n1/delete\" "
                  "data-confirm=\"Remove this node?\">"),
            1u);
  EXPECT_EQ(Count(b,
                  "data-confirm=\"Remove this node?\"><button type=\"submit\" "
                  "class=\"btn btn-deny\">Delete</button></form>"),
            6u);
  // The script that asks, and keeps the page current.
  EXPECT_EQ(Count(b, "<script src=\"" + ScriptURL("dashboard.js") + "\"></script>"), 1u);
  // The name links to the node's detail page.
  EXPECT_NE(b.find("<td><a href=\"/admin/nodes/n3\">name-n3</a></td>"), std::string::npos);
  for (const char* head : {"Name", "District", "Venue", "IP", "GPU", "Status", "Actions"}) {
    EXPECT_NE(b.find(std::string("<th>") + head + "</th>"), std::string::npos) << head;
  }
  // Registry order, no sorting.
  EXPECT_LT(b.find("name-n1"), b.find("name-n2"));
  EXPECT_LT(b.find("name-n5"), b.find("name-n6"));
  EXPECT_EQ(b.find("No nodes enrolled yet."), std::string::npos);
}

TEST_F(WebTest, DashboardShowsDistrictCards) {
  // Four districts, one with no contact, one with a javascript: contact and one with "&" in its
  // query. Three Open Dashboard links follow, since the empty contact gets none; the javascript:
  // one turns into "#", and "&" is escaped.
  Start(std::vector<config::District>{
      {"north", "North <Hall>", "10.0.1.1", "mailto:ops@north.example", std::nullopt},
      {"south", "South", "10.0.2.1", "", std::nullopt},
      {"west", "West", "10.0.3.1", "javascript:alert(1)", std::nullopt},
      {"east", "East", "10.0.4.1", "https://east.example/d?a=1&b=2", std::nullopt},
  });
  Exchange ex = Serve(router_, "GET", "/admin", Session());
  ExpectHTML(ex, 200);
  const std::string& b = ex.resp.body;
  EXPECT_NE(b.find("<h3 class=\"section-title\">Districts</h3>"), std::string::npos);
  EXPECT_NE(b.find(Tile("Districts", 4)), std::string::npos);
  EXPECT_NE(b.find("<div class=\"district-label\">North &lt;Hall&gt;</div>"), std::string::npos);
  EXPECT_NE(b.find("<div class=\"district-meta\">north \u00b7 10.0.1.1</div>"), std::string::npos);
  EXPECT_EQ(Count(b, ">Open Dashboard</a>"), 3u);
  EXPECT_NE(b.find("href=\"mailto:ops@north.example\" target=\"_blank\""), std::string::npos);
  EXPECT_NE(b.find("href=\"#\" target=\"_blank\""), std::string::npos);
  EXPECT_NE(b.find("href=\"https://east.example/d?a=1&amp;b=2\" target=\"_blank\""),
            std::string::npos);
  // The unsafe contact leaves no trace anywhere in the page.
  EXPECT_EQ(b.find("javascript:"), std::string::npos);
  // No nodes: the empty state instead of the table.
  EXPECT_NE(b.find("<div class=\"empty\">No nodes enrolled yet. Share the enrollment URL with "
                   "operators to get started.</div>"),
            std::string::npos);
  // With no nodes there is no table at all, only the empty notice, and the node count is zero.
  EXPECT_EQ(b.find("<table>"), std::string::npos);
  EXPECT_NE(b.find(Tile("Total Nodes", 0)), std::string::npos);
}

TEST_F(WebTest, DashboardWithoutDistrictsOrRegistryFile) {
  // A districts value holding nothing and one holding an empty list are both shown as no
  // districts: no section, no cards, a zero tile.
  for (config::Districts districts :
       {config::Districts{}, config::Districts{std::vector<config::District>{}}}) {
    Start(districts);
    Exchange ex = Serve(router_, "GET", "/admin", Session());
    ExpectHTML(ex, 200);
    const std::string& b = ex.resp.body;
    EXPECT_EQ(b.find("section-title\">Districts"), std::string::npos);
    EXPECT_EQ(b.find("district-card\">"), std::string::npos);
    EXPECT_NE(b.find(Tile("Districts", 0)), std::string::npos);
    EXPECT_NE(b.find(Tile("Pending", 0)), std::string::npos);
    EXPECT_NE(b.find(Tile("Approved", 0)), std::string::npos);
    EXPECT_NE(b.find("No nodes enrolled yet."), std::string::npos);
  }
  // Serving the dashboard with no registry file does not create one.
  EXPECT_FALSE(fs::exists(nodes_path_));
}

// Markup in a name, a GPU field and a status is escaped on both pages, the status even inside the
// badge's class attribute.
TEST_F(WebTest, MarkupInValuesIsEscaped) {
  Node n = MakeNode("x1");
  n.Name = "<script>alert('x')</script>";
  n.GPU = "a & b \"quoted\"";
  n.Status = "<b>";
  SaveNodes(nodes_path_, {n});
  for (const char* target : {"/admin", "/admin/nodes/x1"}) {
    SCOPED_TRACE(target);
    Exchange ex = Serve(router_, "GET", target, Session());
    ExpectHTML(ex, 200);
    const std::string& b = ex.resp.body;
    EXPECT_EQ(b.find("<script>alert"), std::string::npos);
    EXPECT_NE(b.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(b.find("a &amp; b &quot;quoted&quot;"), std::string::npos);
    EXPECT_NE(b.find("<span class=\"badge badge-&lt;b&gt;\">&lt;b&gt;</span>"), std::string::npos);
  }
}

// A registry that does not parse makes every admin page and action fail the same way: a plain 500
// to the client and one error line before the request line.
TEST_F(WebTest, RegistryThatCannotBeReadIsAServerError) {
  WriteFile(nodes_path_, "nodes: {broken\n");
  struct Case {
    std::string method, target;
  } cases[] = {
      {"GET", "/admin"},
      {"GET", "/admin/nodes/n1"},
      {"POST", "/admin/nodes/n1/approve"},
      {"POST", "/admin/nodes/n1/deny"},
      {"POST", "/admin/nodes/n1/delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Exchange ex = Serve(router_, c.method, c.target, Session());
    ExpectPlain(ex, 500, "internal error");
    ASSERT_EQ(ex.log.size(), 2u);
    EXPECT_TRUE(ex.log[0].starts_with("error loading store: parsing nodes file: ")) << ex.log[0];
  }
}

// ---------------------------------------------------------------------------
// Node detail

TEST_F(WebTest, NodeDetailShowsTheRecord) {
  // One pending and one approved node; the approved one gets an approval time with a fraction and
  // a non-zero offset, and an empty hostname.
  Node pending = MakeNode("n1");
  Node approved = MakeNode("n2", "approved");
  approved.ApprovedAt = FromCivil(2026, 3, 2, 9, 5, 7, 123, -5 * 3600);
  approved.Hostname = "";
  SaveNodes(nodes_path_, {pending, approved});

  struct Case {
    std::string id;
    bool pending;
    std::string approved_at;  // "" when the row is absent
  } cases[] = {
      {"n1", true, ""},
      {"n2", false, "2026-03-02 09:05:07"},
  };
  // Each node's page shows its title, ID, address and enrolment time; Approve and Deny only while
  // pending; Delete never on this page; and the Approved row only when an approval time is set,
  // without its fraction.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Exchange ex = Serve(router_, "GET", "/admin/nodes/" + c.id, Session());
    ExpectHTML(ex, 200);
    const std::string& b = ex.resp.body;
    EXPECT_NE(b.find("<title>name-" + c.id + " \u2014 Brenlow</title>"), std::string::npos);
    EXPECT_NE(b.find("<a href=\"/admin\" class=\"btn btn-back back-link\">\u2190 Back to "
                     "Dashboard</a>"),
              std::string::npos);
    EXPECT_NE(b.find("<h2 class=\"node-title\">name-" + c.id + "</h2>"), std::string::npos);
    EXPECT_NE(
        b.find("<div class=\"detail-label\">ID</div><div class=\"mono-small\">" + c.id + "</div>"),
        std::string::npos);
    EXPECT_NE(b.find("<div class=\"detail-label\">IP Address</div><div "
                     "class=\"mono\">10.0.0.1</div>"),
              std::string::npos);
    EXPECT_NE(b.find("<div class=\"detail-label\">Enrolled</div><div>2026-03-01 "
                     "14:30:05</div>"),
              std::string::npos);
    EXPECT_EQ(Count(b, ">Approve</button>"), c.pending ? 1u : 0u);
    EXPECT_EQ(Count(b, ">Deny</button>"), c.pending ? 1u : 0u);
    EXPECT_EQ(b.find(">Delete</button>"), std::string::npos);
    if (c.approved_at.empty()) {
      EXPECT_EQ(b.find("detail-label\">Approved<"), std::string::npos);
    } else {
      EXPECT_NE(
          b.find("<div class=\"detail-label\">Approved</div><div>" + c.approved_at + "</div>"),
          std::string::npos);
    }
    EXPECT_EQ(b.find(SHA256Hex(c.id)), std::string::npos);  // the token stays hidden
    EXPECT_EQ(Count(b, kDashboardLink), 1u);
  }
  // An empty hostname keeps its row, with an empty value.
  EXPECT_NE(Serve(router_, "GET", "/admin/nodes/n2", Session())
                .resp.body.find("<div class=\"detail-label\">Hostname</div><div></div>"),
            std::string::npos);
  // An ID the registry lacks is a plain 404, like an unknown route.
  ExpectPlain(Serve(router_, "GET", "/admin/nodes/nope", Session()), 404, "404 page not found");
}

// The detail page shows the node's verification code, and its lines of the
// audit trail, newest first, escaped like every other value.
TEST_F(WebTest, NodeDetailShowsTheCodeAndTheHistory) {
  // Before any audit line exists the page shows the code derived from the node's token, and the
  // empty history.
  Node n = MakeNode("n1");
  SaveNodes(nodes_path_, {n, MakeNode("n2")});
  const std::string page = "/admin/nodes/n1";
  {
    const std::string b = Serve(router_, "GET", page, Session()).resp.body;
    EXPECT_NE(b.find("<div class=\"detail-label\">Verification code</div><div class=\"mono\">" +
                     VerificationCode(n.Token) + "</div>"),
              std::string::npos);
    EXPECT_NE(b.find("No changes recorded in the audit trail."), std::string::npos);
  }
  // Entries differ only in node, action, minute and actor, so the minute fixes their order in
  // time.
  auto entry = [](std::string node, std::string action, int minute, Actor actor) {
    AuditEntry e;
    e.time = FromCivil(2026, 12, 14, 9, minute, 0, 0, 0);
    e.node = std::move(node);
    e.action = std::move(action);
    e.name = "name";
    e.actor = std::move(actor);
    return e;
  };
  // Four lines are appended, one for n2, in time order; the page must show n1's three newest
  // first.
  ASSERT_TRUE(AppendAudit(AuditPath(nodes_path_), {entry("n1", "enroll", 1, {"node", "10.0.0.9"}),
                                                   entry("n2", "enroll", 2, {"node", "10.0.0.8"}),
                                                   entry("n1", "deny", 3, {"web", "<b>"}),
                                                   entry("n1", "approve", 4, {"cli:ops", ""})})
                  .has_value());
  const std::string b = Serve(router_, "GET", page, Session()).resp.body;
  const std::string rows[] = {
      "<tr><td>2026-12-14 09:04:00 UTC</td><td>approve</td><td>cli:ops</td><td></td></tr>",
      "<tr><td>2026-12-14 09:03:00 UTC</td><td>deny</td><td>web</td><td>&lt;b&gt;</td></tr>",
      "<tr><td>2026-12-14 09:01:00 UTC</td><td>enroll</td><td>node</td><td>10.0.0.9</td></tr>",
  };
  // Each search starts where the last row was found, so the rows must appear in this order, newest
  // first; the actor's second field is escaped like any other value.
  size_t at = 0;
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const size_t found = b.find(row, at);
    ASSERT_NE(found, std::string::npos) << b;
    at = found;
  }
  // n2's line, known by its address, must not show on n1's page.
  EXPECT_EQ(b.find("10.0.0.8"), std::string::npos) << "another node's history";
  EXPECT_EQ(b.find("No changes recorded"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Node actions

TEST_F(WebTest, ActionsChangeTheRegistryAndLeadBack) {
  // Approve and deny change the status, approve also setting the approval time, while delete
  // removes a node of any status, even an unknown word; the other node stays first and unchanged.
  struct Case {
    std::string name, action, status;
    std::string want_status;  // "" when the node is gone
  } cases[] = {
      {"approve pending", "approve", "pending", "approved"},
      {"deny pending", "deny", "pending", "denied"},
      {"delete pending", "delete", "pending", ""},
      {"delete approved", "delete", "approved", ""},
      {"delete denied", "delete", "denied", ""},
      {"delete odd word", "delete", "Weird", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry is rewritten in every case, so each case starts from the same two nodes.
    SaveNodes(nodes_path_, {MakeNode("keep", "online"), MakeNode("n1", c.status)});
    Exchange ex = Serve(router_, "POST", "/admin/nodes/n1/" + c.action, Session());
    EXPECT_EQ(ex.resp.status, 303);
    EXPECT_EQ(ex.resp.HeaderValue("Location"), "/admin");
    EXPECT_EQ(ex.resp.body, "");
    // A successful action logs only the request line.
    ASSERT_EQ(ex.log.size(), 1u);
    std::vector<Node> nodes = LoadNodes(nodes_path_);
    ASSERT_GE(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].ID, "keep");
    if (c.want_status.empty()) {
      EXPECT_EQ(nodes.size(), 1u);
    } else {
      ASSERT_EQ(nodes.size(), 2u);
      EXPECT_EQ(nodes[1].Status, c.want_status);
      EXPECT_EQ(nodes[1].ApprovedAt.has_value(), c.want_status == "approved");
    }
  }
}

// The bulk forms carry the IDs of the pending nodes the page showed: only
// those are decided, the rest are skipped and counted in a notice that the
// next dashboard shows once.
TEST_F(WebTest, BulkActionsDecideTheListedPendingNodes) {
  // Two pending nodes and one approved; only the pending ones get hidden ID fields.
  SaveNodes(nodes_path_, {MakeNode("n1"), MakeNode("n2"), MakeNode("n3", "approved")});
  {
    const std::string b = Serve(router_, "GET", "/admin", Session()).resp.body;
    // Each pending ID appears twice, once in the approve-all form and once in the deny-all form,
    // and the count of two appears in the labels and in both confirmations.
    EXPECT_EQ(Count(b, "<input type=\"hidden\" name=\"id\" value=\"n1\">"), 2u);
    EXPECT_EQ(Count(b, "<input type=\"hidden\" name=\"id\" value=\"n2\">"), 2u);
    EXPECT_EQ(b.find("value=\"n3\""), std::string::npos);
    EXPECT_NE(b.find(">Approve all pending (2)</button>"), std::string::npos);
    EXPECT_NE(b.find(">Deny all pending (2)</button>"), std::string::npos);
    EXPECT_NE(b.find("<form method=\"POST\" action=\"/admin/nodes/approve\" "
                     "data-confirm=\"Approve all 2 pending nodes shown?\">"),
              std::string::npos);
    EXPECT_NE(b.find("<form method=\"POST\" action=\"/admin/nodes/deny\" "
                     "data-confirm=\"Deny all 2 pending nodes shown?\">"),
              std::string::npos);
  }
  // The bulk posts need both the session and the form type.
  Headers form = Session();
  form.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  struct Case {
    std::string what, path, body;
    std::string cookie;  // the notice's value
    std::string n1, n2;  // statuses afterwards
    std::string notice;
  };
  // The cases run in order and build on each other: after the first n1 is approved, so the second
  // only denies n2, and the third finds nothing pending and saves nothing. The cookie value reads
  // action.decided.skipped: "approved.1.2" decided n1 and skipped n3 and the missing one.
  const std::vector<Case> cases = {
      {"approve one listed, skip a decided and a missing one", "/admin/nodes/approve",
       "id=n1&id=n3&id=gone", "approved.1.2", "approved", "pending",
       "Approved 1 node; skipped 2 nodes that were no longer pending."},
      {"deny what is still pending", "/admin/nodes/deny", "id=n1&id=n2", "denied.1.1", "approved",
       "denied", "Denied 1 node; skipped 1 node that was no longer pending."},
      {"nothing left pending: nothing saved", "/admin/nodes/approve", "id=n1&id=n2", "approved.0.2",
       "approved", "denied", "Approved 0 nodes; skipped 2 nodes that were no longer pending."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange ex = Serve(router_, "POST", c.path, form, c.body);
    EXPECT_EQ(ex.resp.status, 303);
    EXPECT_EQ(ex.resp.HeaderValue("Location"), "/admin");
    EXPECT_EQ(
        ex.resp.HeaderValue("Set-Cookie"),
        "admin_notice=" + c.cookie + "; Path=/admin; Max-Age=60; HttpOnly; Secure; SameSite=Lax");
    const std::vector<Node> nodes = LoadNodes(nodes_path_);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].Status, c.n1);
    EXPECT_EQ(nodes[1].Status, c.n2);
    EXPECT_EQ(nodes[2].Status, "approved");
    Headers back = Session();
    // The notice goes into the same Cookie header as the session, after it.
    back[0].value += "; admin_notice=" + c.cookie;
    Exchange shown = Serve(router_, "GET", "/admin", back);
    EXPECT_NE(shown.resp.body.find("<div class=\"notice\">" + c.notice + "</div>"),
              std::string::npos);
    // Showing the notice also clears its cookie, and a dashboard without the cookie shows no
    // notice.
    EXPECT_EQ(shown.resp.HeaderValue("Set-Cookie"),
              "admin_notice=; Path=/admin; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
    EXPECT_EQ(Serve(router_, "GET", "/admin", Session()).resp.body.find("class=\"notice\""),
              std::string::npos);
  }
  // Each decision is one line of the trail, by the web pages.
  const std::vector<AuditEntry> trail = ReadAudit(AuditPath(nodes_path_)).value();
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0].action + " " + trail[0].node + " " + trail[0].actor.who, "approve n1 web");
  EXPECT_EQ(trail[1].action + " " + trail[1].node + " " + trail[1].actor.who, "deny n2 web");

  // A form naming no node, and a notice this server did not write.
  ExpectPlain(Serve(router_, "POST", "/admin/nodes/approve", form, ""), 400, "no nodes chosen");
  Headers forged = Session();
  // This notice lacks the count of skipped nodes, so the dashboard ignores it and still answers
  // 200.
  forged[0].value += "; admin_notice=approved.1";
  Exchange ex = Serve(router_, "GET", "/admin", forged);
  EXPECT_EQ(ex.resp.status, 200);
  EXPECT_EQ(ex.resp.body.find("class=\"notice\""), std::string::npos);
}

// Deciding a node that is not pending, or acting on one that does not exist, is answered 400 with
// the registry's own message, logged under the action's label, and leaves the file byte for byte
// as it was.
TEST_F(WebTest, RefusedActionsAnswer400WithTheRegistryMessage) {
  struct Case {
    std::string action, id, message, log;
  } cases[] = {
      {"approve", "n1", "node \"n1\" is approved, not pending", "error approving node"},
      {"deny", "n1", "node \"n1\" is approved, not pending", "error denying node"},
      {"approve", "nope", "node \"nope\" not found", "error approving node"},
      {"deny", "nope", "node \"nope\" not found", "error denying node"},
      {"delete", "nope", "node \"nope\" not found", "error removing node"},
  };
  SaveNodes(nodes_path_, {MakeNode("n1", "approved")});
  const std::string before = ReadFile(nodes_path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.id);
    Exchange ex = Serve(router_, "POST", "/admin/nodes/" + c.id + "/" + c.action, Session());
    ExpectPlain(ex, 400, c.message);
    ASSERT_EQ(ex.log.size(), 2u);
    EXPECT_EQ(ex.log[0], c.log + ": " + c.message);
    EXPECT_EQ(ReadFile(nodes_path_), before);
  }
}

// Without a session each action only sends to /login, and the file stays byte for byte the same.
TEST_F(WebTest, ActionsWithoutSessionChangeNothing) {
  SaveNodes(nodes_path_, {MakeNode("n1")});
  const std::string before = ReadFile(nodes_path_);
  for (const char* action : {"approve", "deny", "delete"}) {
    SCOPED_TRACE(action);
    Exchange ex = Serve(router_, "POST", std::string("/admin/nodes/n1/") + action);
    EXPECT_EQ(ex.resp.status, 303);
    EXPECT_EQ(ex.resp.HeaderValue("Location"), "/login");
  }
  EXPECT_EQ(ReadFile(nodes_path_), before);
}

// An ID with a space and a "?" is escaped in its link; the detail page and the approve action both
// take the escaped path back to the same node.
TEST_F(WebTest, IDsNeedingEscapesLinkToTheirNode) {
  SaveNodes(nodes_path_, {MakeNode("a b?c")});
  Exchange page = Serve(router_, "GET", "/admin", Session());
  ASSERT_NE(page.resp.body.find("href=\"/admin/nodes/a%20b%3Fc\""), std::string::npos);
  Exchange detail = Serve(router_, "GET", "/admin/nodes/a%20b%3Fc", Session());
  ExpectHTML(detail, 200);
  Exchange approve = Serve(router_, "POST", "/admin/nodes/a%20b%3Fc/approve", Session());
  EXPECT_EQ(approve.resp.status, 303);
  EXPECT_EQ(LoadNodes(nodes_path_)[0].Status, "approved");
}

// ---------------------------------------------------------------------------
// Enrollment page

TEST_F(WebTest, EnrollPageOffersTheDistricts) {
  // The page is the same whether or not the visitor is signed in, with the public navigation in
  // both cases.
  for (const Headers& headers : {Headers{}, Session()}) {
    Exchange ex = Serve(router_, "GET", "/enroll", headers);
    ExpectHTML(ex, 200);
    const std::string& b = ex.resp.body;
    EXPECT_NE(b.find("<title>Enroll \u2014 Brenlow</title>"), std::string::npos);
    // The public navigation, even for a signed-in administrator.
    EXPECT_EQ(Count(b, kDashboardLink), 0u);
    EXPECT_EQ(Count(b, kLogoutForm), 0u);
    EXPECT_EQ(Count(b, kEnrollLink), 1u);
    EXPECT_NE(b.find("Enroll Render Node"), std::string::npos);
    EXPECT_NE(b.find("Register a new Tessary Body with the cluster."), std::string::npos);
    EXPECT_NE(b.find("<form id=\"enroll-form\">"), std::string::npos);
    EXPECT_NE(b.find("<select id=\"district\" name=\"district\" required>"), std::string::npos);
    EXPECT_NE(b.find("<option value=\"\">Select a district...</option>"), std::string::npos);
    // Each district option carries its venues as id:label pairs joined by commas, and its label
    // escaped; south has none, so its attribute is empty.
    EXPECT_NE(b.find("<option value=\"north\" data-venues=\"hall-a:Hall A,hall-b:Hall B\">North "
                     "&lt;Hall&gt;</option>"),
              std::string::npos);
    EXPECT_NE(b.find("<option value=\"south\" data-venues=\"\">South</option>"), std::string::npos);
    EXPECT_LT(b.find("value=\"north\""), b.find("value=\"south\""));
    EXPECT_NE(b.find("<option value=\"\">Select a district first...</option>"), std::string::npos);
    // Not required in the markup: a district without venues must still be
    // sendable; the script requires a venue where there are some.
    EXPECT_NE(b.find("<select id=\"venue\" name=\"venue\">"), std::string::npos);
    EXPECT_NE(b.find("<button type=\"submit\" id=\"submit-btn\">Submit Enrollment</button>"),
              std::string::npos);
    EXPECT_NE(b.find("<div id=\"error-msg\"></div>"), std::string::npos);
    EXPECT_NE(b.find("<div id=\"status-area\">"), std::string::npos);
    for (const char* text :
         {"placeholder=\"tessary-body-001\" required", "placeholder=\"tessary-body-001.local\">",
          "placeholder=\"10.0.1.10\" required", "placeholder=\"RTX 5090\">",
          "placeholder=\"Ubuntu 24.04\">"}) {
      EXPECT_NE(b.find(text), std::string::npos) << text;
    }
    // The page loads its script, after the markup it works on.
    const size_t script = b.find("<script src=\"" + ScriptURL("enroll.js") + "\"></script>");
    ASSERT_NE(script, std::string::npos);
    EXPECT_GT(script, b.find("<div id=\"status-area\">"));
    EXPECT_EQ(Count(b, "<script"), 1u);
  }
}

// With no districts configured the district becomes a free-text field, while the venue select
// stays.
TEST_F(WebTest, EnrollPageWithoutDistrictsTakesFreeText) {
  for (config::Districts districts :
       {config::Districts{}, config::Districts{std::vector<config::District>{}}}) {
    Start(districts);
    Exchange ex = Serve(router_, "GET", "/enroll");
    ExpectHTML(ex, 200);
    const std::string& b = ex.resp.body;
    EXPECT_NE(b.find("<input type=\"text\" id=\"district\" name=\"district\" placeholder=\"bxl1\" "
                     "required>"),
              std::string::npos);
    EXPECT_EQ(b.find("<select id=\"district\""), std::string::npos);
    EXPECT_NE(b.find("<select id=\"venue\" name=\"venue\">"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Page scripts and the headers of every reply

TEST_F(WebTest, ScriptsAreServedFromTheExecutable) {
  // A script's URL is its file name with a 16-digit hex version in the query.
  const std::regex kURL(R"(/static/([a-z]+\.js)\?v=[0-9a-f]{16})");
  struct Case {
    std::string name;
    std::vector<std::string> texts;  // what the page relies on
  } cases[] = {
      {"dashboard.js",
       {"getAttribute(\"data-confirm\")", "window.confirm(question)", "event.preventDefault()",
        "\"/admin/events?since=\" + encodeURIComponent(version)", "document.currentScript",
        "fetch(\"/admin\", asked)"}},
      {"enroll.js",
       {"'WEBGL_debug_renderer_info'", "info.UNMASKED_RENDERER_WEBGL",
        "['Windows NT 10', 'Windows 10/11']", "['Mac OS X', 'macOS']", "fetch('/api/v1/enroll', {",
        "'/api/v1/enroll/' + token + '/status'", "}, 5000);", "'Enrollment failed'",
        "'Submitting...'", "' Waiting for approval...'", "data.status === 'approved'",
        "data.status === 'denied'", "ua.indexOf(systems[i][0]) !== -1", "'Select a venue...'"}},
  };
  // Exactly one case for each embedded script.
  ASSERT_EQ(EmbeddedScripts().size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = ScriptURL(c.name);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, kURL)) << url;
    EXPECT_EQ(m[1].str(), c.name);
    std::string_view text;
    // Looks up the embedded text of this script by name, to compare it with what is served.
    for (const EmbeddedFile& f : EmbeddedScripts()) {
      if (f.name == c.name) text = f.text;
    }

    // Under its current version a browser keeps it; under none or an old
    // one (a page from before an upgrade) it asks again each time.
    const std::string path = "/static/" + c.name;
    // The current version gets kScriptCacheControl; no version, or one that is not current, gets
    // no-cache, while the body is the same in every case.
    struct Ask {
      std::string target, cache;
    } asks[] = {
        {url, kScriptCacheControl},
        {path, "no-cache"},
        {path + "?v=0123456789abcdef", "no-cache"},
    };
    for (const Ask& a : asks) {
      SCOPED_TRACE(a.target);
      Exchange ex = Serve(router_, "GET", a.target);
      EXPECT_EQ(ex.resp.status, 200);
      EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "text/javascript; charset=utf-8");
      EXPECT_EQ(ex.resp.HeaderValue("Cache-Control"), a.cache);
      EXPECT_EQ(ex.resp.Body(), text);
      // The head built for the wire carries nosniff even where the response's own headers are not
      // read.
      EXPECT_NE(http::ResponseHead(ex.resp, {}).find("\r\nX-Content-Type-Options: nosniff\r\n"),
                std::string::npos);
    }
    for (const std::string& t : c.texts) EXPECT_NE(text.find(t), std::string_view::npos) << t;
  }
  // An unknown name has no URL. Paths under /static must name an embedded script exactly: an empty
  // name, an extra segment or a different letter case is a 404.
  EXPECT_EQ(ScriptURL("missing.js"), "");
  for (const char* target :
       {"/static/missing.js", "/static/", "/static/enroll.js/x", "/static/Enroll.js"}) {
    SCOPED_TRACE(target);
    ExpectPlain(Serve(router_, "GET", target), 404, "404 page not found");
  }
}

// The head written to the wire says nosniff once on every reply, whoever
// made it: a handler, a guard, the router, or a page that says it already.
TEST_F(WebTest, EveryReplyHeadSaysNoSniffOnce) {
  // Replies made by different layers: handlers, the sign-in guard, the router's redirects and
  // errors, and pages that set the header themselves.
  SaveNodes(nodes_path_, {MakeNode("n1")});
  const Headers bearer = {{"Authorization", std::string("Bearer ") + kAdminToken}};
  struct Case {
    std::string method, target;
    Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/api/v1/health", {}, "", 200},
      {"HEAD", "/api/v1/health", {}, "", 200},
      {"GET", "/api/v1/nodes", {}, "", 401},
      {"GET", "/api/v1/nodes/none", bearer, "", 404},
      {"POST", "/api/v1/enroll", {}, "{", 400},
      {"GET", "/", {}, "", 302},
      {"GET", "/admin", {}, "", 303},
      {"POST", "/login", FormPost(), std::string("token=") + kAdminToken, 303},
      {"POST", "/admin/nodes/n1/approve", Session(), "", 303},
      {"GET", "/admin//nodes", {}, "", 301},
      {"GET", "/favicon.ico", {}, "", 404},
      {"POST", "/api/v1/health", {}, "", 405},
      {"GET", "/enroll", {}, "", 200},
      {"GET", "/admin", Session(), "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Exchange ex = Serve(router_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(ex.resp.status, c.status);
    // A HEAD request's head is built with the head option, as it would be written for that method.
    const std::string head = http::ResponseHead(ex.resp, {.head = c.method == "HEAD"});
    EXPECT_EQ(Count(head, "\r\nX-Content-Type-Options: nosniff\r\n"), 1u) << head;
    EXPECT_EQ(Count(head, "X-Content-Type-Options"), 1u) << head;
  }
  // A handler's own spelling of the name counts as the header.
  http::Response own;
  own.status = 204;
  own.Set("x-content-type-options", "nosniff");
  EXPECT_EQ(Count(http::ResponseHead(own, {}), "X-Content-Type-Options"), 1u);
  EXPECT_NE(http::ResponseHead(http::Response{}, {}).find("X-Content-Type-Options: nosniff\r\n"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// gzip

TEST_F(WebTest, DashboardAndEnrollPageAreGzippedForClientsThatAcceptIt) {
  // Five nodes make the dashboard at least kGzipMinBytes long, which is asserted below for both
  // pages.
  std::vector<Node> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(MakeNode("n" + std::to_string(i)));
  SaveNodes(nodes_path_, nodes);
  struct Case {
    const char* method;
    const char* path;
    Headers headers;
    const char* accept;  // null: no Accept-Encoding
    bool gzip;
  };
  // gzip is used when it is accepted: named, named with a non-zero q, or covered by "*";
  // "gzip;q=0", identity only, or no header leave the body plain.
  const Case cases[] = {
      {"GET", "/admin", Session(), "gzip", true},
      {"HEAD", "/admin", Session(), "gzip", true},
      {"GET", "/admin", Session(), "gzip;q=0, br", false},
      {"GET", "/admin", Session(), nullptr, false},
      {"GET", "/enroll", {}, "deflate, gzip;q=0.8", true},
      {"HEAD", "/enroll", {}, "*", true},
      {"GET", "/enroll", {}, "identity", false},
      {"GET", "/enroll", {}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.accept ? c.accept : "(none)"));
    // A plain GET of the same page is the reference body; the page must be long enough for
    // compression to apply.
    const Exchange plain = Serve(router_, "GET", c.path, c.headers);
    ExpectHTML(plain, 200);
    ASSERT_GE(plain.resp.body.size(), http::kGzipMinBytes);
    Headers headers = c.headers;
    if (c.accept != nullptr) headers.push_back({"Accept-Encoding", c.accept});
    const Exchange ex = Serve(router_, c.method, c.path, headers);
    EXPECT_EQ(ex.resp.status, 200);
    EXPECT_EQ(ex.resp.HeaderValue("Content-Type"), "text/html; charset=utf-8");
    // Vary is set whether the body was compressed or not.
    EXPECT_EQ(ex.resp.HeaderValue("Vary"), "Accept-Encoding");
    // The page's own headers stay as they are.
    EXPECT_EQ(ex.resp.HeaderValue("X-Content-Type-Options"),
              plain.resp.HeaderValue("X-Content-Type-Options"));
    EXPECT_EQ(ex.resp.HeaderValue("Content-Security-Policy"),
              plain.resp.HeaderValue("Content-Security-Policy"));
    if (c.gzip) {
      EXPECT_EQ(ex.resp.HeaderValue("Content-Encoding"), "gzip");
      // A compressed body decompresses to exactly the plain page.
      EXPECT_EQ(testing::Gunzip(ex.resp.body), plain.resp.body);
    } else {
      EXPECT_EQ(ex.resp.HeaderValue("Content-Encoding"), "");
      EXPECT_EQ(ex.resp.body, plain.resp.body);
    }
  }
}

TEST_F(WebTest, DashboardIsCompressedOncePerRegistryVersion) {
  SaveNodes(nodes_path_, {MakeNode("n1"), MakeNode("n2")});
  // Calls the router directly and returns the shared body, so tests can compare the pointers of
  // repeated answers.
  auto get = [&](const char* path) {
    http::Request req;
    req.method = "GET";
    req.target = path;
    req.headers = Session();
    req.headers.push_back({"Accept-Encoding", "gzip"});
    http::Response resp = http::Dispatch(router_, req);
    EXPECT_EQ(resp.HeaderValue("Content-Encoding"), "gzip");
    return resp.shared_body;
  };
  const auto dashboard = get("/admin");
  const auto enroll = get("/enroll");
  ASSERT_NE(dashboard, nullptr);
  ASSERT_NE(enroll, nullptr);
  // Asking again without a change yields the same buffer: the page is compressed once and then
  // reused.
  EXPECT_EQ(get("/admin"), dashboard);
  EXPECT_EQ(get("/enroll"), enroll);

  // Saving a third node changes the registry, so the next dashboard is compressed again into a new
  // buffer that matches a fresh plain page.
  SaveNodes(nodes_path_, {MakeNode("n1"), MakeNode("n2"), MakeNode("n3-added")});
  const auto changed = get("/admin");
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, dashboard);
  EXPECT_NE(testing::Gunzip(*changed).find("n3-added"), std::string::npos);
  EXPECT_EQ(testing::Gunzip(*changed), Serve(router_, "GET", "/admin", Session()).resp.body);
  // The enrollment page shows no node: it stays as it was.
  EXPECT_EQ(get("/enroll"), enroll);
}

}  // namespace
}  // namespace brenlow::web
