// A leaner registration for GoogleTest's TEST and TEST_F, which every test
// batch is compiled with (`-include`, cmake/KnotwardenArea.cmake): the same
// tests under the same names, fixtures and order, for less code.
//
// GoogleTest's own expansion builds, for each test, a factory class (a
// vtable and three functions) and, inline in the batch's one static
// initialiser, the std::string of its file and the calls for its suite's
// hooks. Under the sanitizers that was some 40 ms of compiling per test, and
// the static initialiser of a batch of a few hundred tests grew to hundreds
// of kilobytes of one function, whose stack slots GCC lays out in quadratic
// time. Here each test adds one function that makes it (`make_test`) and a
// call with constant arguments; one registration function per fixture
// builds what GoogleTest's expansion built inline.
//
// Relies on GoogleTest 1.12's internals (MakeAndRegisterTestInfo,
// SuiteApiResolver, GTEST_TEST_ as TEST and TEST_F expand it); another
// version that changes them fails to compile here, not at run time.
#pragma once

#include <gtest/gtest.h>

namespace knotwarden::test_registration {

// Owned by the TestInfo it is registered with, like GoogleTest's factories.
class MadeTestFactory final : public ::testing::internal::TestFactoryBase {
 public:
  explicit MadeTestFactory(::testing::Test* (*make)()) : make_(make) {}
  ::testing::Test* CreateTest() override { return make_(); }

 private:
  ::testing::Test* (*make_)();
};

template <class TestClass>
::testing::Test* make_test() {
  return new TestClass;
}

template <class Fixture>
[[gnu::noinline]] ::testing::TestInfo* register_test(const char* suite, const char* name,
                                                     const char* file, int line,
                                                     ::testing::internal::TypeId fixture_id,
                                                     ::testing::Test* (*make)()) {
  return ::testing::internal::MakeAndRegisterTestInfo(
      suite, name, nullptr, nullptr, ::testing::internal::CodeLocation(file, line), fixture_id,
      ::testing::internal::SuiteApiResolver<Fixture>::GetSetUpCaseOrSuite(file, line),
      ::testing::internal::SuiteApiResolver<Fixture>::GetTearDownCaseOrSuite(file, line),
      new MadeTestFactory(make));
}

}  // namespace knotwarden::test_registration

#undef GTEST_TEST_
#define GTEST_TEST_(test_suite_name, test_name, parent_class, parent_id)                         \
  static_assert(sizeof(GTEST_STRINGIFY_(test_suite_name)) > 1,                                  \
                "test_suite_name must not be empty");                                           \
  static_assert(sizeof(GTEST_STRINGIFY_(test_name)) > 1, "test_name must not be empty");        \
  class GTEST_TEST_CLASS_NAME_(test_suite_name, test_name) : public parent_class {              \
   public:                                                                                      \
    GTEST_TEST_CLASS_NAME_(test_suite_name, test_name)() = default;                             \
    ~GTEST_TEST_CLASS_NAME_(test_suite_name, test_name)() override = default;                   \
    GTEST_TEST_CLASS_NAME_(test_suite_name, test_name)                                          \
    (const GTEST_TEST_CLASS_NAME_(test_suite_name, test_name) &) = delete;                      \
    GTEST_TEST_CLASS_NAME_(test_suite_name, test_name) & operator=(                             \
        const GTEST_TEST_CLASS_NAME_(test_suite_name, test_name) &) = delete; /* NOLINT */      \
    GTEST_TEST_CLASS_NAME_(test_suite_name, test_name)                                          \
    (GTEST_TEST_CLASS_NAME_(test_suite_name, test_name) &&) noexcept = delete;                  \
    GTEST_TEST_CLASS_NAME_(test_suite_name, test_name) & operator=(                             \
        GTEST_TEST_CLASS_NAME_(test_suite_name, test_name) &&) noexcept = delete; /* NOLINT */  \
                                                                                                \
   private:                                                                                     \
    void TestBody() override;                                                                   \
    static ::testing::TestInfo* const test_info_ GTEST_ATTRIBUTE_UNUSED_;                       \
  };                                                                                            \
                                                                                                \
  ::testing::TestInfo* const GTEST_TEST_CLASS_NAME_(test_suite_name, test_name)::test_info_ =   \
      ::knotwarden::test_registration::register_test<parent_class>(                                 \
          #test_suite_name, #test_name, __FILE__, __LINE__, (parent_id),                        \
          &::knotwarden::test_registration::make_test<GTEST_TEST_CLASS_NAME_(test_suite_name,       \
                                                                         test_name)>);          \
  void GTEST_TEST_CLASS_NAME_(test_suite_name, test_name)::TestBody()
