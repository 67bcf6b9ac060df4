// The script type Fake: seeded, repeatable test data for scripts
// (`let f = Fake(7); f.full_name()`), registered into the global namespace
// of every thread's module set, so that scripts reach it without an import.
// A Fake value is a shared handle on one generator (fake_generator.hpp):
// copies of the value draw from one state; fork() makes a new one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/script/fake/fake_generator.hpp"

namespace knotwarden::script {
struct RegistrationEngine;
}  // namespace knotwarden::script

namespace knotwarden::script::fake {

// Copying shares the generator (the engine clones custom values by copy).
struct ScriptFake {
  std::shared_ptr<FakeGenerator> generator;
};

inline constexpr std::string_view kScriptFakeTypePath = "knotwarden::script::fake::ScriptFake";

// The printed form of both to_string and to_debug: "Fake(seed: 7)".
std::string fmt_fake(const FakeGenerator& generator);

// The refusal of a method's arguments: the ArgumentMismatch of the step
// "Fake.<method>", raised with its help and without a position.
engine::EvalError fake_argument_error(std::string_view method, std::string_view expected, std::string got);

// The display name, then the constructors and methods in their order, an
// aliased method once per name with one shared callable.
void register_fake_module(RegistrationEngine& registry);

}  // namespace knotwarden::script::fake

namespace knotwarden::engine {

template <>
struct CustomTypeName<script::fake::ScriptFake> {
  static constexpr std::string_view value = script::fake::kScriptFakeTypePath;
};

}  // namespace knotwarden::engine
