/*
 * Renders recorded traversals as one line of text. step_calls_text walks a list of calls and joins
 * the text of each with spaces, while step_call_text picks the layout of one call from the type of
 * its payload and, where kinds share a payload, from the kind. Child traversals lead back into
 * step_calls_text, so the two functions recurse through each other and share a per-thread depth
 * counter that cuts very deep nesting short. Source options take their own path, since their text
 * depends on a tag and not on the kind.
 */
#include "knotwarden/traversal/compiler/step_call_text.hpp"

#include <string_view>
#include <type_traits>
#include <variant>

#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::compiler {

namespace {

// Counts nested step_calls_text calls, the outermost included: 128 levels are written out and a
// list at level 129 becomes "…".
constexpr std::uint32_t kMaxRecordTextDepth = 128;

// Wraps the text in a string value, so keys and labels get the same script form as string values
// elsewhere in the line.
std::string quoted(std::string_view s) { return value::value_script_text(value::Value::string(value::ShortString(s))); }

std::string scope_text(Scope s) { return s == Scope::kGlobal ? "global" : "local"; }

std::string source_option_text(const SourceOptionArgs& a) {
  using Tag = SourceOptionArgs::Tag;
  // The operator is shown as the decimal number of its stored byte; to_string promotes the byte to
  // int, so it cannot come out as a character.
  const std::string op = std::to_string(a.op);
  switch (a.tag) {
    case Tag::kSack: return "with_sack(" + value::value_script_text(a.value) + ")";
    case Tag::kSackOperator: return "with_sack(" + value::value_script_text(a.value) + ", op " + op + ")";
    case Tag::kSideEffect:
      return "with_side_effect(" + quoted(a.key) + ", " + value::value_script_text(a.value) + ")";
    case Tag::kSideEffectOperator:
      return "with_side_effect(" + quoted(a.key) + ", " + value::value_script_text(a.value) + ", op " + op + ")";
    // Members follow the word "set" with spaces and no commas: key "x" with members 1 and 2 gives
    // `with_side_effect("x", set 1 2)`.
    case Tag::kSideEffectSet: {
      std::string out = "with_side_effect(" + quoted(a.key) + ", set";
      for (const value::Value& m : a.members) out += " " + value::value_script_text(m);
      return out + ")";
    }
    // The bound graph itself is not spelled; only source_detached changes the text, by adding "
    // private".
    case Tag::kSideEffectSource:
      return "with_side_effect(" + quoted(a.key) + ", graph" + (a.source_detached ? " private" : "") + ")";
    case Tag::kPath: return "with_path()";
  }
  return "with_?()";
}

// The texts of the barrier and mutation payloads: tokens by their script
// names, so that a dump tells every recorded form apart.
std::string cardinality_text(std::uint8_t c) {
  // Indexed by the stored byte, so the order must match the numbering of the cardinalities. The
  // byte 255 stands for "none given", and callers that can meet it test for it first, as it would
  // print as "Cardinality.?" here.
  static constexpr const char* kNames[] = {"Cardinality.single", "Cardinality.list", "Cardinality.set"};
  return c < 3 ? kNames[c] : "Cardinality.?";
}

std::string by_arg_text(const ByArg& b) {
  using Form = ByArg::Form;
  switch (b.form) {
    case Form::kProperty: return quoted(b.key);
    // Only the first child is rendered; the empty test must come first because front() on an empty
    // container is undefined.
    case Form::kTraversal: return b.child.empty() ? "[?]" : "[" + step_calls_text(b.child.front().calls) + "]";
    case Form::kLabel: return "T.label";
    case Form::kId: return "T.id";
    case Form::kValue: return "T.value";
    case Form::kKey: return "T.key";
    case Form::kCount: return "By.Count";
    case Form::kJsonPath: return "jpath";
    case Form::kColumn: return b.token == 0 ? "Column.keys" : "Column.values";
    case Form::kOrder: {
      static constexpr const char* kOrders[] = {"Order.asc", "Order.desc", "Order.shuffle"};
      return b.token < 3 ? kOrders[b.token] : "Order.?";
    }
    case Form::kLabelList: {
      std::string out = "[";
      // The text starts as "[", so a size above 1 means a label is already there and a comma is
      // due.
      for (const value::ShortString& l : b.labels) out += (out.size() > 1 ? ", " : "") + quoted(l);
      return out + "]";
    }
  }
  return "?";
}

// Writes a map literal in entry order, each cardinality after its value, e.g. `#{"a": 1
// Cardinality.set, "b": 2}`. The size test against 2 is the length of the opening "#{".
std::string entries_text(const std::vector<PropertyMapArgs::Entry>& entries) {
  std::string out = "#{";
  for (const PropertyMapArgs::Entry& e : entries) {
    if (out.size() > 2) out += ", ";
    out += quoted(e.key) + ": " + value::value_script_text(e.value);
    if (e.cardinality != 255) {
      out += ' ';
      out += cardinality_text(e.cardinality);
    }
  }
  return out + "}";
}

}  // namespace

std::string step_call_text(const StepCall& call) {
  const std::string name(step_call_name(call.kind()));
  // Leaves before the visit below, which has no branch for this payload and would print only "…".
  if (call.kind() == StepCallKind::kSourceOption) return source_option_text(call.args<SourceOptionArgs>());
  std::string args;
  const auto add = [&args](std::string text) {
    if (!args.empty()) args += ", ";
    args += std::move(text);
  };
  std::visit(
      [&](const auto& a) {
        using Shape = std::decay_t<decltype(a)>;
        // The empty branch is needed: without it a call with no arguments would reach the final
        // else and show "…" instead of empty parentheses.
        if constexpr (std::is_same_v<Shape, NoArgs>) {
        } else if constexpr (std::is_same_v<Shape, NameArgs>) {
          for (const value::ShortString& n : a.names) add(quoted(n));
          // add_v([]) holds an empty label list, add_v() none.
          if (call.kind() == StepCallKind::kAddV && !a.absent && a.names.empty()) add("[]");
        } else if constexpr (std::is_same_v<Shape, KeyArgs>) {
          if (a.cardinality != 255) add(cardinality_text(a.cardinality));
          for (const KeyOrPath& k : a.keys) add(k.is_path() ? std::string("jpath") : quoted(k.key));
          if (a.value) add(value::value_script_text(*a.value));
        } else if constexpr (std::is_same_v<Shape, ValueArgs>) {
          // This payload's token has a meaning only for some kinds: here 1 is the label and
          // anything else the id, and for kFoldSeed it is the operator, so it is printed only
          // after a check of the kind.
          if (call.kind() == StepCallKind::kPropertyToken) add(a.token == 1 ? "T.label" : "T.id");
          for (const value::Value& v : a.values) add(value::value_script_text(v));
          if (call.kind() == StepCallKind::kFoldSeed) add("op " + std::to_string(a.token));
        } else if constexpr (std::is_same_v<Shape, RangeArgs>) {
          add(scope_text(a.scope));
          add(std::to_string(a.low));
          // high is empty for calls with a single number, such as limit, which then show just the
          // scope and low.
          if (a.high) add(std::to_string(*a.high));
          for (const value::ShortString& n : a.labels) add(quoted(n));
        } else if constexpr (std::is_same_v<Shape, TextArgs>) {
          if (a.text) add(quoted(*a.text));
          if (a.second) add(quoted(*a.second));
        } else if constexpr (std::is_same_v<Shape, ChildArgs>) {
          // No test for 255 is needed, as the builder picks this kind only when a cardinality was
          // given. Its sibling kind stores 0 in the same byte, so the kind has to be checked
          // before the byte is read.
          if (call.kind() == StepCallKind::kPropertyCardinalityTraversal) add(cardinality_text(a.token));
          if (a.key) add(a.key->is_path() ? std::string("jpath") : quoted(a.key->key));
          // Children appear in recorded order, and a value comes after them, so a property with a
          // traversal as key reads key first.
          for (const ScriptGraphTraversalSource& c : a.children) {
            std::string child = "[";
            child += step_calls_text(c.calls);
            child += ']';
            add(std::move(child));
          }
          if (a.value) add(value::value_script_text(*a.value));
        } else if constexpr (std::is_same_v<Shape, PredicateArgs>) {
          if (a.key) add(a.key->is_path() ? std::string("jpath") : quoted(a.key->key));
          if (a.label) add(quoted(*a.label));
          // The recorded predicate must be compiled before it can be formatted; if that fails the
          // dump shows "…" and goes on, without passing on the error.
          Result<value::Predicate> p = compile_predicate(a.predicate);
          add(p.has_value() ? value::fmt_predicate(*p) : std::string("…"));
        } else if constexpr (std::is_same_v<Shape, ByArgs>) {
          add(by_arg_text(a.by));
        } else if constexpr (std::is_same_v<Shape, TokenArgs>) {
          // Coin needs its own branch because the other one treats a probability of 0 as not given
          // and would drop it from the text.
          if (call.kind() == StepCallKind::kCoin) {
            // coin's probability as the step keeps it, a 32-bit float.
            add(value::value_script_text(value::Value::float64(static_cast<double>(a.probability))));
          } else {
            // 255 marks an unused token slot, so neither slot prints anything at that value.
            if (a.first != 255) add("token " + std::to_string(a.first));
            if (a.second != 255) add("token " + std::to_string(a.second));
            if (a.size) add(std::to_string(*a.size));
            if (a.probability != 0.0f) add(std::to_string(a.probability));
          }
        } else if constexpr (std::is_same_v<Shape, PropertyMapArgs>) {
          if (a.cardinality != 255) add(cardinality_text(a.cardinality));
          add(entries_text(a.entries));
        } else if constexpr (std::is_same_v<Shape, MergeArgs>) {
          if (call.kind() == StepCallKind::kMergeOption) add("merge " + std::to_string(a.merge));
          switch (a.form) {
            case MergeArgs::Form::kEntries: add(entries_text(a.entries)); break;
            case MergeArgs::Form::kTraversal:
              add(a.child.empty() ? "[?]" : "[" + step_calls_text(a.child.front().calls) + "]");
              break;
            case MergeArgs::Form::kValue: add(value::value_script_text(a.value)); break;
          }
          if (a.cardinality != 255) add(cardinality_text(a.cardinality));
        } else {
          // Payloads with no branch above end here, among them those of option and the casts.
          add("…");
        }
      },
      call.payload());
  return name + "(" + args + ")";
}

std::string step_calls_text(const StepList& calls) {
  // Child traversals nest without bound in a record; past the depth any
  // traversal can compile at, the text stops instead of the stack.
  thread_local std::uint32_t depth = 0;
  if (depth >= kMaxRecordTextDepth) return "…";
  ++depth;
  // Undoes the increment on each way out, including an exception from a string allocation. A count
  // left raised would shorten later dumps on this thread. The early return above comes before the
  // increment, so it has nothing to undo.
  struct Leave {
    ~Leave() { --depth; }
  } leave;
  std::string out;
  for (const StepCall* c : calls.spine()) {
    if (!out.empty()) out += ' ';
    out += step_call_text(*c);
  }
  return out;
}

}  // namespace knotwarden::traversal::compiler
