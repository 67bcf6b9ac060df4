#include "knotwarden/value/cast_policy.hpp"

#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::value {

std::string fmt_cast_policy(const CastPolicy& policy) {
  switch (policy.kind()) {
    case CastPolicy::Kind::Error:
      return "CastPolicy.Error";
    case CastPolicy::Kind::Skip:
      return "CastPolicy.Skip";
    case CastPolicy::Kind::Default: {
      // A text form cannot fail, so a non-finite fallback shows as null.
      std::string out = "CastPolicy.Default(";
      append_value_json_lenient(out, *policy.fallback());
      out.push_back(')');
      return out;
    }
  }
  return {};
}

}  // namespace knotwarden::value
