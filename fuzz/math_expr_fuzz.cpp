// math() equations: compiling any text answers a program or a positioned
// syntax error; a compiled program then runs against a traverser whose
// current value, by() projections, side effects and path labels come from
// the rest of the input, answering a number, no number or an error.
//
// Input: one byte giving the equation's length, the equation, then the
// choices that build the values the names resolve to.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_value.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/math_expr/math_eval.hpp"
#include "knotwarden/value/math_expr/parser.hpp"

namespace {

using knotwarden::Result;
using knotwarden::value::PropertyMap;
using knotwarden::value::TraverserValue;
using knotwarden::value::Value;

class FuzzScope final : public knotwarden::value::MathScope {
 public:
  explicit FuzzScope(knotwarden::fuzz::FuzzInput& in)
      : current_(TraverserValue::computed(knotwarden::fuzz::fuzz_value(in))) {
    for (std::size_t n = in.pick(4); n > 0; --n) {
      projections_.push_back(TraverserValue::computed(knotwarden::fuzz::fuzz_value(in)));
    }
    named_ = TraverserValue::computed(knotwarden::fuzz::fuzz_value(in));
    has_named_ = (in.byte() & 1) != 0;
  }

  const TraverserValue& current() const override { return current_; }
  std::size_t modulator_count() const override { return projections_.size(); }
  Result<std::optional<TraverserValue>> project(std::size_t index,
                                                const TraverserValue&) override {
    if (index % 3 == 2) return std::optional<TraverserValue>();
    return std::optional<TraverserValue>(projections_[index]);
  }
  std::optional<TraverserValue> side_effect(std::string_view) override {
    if (!has_named_) return std::nullopt;
    return named_;
  }
  std::optional<TraverserValue> path_label(std::string_view) override {
    if (!has_named_) return std::nullopt;
    return named_;
  }
  std::optional<Value> property_value(const TraverserValue&) const override {
    return std::nullopt;
  }
  const PropertyMap* element_properties(const TraverserValue&) const override { return nullptr; }

 private:
  TraverserValue current_;
  std::vector<TraverserValue> projections_;
  TraverserValue named_;
  bool has_named_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  knotwarden::fuzz::FuzzInput in(data, size);
  const std::string expr(in.text());
  const auto program = knotwarden::value::compile_math_expr(expr);
  if (!program.has_value()) return 0;
  FuzzScope scope(in);
  const auto result = knotwarden::value::bind_math_variables(expr, *program, scope);
  if (!result.has_value()) (void)result.error()->message();
  return 0;
}
