// Every reply of the ACME CA, and every Retry-After header it sends, is read
// by these functions before anything else looks at it; a CA (or whoever sits
// in its place) can send anything. Reading must never crash or hang, the
// readers must agree on what is a JSON object and on its status, and a wait
// stays between zero and a day and never grows as time goes on.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "acme/messages.h"
#include "check.h"

namespace brenlow::fuzz {
namespace {

void CheckObjects(std::string_view body) {
  const Result<std::string> status = acme::ParseStatus(body);
  const Result<acme::Order> order = acme::ParseOrder(body);
  const Result<acme::Authorization> authz = acme::ParseAuthorization(body);
  const Result<acme::Directory> dir = acme::ParseDirectory(body);
  const std::optional<acme::Problem> problem = acme::ParseProblem(body);

  // One notion of "a JSON object" for all of them.
  const bool object = status.has_value();
  Check(order.has_value() == object && authz.has_value() == object,
        "the readers disagree on whether the reply is an object", Show("body", body));
  Check(!dir || object, "a directory that is not an object", Show("body", body));
  Check(!problem || object, "a problem document that is not an object", Show("body", body));
  if (!object) {
    Check(status.error().message() == "malformed reply from the CA (not a JSON object)",
          "an unexpected message for a reply that is not an object",
          Show("message", status.error().message()));
    return;
  }
  Check(order->status == *status && authz->status == *status, "the readers disagree on the status",
        Show("body", body));

  if (dir) {
    Check(!dir->new_nonce.empty() && !dir->new_account.empty() && !dir->new_order.empty(),
          "a directory without one of its URLs", Show("body", body));
  }
  if (problem) {
    Check(problem->Text() == problem->type + ": " + problem->detail,
          "a problem's text is not its type and detail", Show("body", body));
  }
  const acme::Problem& oe = order->error;
  Check(oe.Text().empty() == (oe.type.empty() && oe.detail.empty()),
        "an order's error text does not match its parts", Show("body", body));

  for (const acme::Challenge& c : authz->challenges) {
    const acme::Challenge* found = authz->Find(c.type);
    Check(found != nullptr && found->type == c.type, "a challenge that Find does not find",
          Show("type", c.type));
    Check(found <= &c, "Find skips the first challenge of a type", Show("type", c.type));
  }
}

void CheckRetryAfter(std::string_view value) {
  // From the epoch to past 2038, so that dates on both sides of every now
  // are reached.
  constexpr std::time_t kNows[] = {0, 1'000'000'000, 1'770'818'607, 2'147'483'647, 4'102'444'800};
  std::optional<std::chrono::seconds> before;
  for (size_t i = 0; i < std::size(kNows); ++i) {
    const std::optional<std::chrono::seconds> wait = acme::ParseRetryAfter(value, kNows[i]);
    if (wait) {
      Check(wait->count() >= 0 && wait->count() <= 24 * 3600, "a wait outside zero to a day",
            Show("value", value) + "wait " + std::to_string(wait->count()) + "s");
    }
    if (i == 0) {
      before = wait;
      continue;
    }
    Check(wait.has_value() == before.has_value(), "whether a value is malformed depends on now",
          Show("value", value));
    if (wait) {
      Check(*wait <= *before, "a wait grows as time goes on",
            Show("value", value) + std::to_string(before->count()) + "s then " +
                std::to_string(wait->count()) + "s");
    }
    before = wait;
  }
}

}  // namespace
}  // namespace brenlow::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenlow::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckObjects(input);
  // A header value is one line; the CA's longest real ones are dates.
  if (size <= 256) CheckRetryAfter(input);
  return 0;
}
