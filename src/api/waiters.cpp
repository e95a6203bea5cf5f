#include "api/waiters.h"

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "registry/node.h"

namespace brenlow::api {
namespace {

// Records by token, made once per registry read and shared by every look at
// it, so that a look answers thousands of waiters with a hash lookup each
// rather than a walk through a large registry each. Points into the
// snapshot it was made from.
using TokenIndex = std::unordered_map<std::string_view, const Node*>;

const SnapshotKey<TokenIndex> kTokenIndex{"held status polls' records by token"};

std::shared_ptr<const TokenIndex> IndexOf(const RegistrySnapshot& registry) {
  return registry.Derived(kTokenIndex, [](const Store& store) {
    TokenIndex index;
    index.reserve(store.List().size());
    // The first record with a token is the one a lookup finds
    // (Store::GetByToken).
    for (const Node& n : store.List()) index.try_emplace(n.Token, &n);
    return index;
  });
}

}  // namespace

StatusWaiters::StatusWaiters(Registry& registry, size_t capacity, Reply reply)
    : ParkedRequests(
          registry, capacity, [reply = std::move(reply)](const ParkedRequests::Look& look) {
            std::shared_ptr<const TokenIndex> index;
            if (look) index = IndexOf(**look);
            return [&reply, &look, index](const std::string& token,
                                          bool over) -> std::optional<ParkedRequests::Answer> {
              if (!look) {
                // A registry that cannot be read now may be whole again at the
                // next look (an editor halfway through); only a wait that is
                // over is told.
                if (!over) return std::nullopt;
                return [&reply, &look] { return reply(Fail(look.error())); };
              }
              auto found = index->find(token);
              const Node* node = found == index->end() ? nullptr : found->second;
              if (node != nullptr && node->Status == kStatusPending && !over) return std::nullopt;
              const std::string* status = node != nullptr ? &node->Status : nullptr;
              return [&reply, status] { return reply(status); };
            };
          }) {}

}  // namespace brenlow::api
