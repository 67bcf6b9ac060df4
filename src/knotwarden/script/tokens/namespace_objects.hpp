// The namespace objects of the token API: one empty type per token
// namespace, of which the script scope holds one value under the
// namespace's name (`Direction`, `P`, `Set`, ...). They carry no data; their
// only use is the type the property getters (`Direction.OUT`), the
// constructor methods (`P.eq(1)`) and the printing ("Direction") are
// registered for. The namespaces of predicates, by() arguments, UUIDs and
// sets define their objects beside their own families (predicate_tokens.hpp,
// by_tokens.hpp, value_namespaces.hpp). Also the identities of the two token values that the
// value area has no type for: the tagged property value `CardinalityValue`
// and the display formats of `V`.
//
// Every family's registrar and the script set-up include this header, so a
// namespace object has one identity wherever it is named.
#pragma once

#include <array>
#include <string_view>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/traversal/dialect_tokens.hpp"

namespace knotwarden::script::tokens {

struct ScriptColumn {};
struct ScriptScope {};
struct ScriptSchemaMode {};
struct ScriptPop {};
struct ScriptCardinality {};
struct ScriptDirection {};
struct ScriptMerge {};
struct ScriptOperator {};
struct ScriptBarrier {};
struct ScriptWithOptions {};
struct ScriptGType {};
struct ScriptCastPolicy {};
struct ScriptOrder {};
struct ScriptPick {};
struct ScriptProfileType {};
struct ScriptV {};

// A script value paired with the cardinality its property write asks for
// (`Cardinality.list(5)`); the value is kept as the script passed it.
struct CardinalityValue {
  engine::Dynamic value;
  Cardinality cardinality = Cardinality::kSingle;
};

// A namespace object as the script scope binds it: the name scripts use and
// a fresh value of its type.
struct NamespaceBinding {
  std::string_view name;
  engine::Dynamic (*make)();
};

// The namespace objects in the order the scope binds them.
const std::array<NamespaceBinding, 22>& namespace_bindings();

}  // namespace knotwarden::script::tokens

#define KW_SCRIPT_NAMESPACE_TYPE(Type, path)                    \
  template <>                                                   \
  struct knotwarden::engine::CustomTypeName<Type> {             \
    static constexpr std::string_view value = path;             \
  };

KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptColumn,
                         "knotwarden::script::tokens::column::ScriptColumn")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptScope, "knotwarden::script::tokens::scope::ScriptScope")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptSchemaMode,
                         "knotwarden::script::tokens::schema_mode::ScriptSchemaMode")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptPop, "knotwarden::script::tokens::pop::ScriptPop")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptCardinality,
                         "knotwarden::script::tokens::cardinality::ScriptCardinality")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptDirection,
                         "knotwarden::script::tokens::direction::ScriptDirection")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptMerge, "knotwarden::script::tokens::merge::ScriptMerge")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptOperator,
                         "knotwarden::script::tokens::operator::ScriptOperator")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptBarrier,
                         "knotwarden::script::tokens::barrier::ScriptBarrier")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptWithOptions,
                         "knotwarden::script::tokens::with_options::ScriptWithOptions")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptGType, "knotwarden::script::tokens::gtype::ScriptGType")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptCastPolicy,
                         "knotwarden::script::tokens::cast_policy::ScriptCastPolicy")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptOrder, "knotwarden::script::tokens::order::ScriptOrder")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptPick, "knotwarden::script::tokens::pick::ScriptPick")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptProfileType,
                         "knotwarden::script::tokens::profile_type::ScriptProfileType")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::ScriptV, "knotwarden::script::tokens::visualizer::ScriptV")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::script::tokens::CardinalityValue,
                         "knotwarden::script::tokens::cardinality::CardinalityValue")
KW_SCRIPT_NAMESPACE_TYPE(::knotwarden::traversal::VisualizeFormat,
                         "knotwarden::graph::schema::visualize::VisualizeFormat")

#undef KW_SCRIPT_NAMESPACE_TYPE
