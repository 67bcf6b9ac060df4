// Running a compiled math() equation for one traverser: binding its variable
// names to traverser values, reading each occurrence through its access path
// down to a number, and running the stack machine (math_machine.hpp). Every
// failure is a MathExpression error (math_errors.hpp).
//
// The math() step supplies what the value area cannot reach itself (the by()
// modulators, side effects, the run's path arena and the graph) through a
// MathScope. Used on the thread that runs the traversal.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/math_expr/math_program.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

// What binding and reading need from the step, its run and the graph.
class MathScope {
 public:
  virtual ~MathScope() = default;

  // The traverser's current value; bound to `_`.
  virtual const TraverserValue& current() const = 0;

  // The step's by() modulators; name i uses modulator i mod count.
  virtual std::size_t modulator_count() const = 0;
  // The projection of `value` through modulator `index`: a value, no value
  // (the traverser is then dropped), or an error.
  virtual Result<std::optional<TraverserValue>> project(std::size_t index,
                                                        const TraverserValue& value) = 0;

  // The current value of the side effect `name`, when the traversal has one.
  virtual std::optional<TraverserValue> side_effect(std::string_view name) = 0;
  // The value of the newest position of the traverser's path labelled `name`.
  virtual std::optional<TraverserValue> path_label(std::string_view name) = 0;

  // The current value of a VertexProperty or EdgeProperty, or none when the
  // element or the property no longer exists.
  virtual std::optional<Value> property_value(const TraverserValue& property) const = 0;
  // The stored properties of a live Vertex or Edge (null when it is gone;
  // an element without properties may answer null too).
  virtual const PropertyMap* element_properties(const TraverserValue& element) const = 0;
};

// One binding per distinct name of a program.
class MathBinding {
 public:
  MathBinding() = default;  // unbound
  static MathBinding current(const TraverserValue& v) { return MathBinding(Repr(&v)); }
  static MathBinding owned(TraverserValue v) { return MathBinding(Repr(std::move(v))); }
  static MathBinding constant(double d) { return MathBinding(Repr(d)); }

  bool bound() const { return repr_.index() != 0; }
  // The bound traverser value, or null for an unbound name or a constant.
  const TraverserValue* value() const {
    if (const auto* p = std::get_if<1>(&repr_)) return *p;
    return std::get_if<2>(&repr_);
  }
  std::optional<double> constant_value() const {
    if (const auto* d = std::get_if<3>(&repr_)) return *d;
    return std::nullopt;
  }

 private:
  using Repr = std::variant<std::monostate, const TraverserValue*, TraverserValue, double>;
  explicit MathBinding(Repr r) : repr_(std::move(r)) {}
  Repr repr_;
};

// Runs the program with the given bindings (one per name, in `names` order):
// reads variables through their access paths, then computes. `expr` is the
// equation text, copied into errors.
Result<double> run_math_program(std::string_view expr, const MathProgram& program,
                                 std::span<const MathBinding> bindings, const MathScope& scope);

// Binds every name for the scope's traverser and runs the program. Answers
// the number, none when a by() modulator gave no value, or the error. The
// step emits the number as a float (a -0 result as +0).
Result<std::optional<double>> bind_math_variables(std::string_view expr,
                                                  const MathProgram& program, MathScope& scope);

// The kind of a value as math() messages name it ("number", "map", "vertex",
// "path property", ...).
std::string_view math_value_kind_name(const Value& v);
std::string_view math_value_kind_name(const TraverserValue& v);

}  // namespace knotwarden::value
