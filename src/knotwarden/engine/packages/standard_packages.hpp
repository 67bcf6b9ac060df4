// The engine's standard library: the package registrars, the fixed order
// in which register_standard_packages runs them into one module, and the
// module every thread of the process shares with all its engines. A later
// registration with the same name and parameter types replaces an earlier
// one, so the order decides which one wins.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/engine/module/register.hpp"

namespace knotwarden::engine {

class Module;

// Registers a package into the module; answers every refused registration.
using PackageRegistrar = std::vector<NativeRefusal> (*)(Module& module);

struct StandardPackage {
  std::string_view name;
  PackageRegistrar registrar;
  // The module's standard-library flag is set again after this package.
  bool marks_standard_library = false;
};

// The packages in their registration order.
std::span<const StandardPackage> standard_packages();

// Runs every registrar in order into `module`.
// Every package in its order; answers every refused registration (none
// unless a package's table is wrong, which the tests catch).
[[nodiscard]] std::vector<NativeRefusal> register_standard_packages(Module& module);

// The standard module, built by the first thread that asks and shared,
// read only, by every thread and engine of the process (the reasons it may
// be are in standard_packages.cpp); kept until the process ends.
std::shared_ptr<const Module> thread_standard_module();
// Whether the calling thread's standard module is the process's shared one
// rather than one of its own.
bool standard_module_is_shared_for_testing();
// What thread_standard_module() refused while it was built: a package
// table's bug, kept for the tests and diagnostics to see.
std::span<const NativeRefusal> thread_standard_refusals();

// The registrars of the numeric, logic, array and iterator packages; each
// first sets the module's standard-library flag.
[[nodiscard]] std::vector<NativeRefusal> register_arithmetic_package(Module& module);
[[nodiscard]] std::vector<NativeRefusal> register_logic_package(Module& module);
[[nodiscard]] std::vector<NativeRefusal> register_math_basic_package(Module& module);
[[nodiscard]] std::vector<NativeRefusal> register_bit_field_package(Module& module);
[[nodiscard]] std::vector<NativeRefusal> register_iter_basic_package(Module& module);
[[nodiscard]] std::vector<NativeRefusal> register_array_basic_package(Module& module);

// The rows those registrars register, in their order (a getter row stands
// for two registrations).
struct PackageFn;
std::vector<PackageFn> arithmetic_package_rows();
std::vector<PackageFn> logic_package_rows();
std::vector<PackageFn> math_basic_package_rows();
std::vector<PackageFn> bit_field_package_rows();
std::vector<PackageFn> iter_basic_package_rows();
std::vector<PackageFn> array_basic_package_rows();

}  // namespace knotwarden::engine
