#include "knotwarden/engine/packages/standard_packages.hpp"

#include <array>
#include <memory>
#include <iterator>
#include <utility>

#include "knotwarden/base/process_shared.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/module_sharing.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"

namespace knotwarden::engine {

namespace {

// The order is part of the language: a later package's function replaces
// an earlier one's of the same name and parameter types.
constexpr std::array kStandardPackages = {
    StandardPackage{"lang_core", &register_lang_core_package},
    StandardPackage{"arithmetic", &register_arithmetic_package},
    StandardPackage{"string_basic", &register_string_basic_package},
    StandardPackage{"iter_basic", &register_iter_basic_package},
    StandardPackage{"fn_basic", &register_fn_basic_package, true},
    StandardPackage{"bit_field", &register_bit_field_package},
    StandardPackage{"logic", &register_logic_package},
    StandardPackage{"math_basic", &register_math_basic_package},
    StandardPackage{"array_basic", &register_array_basic_package},
    StandardPackage{"blob_basic", &register_blob_basic_package},
    StandardPackage{"map_basic", &register_map_basic_package},
    StandardPackage{"time_basic", &register_time_basic_package},
    StandardPackage{"string_more", &register_string_more_package, true},
};

}  // namespace

std::span<const StandardPackage> standard_packages() { return kStandardPackages; }

std::vector<NativeRefusal> register_standard_packages(Module& module) {
  std::vector<NativeRefusal> refusals;
  for (const StandardPackage& p : kStandardPackages) {
    std::vector<NativeRefusal> more = p.registrar(module);
    refusals.insert(refusals.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    if (p.marks_standard_library) module.flags |= module_flags::kStandardLibrary;
  }
  return refusals;
}

namespace {

struct StandardModule {
  std::shared_ptr<const Module> module;
  std::vector<NativeRefusal> refusals;
};

StandardModule build_standard() {
  StandardModule out;
  Module m;
  out.refusals = register_standard_packages(m);
  m.build_index();
  out.module = std::make_shared<const Module>(std::move(m));
  return out;
}

bool standard_shareable(const StandardModule& s) { return reads_change_nothing(*s.module); }

// The standard module is the same for every thread, and building it was
// half of a thread's first script (some 13 ms of 24 under the sanitizers),
// so one is built per process and shared. Its natives keep no engine value:
// every package row is a plain function pointer (called directly, through a
// lambda that holds only that pointer, or through a PackagePlugin of
// pointers and flags), the signature rows a RowFn pointer and a flag, the
// type iterators plain functions or lambdas without captures. A refused row
// leaves its function out; scripts calling it find no function, and the
// tests that check the refusals fail.
using SharedStandard = base::ProcessShared<&build_standard, &standard_shareable>;

}  // namespace

std::shared_ptr<const Module> thread_standard_module() { return SharedStandard::get().module; }

bool standard_module_is_shared_for_testing() { return SharedStandard::shared_here(); }

std::span<const NativeRefusal> thread_standard_refusals() { return SharedStandard::get().refusals; }

}  // namespace knotwarden::engine
