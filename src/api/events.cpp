#include "api/events.h"

#include <optional>
#include <utility>

namespace brenlow::api {

DashboardWaiters::DashboardWaiters(Registry& registry, size_t capacity, Reply reply)
    : ParkedRequests(
          registry, capacity, [reply = std::move(reply)](const ParkedRequests::Look& look) {
            const Result<std::string> version =
                look ? Result<std::string>((*look)->version()) : Fail(look.error());
            return [&reply, version](const std::string& since,
                                     bool over) -> std::optional<ParkedRequests::Answer> {
              // A registry that cannot be read now may be whole again at the next
              // look (an editor halfway through); only a wait that is over is told.
              const bool differs = version && since != *version;
              if (!differs && !over) return std::nullopt;
              return [&reply, version] { return reply(version); };
            };
          }) {}

}  // namespace brenlow::api
