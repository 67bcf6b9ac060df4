/*
 * Pins the exact script text that display writes, for the projection forms that hold no child
 * traversal and for the shortened form of long key lists. Each expectation goes through Text(),
 * which hands display an empty string, and the generated keys differ by number, so a lost or
 * reordered key changes the result.
 */
#include "knotwarden/traversal/step/shared/by_projection.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace knotwarden::traversal::step {
namespace {

std::string Text(const ByProjection& p) {
  std::string out;
  p.display(out);
  return out;
}

ByProjection Keys(std::size_t n) {
  std::vector<value::ShortString> keys;
  for (std::size_t i = 0; i < n; ++i) keys.emplace_back("k" + std::to_string(i));
  return ByProjection::key_list(std::move(keys));
}

TEST(ByProjectionText, EveryKind) {
  auto path = value::parse_json_path("$.a[0]");
  // Stops the test here on a failed parse, because the table below dereferences path.
  ASSERT_TRUE(path.has_value());
  const std::string long_key(70, 'x');
  const std::pair<ByProjection, std::string> cases[] = {
      {ByProjection::property("na\"me\\\n"), R"("na\"me\\\n")"},
      {ByProjection::property(long_key), "\"" + long_key + "\""},
      {ByProjection::order(Order::kDesc), "Order.desc"},
      {ByProjection::token(ByProjection::Kind::kLabel), "T.label"},
      {ByProjection::token(ByProjection::Kind::kId), "T.id"},
      {ByProjection::token(ByProjection::Kind::kValue), "T.value"},
      {ByProjection::token(ByProjection::Kind::kIdentity), "__.identity()"},
      {ByProjection::token(ByProjection::Kind::kKey), "T.key"},
      {ByProjection::token(ByProjection::Kind::kCount), "By.Count"},
      {ByProjection::json_path(std::make_shared<const value::JsonPath>(std::move(*path))),
       R"(jpath("$.a[0]"))"},
      {ByProjection::key_list({"a", "b\"c"}), R"(["a", "b\"c"])"},
      {ByProjection::key_list({}), "[]"},
      {ByProjection::column(Column::kValues), "Column.values"},
  };
  for (const auto& [p, text] : cases) EXPECT_EQ(Text(p), text);
}

TEST(ByProjectionText, KeyListShowsSixteenKeysThenTheCount) {
  // The closing bracket is left off so that each expectation can add its own ending.
  std::string sixteen = "[";
  for (int i = 0; i < 16; ++i) sixteen += (i > 0 ? ", \"k" : "\"k") + std::to_string(i) + "\"";
  EXPECT_EQ(Text(Keys(16)), sixteen + "]");
  // The number is the length of the whole list, not of the hidden part: 17 keys show k0 to k15 and
  // then 17 items, though only k16 is left out.
  EXPECT_EQ(Text(Keys(17)), sixteen + ", \u2026 (17 items)]");
  EXPECT_EQ(Text(Keys(20)), sixteen + ", \u2026 (20 items)]");
}

}  // namespace
}  // namespace knotwarden::traversal::step
