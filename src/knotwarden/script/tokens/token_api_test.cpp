#include "knotwarden/script/tokens/token_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/script/tokens/namespace_objects.hpp"

namespace knotwarden::script {
namespace {

// The registration run of one thread, as the thread's API build starts it.
struct TokenRun {
  RegistrationEngine registry;
  TokenRun() { register_token_modules(registry); }

  const engine::Module* static_module(std::string_view name) const {
    for (const auto& [n, m] : registry.static_installs) {
      if (n == name) return m.get();
    }
    return nullptr;
  }
};

// The functions of a module under `name` with `arity` parameters, the
// first of them of type `first` when given.
std::vector<const engine::FnEntry*> functions_named(const engine::Module& m, std::string_view name,
                                                    std::size_t arity, engine::TypeWord first = 0) {
  std::vector<const engine::FnEntry*> out;
  for (const auto& [hash, entry] : m.functions) {
    if (entry.meta.name != name || entry.meta.num_params != arity) continue;
    if (first != 0 && entry.meta.param_types.front() != first) continue;
    out.push_back(&entry);
  }
  return out;
}

std::vector<std::string> description_of(const engine::FnEntry& f) {
  std::vector<std::string> d = f.meta.params_info;
  d.push_back(f.meta.return_type);
  return d;
}

struct ModuleShape {
  std::string_view name;
  std::size_t functions;
  std::size_t constants;
};

TEST(TokenApiTest, StaticModulesInTheirOrderWithTheirMembers) {
  const TokenRun run;
  // The families of this folder's enumeration blocks, in installation
  // order; the other families' modules sit between them.
  constexpr ModuleShape kShapes[] = {
      {"Column", 4, 2},     {"Scope", 4, 4},     {"SchemaMode", 4, 3}, {"Pop", 4, 8},
      {"Cardinality", 11, 3}, {"Direction", 4, 5}, {"Merge", 4, 4},      {"Operator", 4, 11},
      {"Barrier", 4, 1},    {"WithOptions", 4, 10}, {"GType", 4, 15},  {"CastPolicy", 5, 2},
      {"Order", 4, 3},      {"Pick", 4, 3},      {"ProfileType", 2, 1}, {"V", 4, 8},
  };
  std::vector<std::string_view> order;
  for (const auto& [name, m] : run.registry.static_installs) {
    const auto* shape = std::find_if(std::begin(kShapes), std::end(kShapes),
                                     [&](const ModuleShape& s) { return s.name == name; });
    if (shape == std::end(kShapes)) continue;
    order.push_back(name);
    EXPECT_EQ(m->functions.size(), shape->functions) << name;
    EXPECT_EQ(m->variables.size(), shape->constants) << name;
    EXPECT_TRUE(m->is_indexed()) << name;
  }
  std::vector<std::string_view> expected;
  for (const ModuleShape& s : kShapes) expected.push_back(s.name);
  EXPECT_EQ(order, expected);
  // The V module is installed a second time, as a global module, last.
  ASSERT_FALSE(run.registry.global_installs.empty());
  EXPECT_EQ(run.registry.global_installs.back()->variables.size(), 8u);
  EXPECT_NE(run.registry.global_installs.back()->get_var("PlantUML"), nullptr);
}

// Every constant of every module the run installs compares with its own
// kind: == and != of two values of its type are registered in one of the
// modules, method-style, so that scripts reach them without a module name.
TEST(TokenApiTest, EveryConstantsTypeHasEqualityAndInequality) {
  const TokenRun run;
  for (const auto& [name, m] : run.registry.static_installs) {
    for (const auto& [constant, value] : m->variables) {
      const engine::TypeWord word = engine::type_word_of(value);
      for (const std::string_view op : {"==", "!="}) {
        std::vector<const engine::FnEntry*> found;
        for (const auto& [other, candidate] : run.registry.static_installs) {
          for (const engine::FnEntry* f : functions_named(*candidate, op, 2, word)) {
            if (f->meta.param_types[1] == word) found.push_back(f);
          }
        }
        ASSERT_EQ(found.size(), 1u) << name << "::" << constant << " " << op;
        EXPECT_TRUE(found.front()->callable.is_method()) << name << "::" << constant << " " << op;
      }
    }
  }
}

TEST(TokenApiTest, DescriptionsNameTheTypesKnownWhenRegistered) {
  const TokenRun run;
  const engine::Module& api = *run.registry.global_namespace;
  const auto getters = functions_named(api, "get$keys", 1, engine::custom_type_word<tokens::ScriptColumn>());
  ASSERT_EQ(getters.size(), 1u);
  EXPECT_EQ(description_of(*getters[0]), (std::vector<std::string>{"_: &mut ColumnTokens", "Column"}));
  EXPECT_TRUE(getters[0]->meta.comments.empty());
  // The format's own name is recorded after the V natives.
  const auto json = functions_named(api, "Json", 1);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(description_of(*json[0]),
            (std::vector<std::string>{"_: V", "knotwarden::graph::schema::visualize::VisualizeFormat"}));
  // Module functions carry their fixed descriptions.
  const auto eq = functions_named(*run.static_module("Pop"), "==", 2);
  ASSERT_EQ(eq.size(), 1u);
  EXPECT_EQ(description_of(*eq[0]), (std::vector<std::string>{"left: &mut Pop", "right: Pop", "bool"}));
  EXPECT_EQ(eq[0]->meta.comments, (std::vector<std::string>{"/// Equality of two pop tokens."}));
  EXPECT_EQ(eq[0]->meta.exposure, engine::FnExposure::Global);
  const auto tag = functions_named(*run.static_module("Cardinality"), "list", 1);
  ASSERT_EQ(tag.size(), 1u);
  EXPECT_EQ(tag[0]->meta.exposure, engine::FnExposure::ModuleOnly);
}

TEST(TokenApiTest, NativesTakeTheirDocLinesFromTheCatalogue) {
  const TokenRun run;
  const engine::Module& api = *run.registry.global_namespace;
  const auto list = functions_named(api, "list", 2);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0]->meta.comments.size(), 3u);
  EXPECT_EQ(list[0]->meta.comments[1], "///");
  EXPECT_EQ(list[0]->meta.comments[2], "/// Example: `type_of(Cardinality.list(5))` returns `CardinalityValue`");
  // A row with an empty result ends its example line after the example.
  const auto table = functions_named(api, "Table", 1);
  ASSERT_EQ(table.size(), 1u);
  ASSERT_EQ(table[0]->meta.comments.size(), 3u);
  EXPECT_EQ(table[0]->meta.comments[2], "/// Example: `g.v(1).values(\"name\").visualize(V.Table)`");
  // Printing natives never carry doc lines.
  for (const auto* f : functions_named(api, "to_string", 1)) EXPECT_TRUE(f->meta.comments.empty());
}

// Registrations of one signature share its descriptions until a type it
// names gets a name recorded, or a module with type names of its own was
// installed before the next recording.
TEST(TokenApiTest, SharedDescriptionsFollowTheNamesRecorded) {
  using tokens::internal::TypeRef;
  constexpr TypeRef kA{engine::type_word_from_name("knotwarden::test::A"), "knotwarden::test::A", false};
  constexpr TypeRef kB{engine::type_word_from_name("knotwarden::test::B"), "knotwarden::test::B", true};
  const engine::NativeFn fn = [](const engine::CallContext*, std::span<engine::Dynamic*>) -> engine::EvalResult {
    return engine::Dynamic();
  };
  RegistrationEngine registry;
  const auto described = [&](std::string_view name, std::size_t arity) {
    const auto found = functions_named(*registry.global_namespace, name, arity);
    return found.size() == 1 ? description_of(*found[0]) : std::vector<std::string>{"not one"};
  };
  tokens::internal::register_native(registry, {"f1"}, {kB, kA}, kA, fn);
  tokens::internal::register_native(registry, {"g1"}, {kA}, kA, fn);
  registry.record_type_name("knotwarden::test::B", "Bee");
  tokens::internal::register_native(registry, {"f2"}, {kB, kA}, kA, fn);
  tokens::internal::register_native(registry, {"g2"}, {kA}, kA, fn);
  auto typed = std::make_shared<engine::Module>();
  typed->set_custom_type("knotwarden::test::A", "Ay");
  registry.install_global(typed);
  registry.record_type_name("knotwarden::test::C", "Sea");
  tokens::internal::register_native(registry, {"g3"}, {kA}, kA, fn);

  EXPECT_EQ(described("f1", 2), (std::vector<std::string>{"_: &mut knotwarden::test::B", "_: knotwarden::test::A",
                                                          "knotwarden::test::A"}));
  EXPECT_EQ(described("f2", 2), (std::vector<std::string>{"_: &mut Bee", "_: knotwarden::test::A", "knotwarden::test::A"}));
  EXPECT_EQ(described("g2", 1), described("g1", 1));
  EXPECT_EQ(described("g3", 1), (std::vector<std::string>{"_: Ay", "Ay"}));
}

}  // namespace
}  // namespace knotwarden::script
