// The enrollment body comes from anyone who can reach the service. Decoding
// must end in a request or an error, never a crash or a hang; what it gives
// is valid UTF-8, reads back the same once encoded by our own writer, and
// does not depend on what follows the first JSON value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/wire.h"
#include "check.h"
#include "util/utf8.h"

namespace brenlow::fuzz {
namespace {

using api::wire::EnrollRequest;

std::string ShowRequest(const EnrollRequest& r) {
  std::string out;
  for (const api::wire::EnrollField& f : api::wire::kEnrollFields) out += Show(f.name, r.*f.member);
  return out;
}

std::string Encode(const EnrollRequest& r) {
  api::wire::Writer w;
  w.BeginObject();
  for (const api::wire::EnrollField& f : api::wire::kEnrollFields) {
    w.Key(f.name);
    w.String(r.*f.member);
  }
  w.EndObject();
  return std::move(w).Take();
}

}  // namespace
}  // namespace brenlow::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow;
  using namespace brenlow::fuzz;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<EnrollRequest> req = api::wire::DecodeEnrollRequest(body);
  if (!req) return 0;

  for (const api::wire::EnrollField& f : api::wire::kEnrollFields) {
    const std::string& value = (*req).*f.member;
    Check(utf8::Valid(value), "a decoded field is not valid UTF-8", Show(f.name, value));
  }

  const std::string encoded = Encode(*req);
  Result<EnrollRequest> back = api::wire::DecodeEnrollRequest(encoded);
  if (!back) {
    Broken("our own encoding does not decode",
           back.error().message() + "\n" + Show("json", encoded));
  }
  Check(*req == *back, "a request changes when encoded and decoded again",
        "was:\n" + ShowRequest(*req) + "now:\n" + ShowRequest(*back) + Show("json", encoded));

  const std::string doubled = std::string(body) + std::string(body);
  Result<EnrollRequest> first = api::wire::DecodeEnrollRequest(doubled);
  Check(first.has_value() && *req == *first, "what follows the first value changes the request",
        Show("body", body));
  return 0;
}
