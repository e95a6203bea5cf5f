// The enrollment body comes from anyone who can reach the service. Decoding
// must end in a request or an error, never a crash or a hang; what it gives
// is valid UTF-8, reads back the same once encoded by our own writer, and
// does not depend on what follows the first JSON value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/json.h"
#include "check.h"
#include "util/utf8.h"

namespace brenlow::fuzz {
namespace {

using api::json::EnrollRequest;

std::string ShowRequest(const EnrollRequest& r) {
  return Show("name", r.Name) + Show("hostname", r.Hostname) + Show("ip", r.IP) +
         Show("district", r.District) + Show("venue", r.Venue) + Show("gpu", r.GPU) +
         Show("os", r.OS);
}

bool SameRequest(const EnrollRequest& a, const EnrollRequest& b) {
  return a.Name == b.Name && a.Hostname == b.Hostname && a.IP == b.IP && a.District == b.District &&
         a.Venue == b.Venue && a.GPU == b.GPU && a.OS == b.OS;
}

std::string Encode(const EnrollRequest& r) {
  api::json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string*>{"name", &r.Name},
                                   {"hostname", &r.Hostname},
                                   {"ip", &r.IP},
                                   {"district", &r.District},
                                   {"venue", &r.Venue},
                                   {"gpu", &r.GPU},
                                   {"os", &r.OS}}) {
    w.Key(key);
    w.String(*value);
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
  Result<EnrollRequest> req = api::json::DecodeEnrollRequest(body);
  if (!req) return 0;

  for (const std::string* f :
       {&req->Name, &req->Hostname, &req->IP, &req->District, &req->Venue, &req->GPU, &req->OS}) {
    Check(utf8::Valid(*f), "a decoded field is not valid UTF-8", Show("field", *f));
  }

  const std::string encoded = Encode(*req);
  Result<EnrollRequest> back = api::json::DecodeEnrollRequest(encoded);
  if (!back) {
    Broken("our own encoding does not decode",
           back.error().message() + "\n" + Show("json", encoded));
  }
  Check(SameRequest(*req, *back), "a request changes when encoded and decoded again",
        "was:\n" + ShowRequest(*req) + "now:\n" + ShowRequest(*back) + Show("json", encoded));

  const std::string doubled = std::string(body) + std::string(body);
  Result<EnrollRequest> first = api::json::DecodeEnrollRequest(doubled);
  Check(first.has_value() && SameRequest(*req, *first),
        "what follows the first value changes the request", Show("body", body));
  return 0;
}
