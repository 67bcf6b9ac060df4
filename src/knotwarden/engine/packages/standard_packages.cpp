#include "knotwarden/engine/packages/standard_packages.hpp"

#include <array>

#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {

namespace {

// The order is part of the language: a later package's function replaces
// an earlier one's of the same name and parameter types. Packages not yet
// built take their place in this list when they land: 1 lang_core,
// 2 arithmetic, 3 string_basic, 4 iter_basic, 5 fn_basic (the flag is set
// again after it), 6 bit_field, 7 logic, 8 math_basic, 9 array_basic,
// 10 blob_basic, 11 map_basic, 12 time_basic, 13 string_more (and again
// after it).
constexpr std::array kStandardPackages = {
    StandardPackage{"arithmetic", &register_arithmetic_package},
    StandardPackage{"bit_field", &register_bit_field_package},
    StandardPackage{"logic", &register_logic_package},
    StandardPackage{"math_basic", &register_math_basic_package},
};

}  // namespace

std::span<const StandardPackage> standard_packages() { return kStandardPackages; }

void register_standard_packages(Module& module) {
  for (const StandardPackage& p : kStandardPackages) {
    p.registrar(module);
    if (p.marks_standard_library) module.flags |= module_flags::kStandardLibrary;
  }
}

std::shared_ptr<const Module> thread_standard_module() {
  thread_local const std::shared_ptr<const Module> module = [] {
    Module m;
    register_standard_packages(m);
    m.build_index();
    return std::make_shared<const Module>(std::move(m));
  }();
  return module;
}

}  // namespace knotwarden::engine
