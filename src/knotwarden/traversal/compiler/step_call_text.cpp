#include "knotwarden/traversal/compiler/step_call_text.hpp"

#include <string_view>
#include <type_traits>
#include <variant>

#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/script_form.hpp"

namespace knotwarden::traversal::compiler {

namespace {

std::string quoted(std::string_view s) { return value::value_script_text(value::Value::string(value::ShortString(s))); }

std::string scope_text(Scope s) { return s == Scope::kGlobal ? "global" : "local"; }

std::string source_option_text(const SourceOptionArgs& a) {
  using Tag = SourceOptionArgs::Tag;
  const std::string op = std::to_string(a.op);
  switch (a.tag) {
    case Tag::kSack: return "with_sack(" + value::value_script_text(a.value) + ")";
    case Tag::kSackOperator: return "with_sack(" + value::value_script_text(a.value) + ", op " + op + ")";
    case Tag::kSideEffect:
      return "with_side_effect(" + quoted(a.key) + ", " + value::value_script_text(a.value) + ")";
    case Tag::kSideEffectOperator:
      return "with_side_effect(" + quoted(a.key) + ", " + value::value_script_text(a.value) + ", op " + op + ")";
    case Tag::kSideEffectSet: {
      std::string out = "with_side_effect(" + quoted(a.key) + ", set";
      for (const value::Value& m : a.members) out += " " + value::value_script_text(m);
      return out + ")";
    }
    case Tag::kSideEffectSource:
      return "with_side_effect(" + quoted(a.key) + ", graph" + (a.source_detached ? " private" : "") + ")";
    case Tag::kPath: return "with_path()";
  }
  return "with_?()";
}

}  // namespace

std::string step_call_text(const StepCall& call) {
  const std::string name(step_call_name(call.kind()));
  if (call.kind() == StepCallKind::kSourceOption) return source_option_text(call.args<SourceOptionArgs>());
  std::string args;
  const auto add = [&args](std::string text) {
    if (!args.empty()) args += ", ";
    args += std::move(text);
  };
  std::visit(
      [&](const auto& a) {
        using Shape = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<Shape, NoArgs>) {
        } else if constexpr (std::is_same_v<Shape, NameArgs>) {
          for (const value::ShortString& n : a.names) add(quoted(n));
        } else if constexpr (std::is_same_v<Shape, KeyArgs>) {
          for (const KeyOrPath& k : a.keys) add(k.is_path() ? std::string("jpath") : quoted(k.key));
          if (a.value) add(value::value_script_text(*a.value));
        } else if constexpr (std::is_same_v<Shape, ValueArgs>) {
          for (const value::Value& v : a.values) add(value::value_script_text(v));
        } else if constexpr (std::is_same_v<Shape, RangeArgs>) {
          add(scope_text(a.scope));
          add(std::to_string(a.low));
          if (a.high) add(std::to_string(*a.high));
          for (const value::ShortString& n : a.labels) add(quoted(n));
        } else if constexpr (std::is_same_v<Shape, TextArgs>) {
          if (a.text) add(quoted(*a.text));
          if (a.second) add(quoted(*a.second));
        } else if constexpr (std::is_same_v<Shape, ChildArgs>) {
          for (const ScriptGraphTraversalSource& c : a.children) add("[" + step_calls_text(c.calls) + "]");
        } else if constexpr (std::is_same_v<Shape, PredicateArgs>) {
          if (a.key) add(a.key->is_path() ? std::string("jpath") : quoted(a.key->key));
          if (a.label) add(quoted(*a.label));
          Result<value::Predicate> p = compile_predicate(a.predicate);
          add(p.has_value() ? value::fmt_predicate(*p) : std::string("…"));
        } else if constexpr (std::is_same_v<Shape, TokenArgs>) {
          // coin's probability as the step keeps it, a 32-bit float.
          add(call.kind() == StepCallKind::kCoin
                  ? value::value_script_text(value::Value::float64(static_cast<double>(a.probability)))
                  : std::string("…"));
        } else {
          add("…");
        }
      },
      call.payload());
  return name + "(" + args + ")";
}

std::string step_calls_text(const StepList& calls) {
  std::string out;
  for (const StepCall* c : calls.spine()) {
    if (!out.empty()) out += ' ';
    out += step_call_text(*c);
  }
  return out;
}

}  // namespace knotwarden::traversal::compiler
