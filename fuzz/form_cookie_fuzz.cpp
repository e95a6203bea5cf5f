// Cookies, form fields and the query come from any browser or script. Read
// as they arrive, they must never crash or hang the service; a cookie value
// handed on holds only cookie bytes; the request target splits into path and
// query without losing a byte. Forms and cookies made here by the rules
// browsers follow read back field by field: urlencoded, multipart and the
// Cookie header.
//
// Input: the name to look up, a line; the request target, a line; header
// lines ("Cookie: a=b") up to an empty line; the body. The same bytes also
// serve as the choices that make the fields to read back.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/message.h"
#include "web/form.h"

namespace brenlow::fuzz {
namespace {

struct Field {
  std::string name;
  std::string value;
  bool special = false;  // a file part in multipart, a quoted cookie value
};

bool CookieByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

std::string ShowFields(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& f : fields) {
    out += Show(f.special ? "field (special)" : "field", f.name) + Show("  value", f.value);
  }
  return out;
}

// The first value of `name`, passing over special fields when `skip_special`.
std::optional<std::string> First(const std::vector<Field>& fields, std::string_view name,
                                 bool skip_special) {
  for (const Field& f : fields) {
    if (f.name == name && !(skip_special && f.special)) return f.value;
  }
  return std::nullopt;
}

// The input read as a request: the name to look up on the first line, the
// target on the second, header lines up to an empty one, then the body.
void CheckRequest(std::string_view input) {
  auto line = [&input]() {
    const size_t lf = input.find('\n');
    std::string_view l = input.substr(0, lf);
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    return std::string(l);
  };
  const std::string name = line();
  http::Request req;
  req.method = "POST";
  req.target = line();
  while (!input.empty()) {
    std::string h = line();
    if (!h.empty() && h.back() == '\r') h.pop_back();
    if (h.empty()) break;
    const size_t colon = h.find(':');
    std::string value = colon == std::string::npos ? std::string() : h.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.push_back({h.substr(0, colon), std::move(value)});
  }
  req.body = std::string(input);

  if (std::optional<std::string> c = web::FirstCookie(req, name)) {
    for (char ch : *c) {
      Check(CookieByte(static_cast<unsigned char>(ch)), "a cookie value holds a forbidden byte",
            Show("value", *c));
    }
  }

  const std::string_view path = req.RawPath();
  const std::string_view query = req.RawQuery();
  Check(path.find('?') == std::string_view::npos, "the raw path holds a '?'",
        Show("target", req.target));
  Check(req.target.find(path) != std::string::npos, "the raw path is not in the target",
        Show("target", req.target));
  const size_t q = req.target.find('?');
  Check(
      q == std::string::npos ? query.empty() : query == std::string_view(req.target).substr(q + 1),
      "the raw query is not what follows the first '?'", Show("target", req.target));

  const std::optional<std::string> from_body = web::FormValue(req.body, name);
  const std::optional<std::string> from_query = web::FormValue(query, name);
  const std::optional<std::string> from_parts =
      web::MultipartFormValue(req.HeaderValue("Content-Type"), req.body, name);
  std::string want;
  if (web::IsURLEncodedForm(req) && from_body) {
    want = *from_body;
  } else if (from_query) {
    want = *from_query;
  } else if (from_parts) {
    want = *from_parts;
  }
  Check(web::RequestFormValue(req, name) == want, "a form field is looked up in the wrong order",
        Show("name", name) + Show("target", req.target) + Show("body", req.body));
}

std::vector<Field> MakeFields(FuzzedDataProvider& in) {
  std::vector<Field> fields;
  const int n = in.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < n; ++i) {
    Field f;
    // Repeated names matter most: draw most from a few short ones.
    f.name = in.ConsumeBool()
                 ? std::string(1, static_cast<char>('a' + in.ConsumeIntegralInRange(0, 2)))
                 : in.ConsumeRandomLengthString(16);
    f.value = in.ConsumeRandomLengthString(64);
    f.special = in.ConsumeBool();
    fields.push_back(std::move(f));
  }
  return fields;
}

void CheckURLEncoded(const std::vector<Field>& fields, bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [&](std::string_view s) {
    std::string out;
    for (char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '~') {
        out += c;
      } else if (c == ' ' && plus_for_space) {
        out += '+';
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
    return out;
  };
  std::string encoded;
  for (const Field& f : fields) {
    if (!encoded.empty()) encoded += '&';
    encoded += escape(f.name) + "=" + escape(f.value);
  }
  for (const Field& f : fields) {
    Check(web::FormValue(encoded, f.name) == First(fields, f.name, false),
          "an urlencoded field reads back wrong", ShowFields(fields) + Show("form", encoded));
  }
}

void CheckMultipart(const std::vector<Field>& fields, std::string boundary) {
  // RFC 2046's boundary characters, less the space it allows inside.
  static constexpr std::string_view kBChars =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
  for (char& c : boundary) c = kBChars[static_cast<unsigned char>(c) % kBChars.size()];
  if (boundary.empty() || boundary.size() > 70) boundary = "fuzzboundary";
  const std::string delimiter = "--" + boundary;
  std::vector<Field> sent;
  std::string body = "preamble\r\n";
  for (const Field& f : fields) {
    // A part whose name breaks its header line, or whose value holds the
    // delimiter, cannot be sent by a browser either.
    if (f.name.find_first_of("\r\n") != std::string::npos) continue;
    if (f.value.find(delimiter) != std::string::npos) continue;
    std::string quoted;
    for (char c : f.name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    body += delimiter + "\r\nContent-Disposition: form-data; name=\"" + quoted + "\"";
    if (f.special) body += "; filename=\"upload.bin\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + f.value + "\r\n";
    sent.push_back(f);
  }
  if (sent.empty()) return;
  body += delimiter + "--\r\n";
  const std::string content_type = "multipart/form-data; boundary=" + boundary;
  for (const Field& f : sent) {
    Check(web::MultipartFormValue(content_type, body, f.name) == First(sent, f.name, true),
          "a multipart field reads back wrong",
          ShowFields(sent) + Show("content type", content_type) + Show("body", body));
  }
}

void CheckCookies(std::vector<Field> fields) {
  auto trim = [](std::string& s) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
  };
  std::string header;
  for (Field& f : fields) {
    std::string name;
    for (char c : f.name) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-') {
        name += c;
      }
    }
    std::string value;
    for (char c : f.value) {
      if (CookieByte(static_cast<unsigned char>(c))) value += c;
    }
    // Unquoted, the spaces around a value are the header's, not the value's.
    if (!f.special) trim(value);
    f.name = name.empty() ? "c" : name;
    f.value = value;
    if (!header.empty()) header += "; ";
    header += f.name + "=" + (f.special ? "\"" + f.value + "\"" : f.value);
  }
  http::Request req;
  req.headers.push_back({"Cookie", header});
  for (const Field& f : fields) {
    Check(web::FirstCookie(req, f.name) == First(fields, f.name, false),
          "a cookie reads back wrong", ShowFields(fields) + Show("header", header));
  }
}

}  // namespace
}  // namespace brenlow::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow::fuzz;
  CheckRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  // The same bytes, drawn on as choices, make the fields to read back.
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      CheckURLEncoded(MakeFields(in), in.ConsumeBool());
      break;
    case 1: {
      std::vector<Field> fields = MakeFields(in);
      CheckMultipart(fields, in.ConsumeRandomLengthString(70));
      break;
    }
    case 2:
      CheckCookies(MakeFields(in));
      break;
  }
  return 0;
}
