// Every registration of the text, blob, map, time, function-pointer and core
// packages as one line (name, parameter texts, return text, the four flags,
// the namespace and the doc comment's first line), package by package,
// against ./testing/golden/text_registrations.txt, which was checked line by
// line against the packages' published tables (KW_UPDATE_GOLDEN=1 rewrites
// it). A second registration under the same name and types replaces the
// first, so the listing holds what scripts reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

std::string registration_line(const FnEntry& e) {
  std::string line = e.meta.name + "(";
  for (std::size_t i = 0; i < e.meta.params_info.size(); ++i) line += (i > 0 ? ", " : "") + e.meta.params_info[i];
  line += ") -> " + e.meta.return_type;
  const Callable& c = e.callable;
  if (c.is_method()) line += " method";
  if (c.wants_context) line += " ctx";
  if (c.pure) line += " pure";
  if (c.no_fold) line += " volatile";
  if (e.meta.exposure == FnExposure::Global) line += " global";
  if (!e.meta.comments.empty()) {
    const std::string& doc = e.meta.comments.front();
    line += " | " + doc.substr(0, doc.find('\n'));
  }
  return line;
}

std::string listing() {
  struct Package {
    const char* name;
    PackageRegistrar registrar;
  };
  const Package packages[] = {
      {"lang_core", &register_lang_core_package},   {"string_basic", &register_string_basic_package},
      {"fn_basic", &register_fn_basic_package},     {"blob_basic", &register_blob_basic_package},
      {"map_basic", &register_map_basic_package},   {"time_basic", &register_time_basic_package},
      {"string_more", &register_string_more_package},
  };
  std::string out;
  for (const Package& p : packages) {
    Module m;
    EXPECT_TRUE(p.registrar(m).empty()) << p.name;
    EXPECT_NE(m.flags & module_flags::kStandardLibrary, 0) << p.name;
    std::vector<std::string> lines;
    for (const auto& [hash, entry] : m.functions) lines.push_back(registration_line(entry));
    std::sort(lines.begin(), lines.end());
    out += "=== " + std::string(p.name) + " (" + std::to_string(lines.size()) + ")\n";
    for (const std::string& l : lines) out += l + "\n";
  }
  return out;
}

TEST(TextRegistrationTest, EveryRegistrationMatchesItsTable) {
  const std::string path = std::string(KW_ENGINE_PACKAGES_GOLDEN) + "/text_registrations.txt";
  const std::string got = listing();
  if (std::getenv("KW_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << got;
    return;
  }
  std::ifstream in(path);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(got, expected.str());
}

// The thirteen packages in the standard order; the library mark is set
// again after fn_basic and at the end.
TEST(TextRegistrationTest, StandardOrderPlacesAllThirteenPackages) {
  std::string order;
  for (const StandardPackage& p : standard_packages()) {
    order += std::string(p.name) + (p.marks_standard_library ? "* " : " ");
  }
  EXPECT_EQ(order,
            "lang_core arithmetic string_basic iter_basic fn_basic* bit_field logic math_basic array_basic "
            "blob_basic map_basic time_basic string_more* ");
}

}  // namespace
}  // namespace knotwarden::engine
