// Overloaded: a visitor built from lambdas, for std::visit over the error
// families' variants.
#pragma once

namespace knotwarden::error::internal {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace knotwarden::error::internal
