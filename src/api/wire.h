// The JSON forms of the web service: a compact writer with our own string
// escaping (so member order and every byte of a reply are ours to decide),
// the records the endpoints send, and the decoder of the enrollment body.
// Pure functions and plain values; a Writer is not synchronised.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/district.h"
#include "registry/node.h"
#include "registry/node_fields.h"
#include "util/error.h"
#include "util/timeval.h"

namespace brenlow::api::wire {

// Appends `s` as a JSON string literal, quotes included. Besides what JSON
// requires, "<", ">" and "&" become \u003c, \u003e and \u0026 and U+2028 and
// U+2029 become \u2028 and \u2029, so a reply is safe to embed in HTML and
// in script; each byte that is not valid UTF-8 becomes U+FFFD.
void AppendString(std::string& out, std::string_view s);

// Builds compact JSON (no whitespace between tokens) and places the commas.
// The caller keeps the calls well nested; nothing is checked.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the current object.
  void Key(std::string_view name);
  void String(std::string_view s);
  void Null();

  const std::string& text() const { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  // Writes the comma that separates a value from the one before it.
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// The reply of a successful enrollment.
struct EnrollResponse {
  std::string Token;
  std::string ID;
  std::string Status;
  // The verification code of Token; written after the members above.
  std::string Code;
};

// A status alone: the enrollment poll and the health check.
struct StatusResponse {
  std::string Status;
};

// The registry's version, opaque to the client: the dashboard's long-poll.
struct VersionResponse {
  std::string Version;
};

// The body of every JSON failure reply.
struct ErrorResponse {
  std::string Error;
};

// One node as the admin API shows it: the fields of its reply (kInReply of
// registry/node_fields.h) in their written order, times in UTC, an absent
// one left out. Never the token or the last-seen time.
struct NodeResponse {
  struct Member {
    std::string_view name;  // a NodeField's, which lives as long as the program
    std::string value;
  };
  std::vector<Member> members;
};

// The reply form of a stored record.
NodeResponse nodeToResponse(const Node& n);

// Returns t in UTC as "YYYY-MM-DDTHH:MM:SSZ"; the fraction is dropped, not
// rounded. The zero time gives "0001-01-01T00:00:00Z".
std::string FormatUTC(const Time& t);

// Writers of each record, members in the order of the record's fields.
void Append(Writer& w, std::string_view s);
void Append(Writer& w, const config::Venue& v);
void Append(Writer& w, const config::District& d);
void Append(Writer& w, const EnrollResponse& r);
void Append(Writer& w, const StatusResponse& r);
void Append(Writer& w, const VersionResponse& r);
void Append(Writer& w, const ErrorResponse& r);
void Append(Writer& w, const NodeResponse& r);

// An absent list is null, an empty one [].
template <class T>
void Append(Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& e : list) Append(w, e);
  w.EndArray();
}
template <class T>
void Append(Writer& w, const std::optional<T>& v) {
  if (v.has_value()) {
    Append(w, *v);
  } else {
    w.Null();
  }
}

// Returns the compact JSON text of `v`, without a trailing newline.
template <class T>
std::string Encode(const T& v) {
  Writer w;
  Append(w, v);
  return std::move(w).Take();
}

// The body of an enrollment request: a record with the fields a node sets
// (kSentByNode of registry/node_fields.h), every one of them possibly
// missing (empty), and the others empty.
using EnrollRequest = Node;

// A member of the enrollment request and the field of Node it sets.
struct EnrollField {
  std::string_view name;
  std::string Node::*member;
};

// An enrollment carries texts alone; a field of another kind would need
// decoding of its own.
static_assert(std::ranges::all_of(kNodeFields,
                                  [](const NodeField& f) {
                                    return (f.flags & kSentByNode) == 0 ||
                                           std::holds_alternative<TextMember>(f.member);
                                  }),
              "a field sent by the node is not a text");

// The members of an enrollment request, in the order of the table.
inline constexpr auto kEnrollFields = [] {
  constexpr auto sent = [](const NodeField& f) { return (f.flags & kSentByNode) != 0; };
  std::array<EnrollField, std::ranges::count_if(kNodeFields, sent)> out{};
  size_t i = 0;
  for (const NodeField& f : kNodeFields) {
    if (sent(f)) out[i++] = {f.name, std::get<TextMember>(f.member).member};
  }
  return out;
}();

// Decodes the first JSON value of `body`; whatever follows it is ignored.
// The value must be an object or null. A member name matches a field exactly
// or else under Unicode simple case folding; a string sets the field (the
// last one given wins), null leaves it as it is, and members of other names
// are ignored whatever they hold. Invalid UTF-8 in a string becomes U+FFFD
// per byte, as does an unpaired surrogate escape. Fails, with a message
// fit for the log only, for an empty body, text that is not JSON, another
// top-level kind, and a known member that is neither a string nor null.
[[nodiscard]] Result<EnrollRequest> DecodeEnrollRequest(std::string_view body);

}  // namespace brenlow::api::wire
