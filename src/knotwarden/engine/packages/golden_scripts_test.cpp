// The golden script tests of the standard packages: every file of
// tests/scripts/vesk/ holds cases in the format of golden_cases.hpp, none
// naming a fixture (they need no graph). Each case runs in a fresh engine
// over the thread's standard module and the fixture module below. With
// KW_UPDATE_GOLDEN=1 the outcomes are written back.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/iter_state.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/packages/testing/golden_cases.hpp"

namespace knotwarden::engine {
namespace {

using testing::GoldenCase;

// Scripts have no literals of the narrow, unsigned and 128-bit integers or
// of f32: the fixture makes them from an INT, a FLOAT or a decimal text.
template <class T>
EvalResult make_from_int(std::span<Dynamic*> a) {
  return number_value(static_cast<T>(arg_as<std::int64_t>(a[0])));
}

template <class T>
EvalResult make_from_text(std::span<Dynamic*> a) {
  const std::string_view s = arg_content(a[0]).as_string().view();
  const bool negative = !s.empty() && s.front() == '-';
  UInt128 v = 0;
  for (const char c : s.substr(negative ? 1 : 0)) v = v * 10 + static_cast<UInt128>(c - '0');
  return number_value(static_cast<T>(negative ? UInt128{0} - v : v));
}

EvalResult make_f32(std::span<Dynamic*> a) {
  const Dynamic& v = arg_content(a[0]);
  return number_value(v.tag() == DynamicTag::Int ? static_cast<float>(v.as_int()) : static_cast<float>(v.as_float()));
}

// Ranges no script function makes, as a host function would hand them in:
// the inclusive ranges of the narrow widths and the ranges of floats and
// decimals.
template <class T>
EvalResult make_inclusive(std::span<Dynamic*> a) {
  return make_custom(IntegerRangeInclusive<T>{arg_as<T>(a[0]), arg_as<T>(a[1])});
}

template <class T>
EvalResult make_range_of(std::span<Dynamic*> a) {
  return make_custom(IntegerRange<T>{arg_as<T>(a[0]), arg_as<T>(a[1])});
}

template <class T>
PackageFn inclusive_row() {
  const TypeWord w = number_type_word<T>();
  return {.name = "range_inclusive", .types = {w, w}, .call = &make_inclusive<T>};
}

template <class T>
std::vector<PackageFn> maker_rows(std::string name) {
  return {
      {.name = name, .types = {kIntType}, .call = &make_from_int<T>},
      {.name = name, .types = {kStringType}, .call = &make_from_text<T>},
  };
}

std::shared_ptr<const Module> fixture_module() {
  Module m;
  const std::vector<PackageFn> parts[] = {
      maker_rows<std::int8_t>("i8"),   maker_rows<std::uint8_t>("u8"),   maker_rows<std::int16_t>("i16"),
      maker_rows<std::uint16_t>("u16"), maker_rows<std::int32_t>("i32"), maker_rows<std::uint32_t>("u32"),
      maker_rows<std::uint64_t>("u64"), maker_rows<Int128>("i128"),       maker_rows<UInt128>("u128"),
      {{.name = "f32", .types = {kIntType}, .call = &make_f32}, {.name = "f32", .types = {kFloatType}, .call = &make_f32}},
      {inclusive_row<std::int8_t>(), inclusive_row<std::uint8_t>(), inclusive_row<std::uint64_t>(),
       inclusive_row<Int128>(), inclusive_row<UInt128>(),
       {.name = "range_of", .types = {kFloatType, kFloatType}, .call = &make_range_of<double>},
       {.name = "range_of", .types = {kDecimalType, kDecimalType}, .call = &make_range_of<base::Decimal>}},
  };
  for (const auto& rows : parts) EXPECT_TRUE(register_package_rows(m, rows).empty());
  return std::make_shared<const Module>(std::move(m));
}

std::string run_case_with(const GoldenCase& c, OptLevel level, std::shared_ptr<const Module> fixture) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  engine.global_modules.push_back(std::move(fixture));
  return testing::run_text(engine, c.script);
}

std::string run_case(const GoldenCase& c, OptLevel level) {
  static const std::shared_ptr<const Module> fixture = fixture_module();
  return run_case_with(c, level, fixture);
}

class GoldenScriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenScriptTest, CasesGiveTheirOutcomes) {
  testing::check_golden_file(std::filesystem::path(KW_VESK_SCRIPT_DIR) / GetParam(),
                             [&](const GoldenCase& c, OptLevel level) {
                               // A graph fixture belongs to the script layer's runner.
                               EXPECT_TRUE(c.fixture.empty()) << GetParam() << ": " << c.name;
                               return run_case(c, level);
                             });
}

// The standard module is built once per process and shared by every
// thread: threads that start together (racing to build and publish it) and
// take the cases of every file in turns, so that they call the same
// packages at the same moment, give the expected outcomes and read the same
// module. Under ThreadSanitizer this is the check that reading the shared
// module changes nothing.
TEST(GoldenScriptThreadsTest, ThreadsStartingTogetherShareTheStandardModule) {
  std::vector<GoldenCase> cases;
  for (const std::string& file : testing::golden_files(KW_VESK_SCRIPT_DIR)) {
    for (GoldenCase& c : testing::read_golden_cases(std::filesystem::path(KW_VESK_SCRIPT_DIR) / file)) {
      cases.push_back(std::move(c));
    }
  }
  ASSERT_FALSE(cases.empty());
  constexpr std::size_t kThreads = 4;
  std::latch start(kThreads);
  // One record a thread, each its own object: the bits of a
  // std::vector<bool> share words, and threads setting theirs at once
  // lose each other's.
  struct Seen {
    const Module* standard = nullptr;
    bool shared = false;
    std::vector<std::string> wrong;
  };
  std::vector<Seen> seen(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::shared_ptr<const Module> fixture = fixture_module();
      start.arrive_and_wait();
      seen[t].standard = thread_standard_module().get();
      seen[t].shared = standard_module_is_shared_for_testing();
      for (std::size_t i = t; i < cases.size(); i += kThreads) {
        const GoldenCase& c = cases[i];
        if (std::string got = run_case_with(c, OptLevel::Basic, fixture); got != c.expected) {
          seen[t].wrong.push_back(c.name + ": " + got);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(seen[t].shared) << "thread " << t;
    EXPECT_EQ(seen[t].standard, thread_standard_module().get()) << "thread " << t;
    EXPECT_TRUE(seen[t].wrong.empty()) << "thread " << t << ", first: " << seen[t].wrong.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, GoldenScriptTest,
                         ::testing::ValuesIn(testing::golden_files(KW_VESK_SCRIPT_DIR)),
                         [](const auto& info) { return testing::golden_test_name(info.param); });

}  // namespace
}  // namespace knotwarden::engine
