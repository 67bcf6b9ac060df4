// The namespace objects of the token API: one empty type per token
// namespace, of which the script scope holds one value under the
// namespace's name (`Direction`, `P`, `Set`, ...). They carry no data; their
// only use is the type the property getters (`Direction.OUT`), the
// constructor methods (`P.eq(1)`) and the printing ("Direction") are
// registered for. The namespaces of predicates, by() arguments, UUIDs and
// sets define their objects beside their own families; the scope binds
// them by the same identities. Also the identities of the two token values that the
// value area has no type for: the tagged property value `CardinalityValue`
// and the display formats of `V`.
//
// Every family's registrar and the script set-up include this header, so a
// namespace object has one identity wherever it is named.
#pragma once

#include <array>
#include <cstddef>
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

// A namespace object that another family's file defines, named here by its
// type path alone: the identity its family's registrations match, which
// is all a namespace object carries.
template <std::size_t N>
struct TypePath {
  char text[N];
  constexpr TypePath(const char (&s)[N]) {  // NOLINT: built from a literal
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};
template <TypePath kPath>
struct NamespaceObjectByPath {};

using PObject = NamespaceObjectByPath<"knotwarden::script::tokens::predicate::ScriptP">;
using TextPObject = NamespaceObjectByPath<"knotwarden::script::tokens::predicate::ScriptTextP">;
using ByObject = NamespaceObjectByPath<"knotwarden::script::tokens::by::ScriptBy">;
using TObject = NamespaceObjectByPath<"knotwarden::script::tokens::t::ScriptT">;
using UuidObject = NamespaceObjectByPath<"knotwarden::script::tokens::uuid::ScriptUuidTokens">;
using SetObject = NamespaceObjectByPath<"knotwarden::script::tokens::set::ScriptSetTokens">;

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

template <::knotwarden::script::tokens::TypePath kPath>
struct knotwarden::engine::CustomTypeName<::knotwarden::script::tokens::NamespaceObjectByPath<kPath>> {
  static constexpr std::string_view value = kPath.view();
};
