// The script identity of every token value type: the program type path a
// script value of that token carries, from which its type identity (and so
// the step forms that declare a token parameter) is derived. The token
// namespaces that hand such values to scripts and the step forms that take
// them both include this header, so the two can never disagree.
#pragma once

#include <string_view>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/step/flatmap_steps/choose_step.hpp"
#include "knotwarden/value/cast_policy.hpp"
#include "knotwarden/value/predicate/gtype.hpp"

#define KW_SCRIPT_TOKEN_TYPE(Type, path)                \
  template <>                                           \
  struct knotwarden::engine::CustomTypeName<Type> {     \
    static constexpr std::string_view value = path;     \
  };

KW_SCRIPT_TOKEN_TYPE(::knotwarden::Column, "knotwarden::value::column::Column")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::Scope, "knotwarden::value::scope::Scope")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::SchemaMode, "knotwarden::graph::schema::elements::SchemaMode")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::Pop, "knotwarden::value::pop::Pop")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::Cardinality, "knotwarden::value::cardinality::Cardinality")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::Direction, "knotwarden::value::direction::Direction")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::Merge, "knotwarden::value::merge::Merge")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::Operator, "knotwarden::value::operator::Operator")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::Barrier, "knotwarden::value::barrier::Barrier")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::WithOptions, "knotwarden::value::with_options::WithOptions")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::value::GType, "knotwarden::value::gtype::GType")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::value::CastPolicy, "knotwarden::value::cast::CastPolicy")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::Order, "knotwarden::traversal::Order")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::traversal::step::Pick, "knotwarden::script::tokens::pick::Pick")
KW_SCRIPT_TOKEN_TYPE(::knotwarden::traversal::ProfileType, "knotwarden::traversal::context::ProfileType")

#undef KW_SCRIPT_TOKEN_TYPE
