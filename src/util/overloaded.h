// The overload set of several callables, for std::visit with one lambda per
// alternative of a variant: an alternative that no lambda takes does not
// compile. A plain aggregate of its callables.
#pragma once

namespace brenlow {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace brenlow
