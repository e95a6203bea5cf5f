/*
 * Pulls form fields and cookies out of HTTP requests. Urlencoded text is walked pair by pair
 * through EachFormValue, which FormValue stops after the first match and FormValues runs to the
 * end. Multipart bodies are scanned line by line for delimiter lines, with HeaderParam reading the
 * boundary and each part's name and filename. RequestFormValue tries the urlencoded body, then the
 * query, then a multipart body, and takes the first hit.
 */
#include "web/form.h"

#include <cctype>

#include "util/ascii.h"

namespace brenlow::web {
namespace {

// The media type of a Content-Type value, without parameters.
std::string_view MediaType(std::string_view value) {
  // With no ';', find gives npos and the whole value is kept: "multipart/form-data; boundary=x"
  // gives "multipart/form-data".
  return Trim(value.substr(0, value.find(';')), kSpaceTab);
}

// Returns the parameter `name` of a header value such as
// `form-data; name="token"` (names compare without case; the value may be
// quoted, with backslash escapes), or nullopt.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    // Each pass consumes one parameter after a ';'. A parameter without '=' ends the search with
    // nullopt rather than being skipped.
    value.remove_prefix(semi + 1);
    value = Trim(value, kSpaceTab);
    const size_t eq = value.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = Trim(value.substr(0, eq), kSpaceTab);
    value.remove_prefix(eq + 1);
    value = Trim(value, kSpaceTab);
    std::string param;
    if (!value.empty() && value.front() == '"') {
      size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        // A backslash is dropped and the byte after it kept as is, so `"a\"b"` yields a"b.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        param += value[i];
      }
      if (i >= value.size()) return std::nullopt;  // unterminated quote
      value.remove_prefix(i + 1);
      // Anything between the closing quote and the next ';' is ignored.
      semi = value.find(';');
    } else {
      semi = value.find(';');
      param = std::string(Trim(value.substr(0, semi), kSpaceTab));
    }
    // The first parameter of that name wins; later duplicates are never read.
    if (http::EqualFold(key, name)) return param;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Calls `take` with each value of field `name` in `encoded`, in order, until
// it returns false.
template <class F>
void EachFormValue(std::string_view encoded, std::string_view name, F&& take) {
  std::string key, value;
  while (!encoded.empty()) {
    const http::FormPair pair = http::TakeFormPair(encoded);
    // The loop relies on TakeFormPair removing each pair from `encoded`, since skipped pairs only
    // continue. Empty pairs ("a=1&&b=2") and pairs holding ';' are skipped.
    if (pair.text.empty() || pair.text.find(';') != std::string_view::npos) continue;
    // Names compare exactly after decoding, so "a%62" matches the field "ab".
    if (!http::FormDecode(pair.name, key) || key != name) continue;
    if (!http::FormDecode(pair.value, value)) continue;
    if (!take(std::move(value))) return;
  }
}

// The characters that cookie parsers trim around a cookie string and its
// parts.
constexpr std::string_view kCookieSpace = " \t\n\r";

bool ValidCookieValueByte(unsigned char b) {
  // Printable ASCII except '"', ';' and '\\'; spaces and commas pass, and any byte from 0x80 up
  // fails.
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

}  // namespace

std::optional<std::string> FormValue(std::string_view encoded, std::string_view name) {
  std::optional<std::string> first;
  EachFormValue(encoded, name, [&](std::string v) {
    first = std::move(v);
    return false;
  });
  return first;
}

std::vector<std::string> FormValues(std::string_view encoded, std::string_view name) {
  std::vector<std::string> all;
  EachFormValue(encoded, name, [&](std::string v) {
    all.push_back(std::move(v));
    return true;
  });
  return all;
}

bool IsURLEncodedForm(const http::Request& r) {
  return http::EqualFold(MediaType(r.HeaderValue("Content-Type")),
                         "application/x-www-form-urlencoded");
}

std::optional<std::string> MultipartFormValue(std::string_view content_type, std::string_view body,
                                              std::string_view name) {
  if (!http::EqualFold(MediaType(content_type), "multipart/form-data")) return std::nullopt;
  const std::optional<std::string> boundary = HeaderParam(content_type, "boundary");
  if (!boundary.has_value() || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;

  // Lines end in CRLF, or in a bare LF from lenient clients.
  auto next_line = [&body]() -> std::optional<std::string_view> {
    // A last line with no LF is never returned, and that ends parsing with nullopt. Only one
    // trailing CR is stripped.
    const size_t lf = body.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = body.substr(0, lf);
    body.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  // Skip the preamble up to the first delimiter line.
  for (;;) {
    std::optional<std::string_view> line = next_line();
    if (!line.has_value()) return std::nullopt;
    // A body opening with the closing form "--b--" never matches here and yields nullopt.
    if (Trim(*line, kSpaceTab) == delimiter) break;
  }
  std::optional<std::string> found;
  for (;;) {
    // The part's headers, up to an empty line.
    std::optional<std::string> field;
    bool is_file = false;
    for (;;) {
      std::optional<std::string_view> line = next_line();
      if (!line.has_value()) return std::nullopt;
      if (line->empty()) break;
      const size_t colon = line->find(':');
      // One header line without a colon makes the whole body malformed.
      if (colon == std::string_view::npos) return std::nullopt;
      const std::string_view header_name = Trim(line->substr(0, colon), kSpaceTab);
      if (!http::EqualFold(header_name, "Content-Disposition")) continue;
      const std::string_view disposition = line->substr(colon + 1);
      if (!http::EqualFold(MediaType(disposition), "form-data")) continue;
      // When several form-data dispositions appear, the last sets both the field name and whether
      // the part is a file.
      field = HeaderParam(disposition, "name");
      is_file = HeaderParam(disposition, "filename").has_value();
    }
    // The content runs to the next delimiter, which starts a line.
    size_t end = 0;
    for (;;) {
      // A match counts only at a line start, followed by nothing, "--" or whitespace. With
      // boundary "x", a content line "--xy" does not end the part, so the search resumes past it.
      end = body.find(delimiter, end);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view after = body.substr(end + delimiter.size());
      const bool whole = after.empty() || after.starts_with("--") || after.front() == '\r' ||
                         after.front() == '\n' || after.front() == ' ' || after.front() == '\t';
      if ((end == 0 || body[end - 1] == '\n') && whole) break;
      end += delimiter.size();
    }
    std::string_view content = body.substr(0, end);
    // The line break before the delimiter belongs to it: LF first, then CR, which covers both CRLF
    // and bare LF.
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    body.remove_prefix(end + delimiter.size());
    // Later parts are still parsed, so a malformed part after the match still turns the result
    // into nullopt.
    if (!found.has_value() && !is_file && field.has_value() && *field == name) {
      found = std::string(content);
    }
    // "--" right after the delimiter closes the body; the epilogue is not read.
    if (body.starts_with("--")) return found;  // the closing delimiter
    std::optional<std::string_view> rest = next_line();
    // The rest of a delimiter line may hold only spaces and tabs.
    if (!rest.has_value() || !Trim(*rest, kSpaceTab).empty()) return std::nullopt;
  }
}

std::string RequestFormValue(const http::Request& r, std::string_view name) {
  if (IsURLEncodedForm(r)) {
    // A urlencoded body without the field falls through to the query.
    if (std::optional<std::string> v = FormValue(r.body, name)) return *v;
  }
  if (std::optional<std::string> v = FormValue(r.RawQuery(), name)) return *v;
  if (std::optional<std::string> v =
          MultipartFormValue(r.HeaderValue("Content-Type"), r.body, name)) {
    return *v;
  }
  // An absent field and an empty one give the same result.
  return "";
}

std::optional<std::string> FirstCookie(const http::Request& r, std::string_view name) {
  for (const http::Header& h : r.headers) {
    if (!http::EqualFold(h.name, "Cookie")) continue;
    std::string_view line = Trim(h.value, kCookieSpace);
    while (!line.empty()) {
      const size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi), kCookieSpace);
      // With no ';' left, the line becomes empty and the loop ends after this part.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      // A part without '=' is all name with an empty value, so a bare "token" matches with "".
      // Names compare exactly, with case.
      const std::string_view cookie_name = Trim(part.substr(0, eq), kCookieSpace);
      if (cookie_name != name) continue;
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // Quotes are removed only when they enclose at least one byte at both ends; a lone '"' stays
      // and then fails validation.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (char c : value) valid = valid && ValidCookieValueByte(static_cast<unsigned char>(c));
      // A malformed cookie is skipped, as browsers' own parsers do, and a
      // later one of the same name may still count.
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace brenlow::web
