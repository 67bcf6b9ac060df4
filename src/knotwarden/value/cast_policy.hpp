// CastPolicy: what a conversion step (as_string, as_bool, as_number, cast)
// does with a value that does not convert: fail the traversal, drop the
// traverser, or emit a fallback value in its place. Plain owned data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

class CastPolicy {
 public:
  // The members in their declared order.
  enum class Kind : std::uint8_t { Error, Skip, Default };

  struct Error {};
  struct Skip {};
  struct Default {
    Value fallback;
  };

  // A step given no policy fails on a value that does not convert.
  CastPolicy() noexcept = default;
  CastPolicy(Error e) noexcept : v_(e) {}                // NOLINT: implicit from a member
  CastPolicy(Skip s) noexcept : v_(s) {}                 // NOLINT
  CastPolicy(Default d) noexcept : v_(std::move(d)) {}   // NOLINT

  static CastPolicy error() noexcept { return CastPolicy(Error{}); }
  static CastPolicy skip() noexcept { return CastPolicy(Skip{}); }
  static CastPolicy with_default(Value fallback) noexcept {
    return CastPolicy(Default{std::move(fallback)});
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // The fallback of Default; nullptr for the other members.
  const Value* fallback() const noexcept {
    const Default* d = std::get_if<Default>(&v_);
    return d != nullptr ? &d->fallback : nullptr;
  }

 private:
  std::variant<Error, Skip, Default> v_;
};

// The text of a policy as scripts see it: "CastPolicy.Error",
// "CastPolicy.Skip", "CastPolicy.Default(" + the fallback as JSON text + ")".
std::string fmt_cast_policy(const CastPolicy& policy);

}  // namespace knotwarden::value
