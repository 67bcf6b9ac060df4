// The text steps: l_trim, r_trim, trim, to_lower, to_upper, length,
// substring, split and replace (each with its Scope.local form), and
// reverse. One-to-one map steps: bulk, path and sack pass on unchanged.
//
// TextStep is the frame they share. The global form reads the traverser's
// text: a computed string (a compressed one decoded once, through the
// thread's decode buffer; a damaged one reads as the empty text after its
// error event), a property's stored string read through the
// graph, or the element's own id or label under id()'s and label()'s token
// keys. A null, and a property that is absent or null, gives null; any other
// value fails with a cast error naming its type. The Scope.local form maps
// every element of a list (a computed list, a stored list property, an
// array) and hands any other value to the global form. Every string a step
// builds is held to traversal.max_string_bytes (replace() in its global form
// predicts its length instead, before building it).
//
// Immutable step objects, owned by their PipelineEntry; run on the
// traversal's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal::step {

class TextStep : public MapStep {
 public:
  bool local() const { return local_; }
  void display(std::string& out) const final;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const final;
  // One text in, one value out: a cast error or a size limit fails the
  // traverser but never drops it, so the step is skipped before count().
  bool may_drop() const override { return false; }

  // The operation on one text: the result value, or its error.
  virtual Result<value::Value> apply(std::string_view text, std::uint64_t limit) const = 0;

 protected:
  explicit TextStep(bool local) : local_(local) {}
  // The entry name ("to_upper") and the camelCase name element errors use.
  virtual std::string_view step_name() const = 0;
  virtual std::string_view element_step_name() const = 0;
  // The arguments after the scope, with a leading ", " when there is a scope.
  virtual void display_args(std::string&, bool /*after_scope*/) const {}
  // Whether the global form holds a built string to the limit.
  virtual bool limits_global_result() const { return true; }
  // The global form on one traverser.
  virtual Result<value::Value> map_global(TraversalContext& ctx, const value::TraverserValue& v) const;

 private:
  bool local_;
};

// The steps without arguments.
enum class StringFunction : std::uint8_t { kLTrim, kRTrim, kTrim, kToLower, kToUpper, kLength };

class StringFunctionStep final : public TextStep {
 public:
  StringFunctionStep(StringFunction function, bool local) : TextStep(local), function_(function) {}
  StringFunction function() const { return function_; }
  Result<value::Value> apply(std::string_view text, std::uint64_t limit) const override;
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<StringFunctionStep>(function_, local());
  }

 protected:
  std::string_view step_name() const override;
  std::string_view element_step_name() const override;
  // length() reads properties itself: an element that is gone, or has no
  // label, counts as null; its cast errors name its own types.
  Result<value::Value> map_global(TraversalContext& ctx,
                                  const value::TraverserValue& v) const override;

 private:
  StringFunction function_;
};

// substring(start[, end]): positions in characters, clamped, never refused.
class SubstringStep final : public TextStep {
 public:
  SubstringStep(std::int32_t start, std::optional<std::int32_t> end, bool local)
      : TextStep(local), start_(start), end_(end) {}
  Result<value::Value> apply(std::string_view text, std::uint64_t limit) const override;
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<SubstringStep>(start_, end_, local());
  }

 protected:
  std::string_view step_name() const override { return "substring"; }
  std::string_view element_step_name() const override { return "substring"; }
  void display_args(std::string& out, bool after_scope) const override;

 private:
  std::int32_t start_;
  std::optional<std::int32_t> end_;
};

// split(separator): none splits at white space, "" into characters.
class SplitStep final : public TextStep {
 public:
  SplitStep(std::optional<value::ShortString> separator, bool local)
      : TextStep(local), separator_(std::move(separator)) {}
  Result<value::Value> apply(std::string_view text, std::uint64_t limit) const override;
  // Like concat() and conjoin(), split() stays in the run before a count():
  // it never drops, but its errors are met there too.
  bool may_drop() const override { return true; }
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<SplitStep>(separator_, local());
  }

 protected:
  std::string_view step_name() const override { return "split"; }
  std::string_view element_step_name() const override { return "split"; }
  void display_args(std::string& out, bool after_scope) const override;

 private:
  std::optional<value::ShortString> separator_;
};

// replace(search, replacement): literal, left to right, non-overlapping.
class ReplaceStep final : public TextStep {
 public:
  ReplaceStep(std::optional<std::string> search, std::optional<std::string> replacement,
              bool local)
      : TextStep(local), search_(std::move(search)), replacement_(std::move(replacement)) {}
  Result<value::Value> apply(std::string_view text, std::uint64_t limit) const override;
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<ReplaceStep>(search_, replacement_, local());
  }

 protected:
  std::string_view step_name() const override { return "replace"; }
  std::string_view element_step_name() const override { return "replace"; }
  void display_args(std::string& out, bool after_scope) const override;
  // The prediction inside apply() is the global form's only limit.
  bool limits_global_result() const override { return false; }

 private:
  std::optional<std::string> search_;
  std::optional<std::string> replacement_;
};

// reverse(): a text character by character; a list, a stored list property,
// a path (its objects, labels dropped) or an array as an array in reverse
// order, elements untouched. Anything else passes on unchanged.
class ReverseStep final : public MapStep {
 public:
  void display(std::string& out) const override { out += "reverse()"; }
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<ReverseStep>(); }
};

// The type name of a value in the text steps' cast errors, and the text of a
// traverser value as those steps read it: none for null (or an absent or
// null property), or no text. Shared with concat() and format().
struct StepText {
  enum class Kind : std::uint8_t { kNull, kText, kNoText };
  Kind kind = Kind::kNoText;
  std::string_view borrowed;  // kText, unless `is_owned`: valid while the graph lives
  std::string owned;          // kText with `is_owned`: a decoded compressed text
  bool is_owned = false;
  std::string_view view() const { return is_owned ? std::string_view(owned) : borrowed; }
};
// Fails for a token id() whose element is gone, and with the cast error
// (expected "computed or vertexProperty or edgeProperty") for every kind but
// computed values and properties.
Result<StepText> read_step_text(const graph::TraversalGraph& g, const value::TraverserValue& v);
// The cast error "expected type [string]" naming the value's type.
Error not_text_error(const graph::TraversalGraph& g, const value::TraverserValue& v);

}  // namespace knotwarden::traversal::step
