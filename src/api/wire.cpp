/*
 * Turns service values into JSON text and decodes the enrollment body. Writer appends output step
 * by step, with a stack of per-level flags deciding where commas go. AppendString escapes JSON's
 * required characters plus <, >, & and U+2028/U+2029, and replaces invalid UTF-8. The Append
 * overloads and nodeToResponse choose a reply's members, the latter driven by kNodeFields flags.
 * DecodeEnrollRequest rewrites lone surrogate escapes, then drives Boost.JSON's event parser with
 * EnrollHandler, which copies only top-level string members that match kEnrollFields and refuses
 * other shapes for them.
 */
#include "api/wire.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

// The definitions of basic_parser, a template compiled where it is used.
#include <boost/json/basic_parser_impl.hpp>

#include "json/json.h"
#include "util/hex.h"
#include "util/overloaded.h"
#include "util/utf8.h"

namespace brenlow::api::wire {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Copies s with each byte that is not valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s) {
  // Valid input, the usual case, is copied without a per-byte walk.
  if (utf8::Valid(s)) return std::string(s);
  std::string out;
  // Only a size hint: replacements can grow the string past it.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    // The decoded width sets how far to advance; a valid sequence is copied byte for byte.
    const utf8::Decoded d = utf8::Decode(s, i);
    if (d.rune == utf8::kInvalid) {
      out += kReplacement;
    } else {
      out.append(s, i, d.width);
    }
    i += d.width;
  }
  return out;
}

// The value of the \uXXXX escape at s[i] (s[i] is the backslash), or -1.
long EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int d = HexValue(s[k]);
    if (d < 0) return -1;
    // Four hex digits reach at most 0xFFFF, so v cannot overflow.
    v = v * 16 + d;
  }
  return v;
}

bool IsHighSurrogate(long v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(long v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Boost.JSON refuses an unpaired surrogate escape, where clients written
// against lenient decoders expect U+FFFD; this rewrites such escapes inside
// string literals to \ufffd before parsing. Outside strings nothing changes,
// so text that is not JSON stays so.
std::string RewriteLoneSurrogates(std::string_view body) {
  if (body.find("\\u") == std::string_view::npos) return std::string(body);
  std::string out;
  out.reserve(body.size());
  bool in_string = false;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (!in_string) {
      // Only an opening quote starts a string; other bytes outside strings pass through.
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    // An escaped quote never gets here, because the backslash branch below consumes it with its
    // backslash.
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    // A backslash as the last byte is copied as is, leaving the parser to judge it.
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      ++i;
      continue;
    }
    const long v = EscapeAt(body, i);
    if (v < 0) {  // another escape: keep both characters together
      out.append(body, i, 2);
      i += 2;
      continue;
    }
    if (IsHighSurrogate(v) && IsLowSurrogate(EscapeAt(body, i + 6))) {
      out.append(body, i, 12);
      i += 12;
      continue;
    }
    // A lone half is replaced six characters for six; any other escape is kept unchanged.
    if (IsHighSurrogate(v) || IsLowSurrogate(v)) {
      out += "\\ufffd";
    } else {
      out.append(body, i, 6);
    }
    i += 6;
  }
  return out;
}

// The code points of s (valid UTF-8) under simple case folding.
std::u32string Fold(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::Decode(s, i);
    // Simple folding maps one code point to one, so the folded strings compare position by
    // position.
    out += static_cast<char32_t>(u_foldCase(static_cast<UChar32>(d.rune), U_FOLD_CASE_DEFAULT));
    i += d.width;
  }
  return out;
}

// The field a member name selects: an exact match first, else the first
// field equal under case folding; -1 for none.
int MatchEnrollField(std::string_view key) {
  // The exact pass comes first, so when two field names fold alike, the one spelled exactly as the
  // key wins.
  for (size_t i = 0; i < kEnrollFields.size(); ++i) {
    if (key == kEnrollFields[i].name) return static_cast<int>(i);
  }
  // A key that differs from a field name only in letter case still selects that field.
  const std::u32string folded = Fold(key);
  for (size_t i = 0; i < kEnrollFields.size(); ++i) {
    if (folded == Fold(kEnrollFields[i].name)) return static_cast<int>(i);
  }
  return -1;
}

// Parser events for the enrollment body. Only the top-level object's own
// members are looked at; everything nested in an ignored member is skipped
// by depth.
class EnrollHandler {
 public:
  // basic_parser reads these four limits from the handler; none is set here.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  // Filled field by field as members arrive; unmatched fields keep their defaults.
  EnrollRequest request;
  std::string failure;  // why decoding stopped, for the log

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    // An object is refused only as the value of a recognized member; inside an ignored member it
    // just deepens the count.
    if (depth_ == 1 && field_ >= 0) return Refuse(ec, "member is an object");
    // The top-level object brings depth_ to 1, the level whose members are matched.
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    // Only an object or null may stand at the top.
    if (depth_ == 0) return Refuse(ec, "top-level value is an array");
    if (depth_ == 1 && field_ >= 0) return Refuse(ec, "member is an array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    // Keys may arrive in parts; these are collected only at depth 1, as on_key does.
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    // Invalid bytes are replaced first, because allow_invalid_utf8 lets them through and Fold
    // expects valid UTF-8. An unknown key sets -1, so its value is skipped.
    field_ = MatchEnrollField(ReplaceInvalidUTF8(key_));
    key_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return Refuse(ec, "top-level value is a string");
    if (depth_ == 1 && field_ >= 0) value_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return Refuse(ec, "top-level value is a string");
    if (depth_ == 1 && field_ >= 0) {
      value_.append(s.data(), s.size());
      // The field is set through its pointer to member. A key that repeats overwrites it, so the
      // last value wins.
      request.*kEnrollFields[static_cast<size_t>(field_)].member = ReplaceInvalidUTF8(value_);
      value_.clear();
    }
    return true;
  }

  bool on_number_part(string_view, error_code& ec) { return Scalar(ec, "a number"); }
  bool on_int64(std::int64_t, string_view, error_code& ec) { return Scalar(ec, "a number"); }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return Scalar(ec, "a number"); }
  bool on_double(double, string_view, error_code& ec) { return Scalar(ec, "a number"); }
  // Numbers and booleans are refused only at the top or as a recognized member's value; nested
  // ones pass.
  bool on_bool(bool, error_code& ec) { return Scalar(ec, "a boolean"); }
  // A top-level null is accepted as well and yields a request with every field at its default.
  bool on_null(error_code&) { return true; }  // leaves the field as it is

  // DecodeEnrollRequest does not enable comments; these only complete the handler interface.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool Scalar(error_code& ec, std::string_view kind) {
    if (depth_ == 0) return Refuse(ec, "top-level value is " + std::string(kind));
    if (depth_ == 1 && field_ >= 0) return Refuse(ec, "member is " + std::string(kind));
    return true;
  }
  bool Refuse(error_code& ec, std::string why) {
    failure = std::move(why);
    // Setting ec and returning false stops the parser; failure holds the specific reason, which
    // DecodeEnrollRequest reports in place of ec.message().
    ec = boost::json::make_error_code(boost::json::error::syntax);
    return false;
  }

  int depth_ = 0;
  int field_ = -1;  // the field the current top-level member sets
  std::string key_;
  std::string value_;
};

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // Plain bytes are copied in runs: flush appends s[start, i) before each escape.
  size_t start = 0;  // first byte not yet copied
  auto flush = [&](size_t i) { out.append(s, start, i - start); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          AppendHex(out, c, 2);
      }
      start = ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(s, i);
    if (d.rune == utf8::kInvalid) {
      flush(i);
      out += kReplacement;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // A valid multibyte sequence stays in the current run.
      i += d.width;
      continue;
    }
    i += d.width;
    start = i;
  }
  flush(s.size());
  out += '"';
}

void Writer::BeforeValue() {
  // A value right after its key follows the colon with no comma. Key, String("x"), Key gives
  // "a":"x","b".
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level there is no container, so no comma.
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
}

void Writer::EndObject() {
  // Has no BeforeValue and must close the container its matching BeginObject opened.
  out_ += '}';
  first_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void Writer::Key(std::string_view name) {
  BeforeValue();
  AppendString(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

std::string FormatUTC(const Time& t) {
  Time utc = t;
  // With offset_seconds cleared, ToCivil gives the fields at offset zero, which the trailing Z
  // states.
  utc.offset_seconds = 0;
  const CivilTime c = ToCivil(utc);
  char buf[48];
  // A negative year puts its sign before the padded magnitude: -44 becomes "-0044".
  const char* sign = c.year < 0 ? "-" : "";
  const long long year = c.year < 0 ? -static_cast<long long>(c.year) : c.year;
  std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02dT%02d:%02d:%02dZ", sign, year, c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

void Append(Writer& w, std::string_view s) { w.String(s); }

void Append(Writer& w, const config::Venue& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("label");
  w.String(v.Label);
  w.EndObject();
}

void Append(Writer& w, const config::District& d) {
  w.BeginObject();
  w.Key("name");
  w.String(d.Name);
  w.Key("label");
  w.String(d.Label);
  w.Key("center_ip");
  w.String(d.CenterIP);
  w.Key("dashboard");
  w.String(d.Dashboard);
  w.Key("venues");
  Append(w, d.Venues);
  w.EndObject();
}

void Append(Writer& w, const EnrollResponse& r) {
  w.BeginObject();
  w.Key("token");
  w.String(r.Token);
  w.Key("id");
  w.String(r.ID);
  w.Key("status");
  w.String(r.Status);
  w.Key("code");
  w.String(r.Code);
  w.EndObject();
}

void Append(Writer& w, const StatusResponse& r) {
  w.BeginObject();
  w.Key("status");
  w.String(r.Status);
  w.EndObject();
}

void Append(Writer& w, const VersionResponse& r) {
  w.BeginObject();
  w.Key("version");
  w.String(r.Version);
  w.EndObject();
}

void Append(Writer& w, const ErrorResponse& r) {
  w.BeginObject();
  w.Key("error");
  w.String(r.Error);
  w.EndObject();
}

void Append(Writer& w, const NodeResponse& r) {
  w.BeginObject();
  // Members come out in kNodeFields order, only those the reply carries.
  for (const NodeResponse::Member& m : r.members) {
    w.Key(m.name);
    w.String(m.value);
  }
  w.EndObject();
}

// A reply never carries a credential, not even as its code.
static_assert(std::ranges::none_of(kNodeFields,
                                   [](const NodeField& f) {
                                     return (f.flags & kInReply) != 0 && IsSecret(f);
                                   }),
              "a secret is in the reply");

NodeResponse nodeToResponse(const Node& n) {
  NodeResponse r;
  r.members.reserve(kNodeFieldCount);
  for (const NodeField& f : kNodeFields) {
    // Fields without kInReply stay out of the reply.
    if ((f.flags & kInReply) == 0) continue;
    const Overloaded add{
        [&](TextMember m) {
          r.members.push_back({f.name, n.*m.member});
        },
        [](SecretMember) {},  // none: see above
        [&](TimeMember m) {
          r.members.push_back({f.name, FormatUTC(n.*m.member)});
        },
        [&](OptionalTimeMember m) {
          const std::optional<Time>& t = n.*m.member;
          // An absent optional time is left out of the reply, not written as null.
          if (t) r.members.push_back({f.name, FormatUTC(*t)});
        },
    };
    std::visit(add, f.member);
  }
  return r;
}

Result<EnrollRequest> DecodeEnrollRequest(std::string_view body) {
  const std::string text = RewriteLoneSurrogates(body);
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // replaced per byte by the handler
  options.max_depth = 10000;          // deep values in ignored members still decode
  boost::json::basic_parser<EnrollHandler> parser(options);
  boost::json::error_code ec;
  // more = false: this is the whole body; parsing stops after the first
  // value and leaves the rest unread.
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string why = parser.handler().failure;
    // The handler's own reason is preferred; errors raised by Boost carry only ec's message.
    return Fail("decoding enrollment: " + (why.empty() ? ec.message() : why), ErrorKind::kParse);
  }
  // Refuses a parse that stopped without error yet without a finished value.
  if (!parser.done()) return Fail("decoding enrollment: incomplete JSON value", ErrorKind::kParse);
  return std::move(parser.handler().request);
}

}  // namespace brenlow::api::wire
