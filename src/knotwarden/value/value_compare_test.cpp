/*
 * Pins down how equality, hashing, scalar keys and the two orderings treat the same values, and
 * where they differ. I(1) against F(1.0) shows the spread: value_eq, value_hash and scalar_key_of
 * keep them apart, while compare_values and total_order_values call them equal. Compressed texts
 * built by C must act as the text they decode to. Scalar-key hashes and float keys stand as
 * literal figures, so a change in the bytes fed to the hasher fails here.
 */
#include "knotwarden/value/value_compare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_hash.hpp"
#include "knotwarden/value/value_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

const double kCompareNaN = std::numeric_limits<double>::quiet_NaN();
const double kCompareInf = std::numeric_limits<double>::infinity();

// Exponent bits all set with a nonzero fraction make a NaN whose bits differ from kCompareNaN, so
// the tests can tell folding of NaNs from mere equality of bits.
double NaNWithPayload() {
  return std::bit_cast<double>(std::uint64_t{0x7FF0000000000123ULL});
}
// A compressed "abc..." text; min_bytes 1 so short texts compress too.
Value C(std::string_view text) {
  auto rec = compress_text(CompressionSettings{1, nullptr}, text);
  EXPECT_TRUE(rec) << "text does not compress: " << text;
  return Value::compressed(std::move(*rec));
}
std::string Compressible(char c, std::size_t n = 300) { return std::string(n, c); }

// Equality is strict about kind: a vertex differs from an object with the same entries. Entry
// order is ignored in objects and maps but counts in lists.
TEST(ValueEqTest, Cases) {
  const std::string long_a = Compressible('a');
  const struct {
    Value a, b;
    bool eq;
  } cases[] = {
      {Value(), Value(), true},
      {I(1), F(1.0), false},
      {F(kCompareNaN), F(NaNWithPayload()), true},
      {F(0.0), F(-0.0), true},
      {I(1), I(1), true},
      {S("a"), S("a"), true},
      {S("a"), S("b"), false},
      {Value::uuid(5), Value::uuid(5), true},
      {Obj({{"a", I(1)}, {"b", I(2)}}), Obj({{"b", I(2)}, {"a", I(1)}}), true},
      {Obj({{"a", I(1)}}), Obj({{"a", I(1)}, {"b", I(2)}}), false},
      {L({I(1), I(2)}), L({I(2), I(1)}), false},
      {Vtx({{"id", S("1")}}), Obj({{"id", S("1")}}), false},
      {Vtx({{"id", S("1")}}), Edg({{"id", S("1")}}), false},
      {Vtx({{"id", S("1")}}), Vtx({{"id", S("1")}}), true},
      {M({{I(1), S("x")}, {F(2), S("y")}}), M({{F(2), S("y")}, {I(1), S("x")}}), true},
      {M({{I(1), S("x")}}), M({{F(1), S("x")}}), false},
      {S(long_a), C(long_a), true},
      {C(long_a), S(long_a), true},
      {C(long_a), C(long_a), true},
      {C(long_a), S(Compressible('b')), false},
      {C(long_a), I(1), false},
  };
  // Both directions are checked because mixed operands, such as compressed and plain text, may
  // take different paths. Equal rows must hash alike; unequal rows get no hash check, since
  // collisions are allowed.
  for (const auto& c : cases) {
    EXPECT_EQ(value_eq(c.a, c.b), c.eq) << value_type_name(c.a) << " vs " << value_type_name(c.b);
    EXPECT_EQ(value_eq(c.b, c.a), c.eq);
    if (c.eq) {
      EXPECT_EQ(value_hash(c.a), value_hash(c.b)) << value_type_name(c.a);
    }
  }
}

TEST(ValueHashTest, TagsKindsAndOrderIndependence) {
  EXPECT_NE(value_hash(I(1)), value_hash(F(1.0)));
  EXPECT_EQ(value_hash(F(0.0)), value_hash(F(-0.0)));
  EXPECT_EQ(value_hash(F(kCompareNaN)), value_hash(F(-kCompareNaN)));
  EXPECT_NE(value_hash(Vtx({{"a", I(1)}})), value_hash(Obj({{"a", I(1)}})));
  EXPECT_NE(value_hash(L({I(1), I(2)})), value_hash(L({I(2), I(1)})));
  // The hash is fixed across runs: a null is its tag alone.
  base::Fnv1a h;
  h.u8(0);
  EXPECT_EQ(value_hash(Value()), h.finish());
  base::Fnv1a s;
  // A string is its one-byte kind, then the text; the order of the writes is part of the hash.
  s.u8(1);
  s.str("abc");
  EXPECT_EQ(value_hash(S("abc")), s.finish());
}

// For 1.0 the exponent field is 1023, (1023 + 973) % 2048 is 1996 (0x7CC), and a clear sign sets
// the top bit, giving 0xFCC0 in front. For -1.0 the top bit stays 0, giving 0x7CC0.
TEST(ValueHashTest, CanonicalFloatKeys) {
  const struct {
    double x;
    std::uint64_t key;
  } cases[] = {
      {0.0, 0xBCD0000000000000ULL},
      {-0.0, 0xBCD0000000000000ULL},
      {1.0, 0xFCC0000000000000ULL},
      {-1.0, 0x7CC0000000000000ULL},
      {5e-324, 0xBCD0000000000002ULL},  // a subnormal's mantissa is shifted
      {kCompareNaN, 0x7FF8000000000000ULL},
      {-kCompareNaN, 0x7FF8000000000000ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_float_key(c.x), c.key) << c.x;
}

// The scalar-key hashes are fixed figures: the kind as u64, then the payload.
TEST(ValueHashTest, ScalarKeyHashes) {
  // Unlike value_hash, a scalar key keeps 0.0 and -0.0 apart, so their figures differ; the NaN
  // rows share one figure despite their different signs and payloads.
  const struct {
    const char* name;
    Value v;
    std::uint64_t hash;
  } cases[] = {
      {"null", Value(), 0xa8c7f832281a39c5ULL},
      {"true", B(true), 0x529a2ddc8ff5355fULL},
      {"false", B(false), 0x529a2cdc8ff533acULL},
      {"1", I(1), 0x072184407c3a4ac6ULL},
      {"-1", I(-1), 0xc97ba2e99340035fULL},
      {"1.0", F(1.0), 0xd907708175b404d7ULL},
      {"0.0", F(0.0), 0xd71e358174147ca6ULL},
      {"-0.0", F(-0.0), 0xd71db5817413a326ULL},
      {"NaN", F(kCompareNaN), 0xd923308175cc12cfULL},
      {"-NaN with payload", F(-NaNWithPayload()), 0xd923308175cc12cfULL},
      {"''", S(""), 0x985ba9c3d22525daULL},
      {"'abc'", S("abc"), 0xb084a643c6a29f80ULL},
      {"uuid", Value::uuid((Uuid128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL),
       0x81c9c217b17c09e0ULL},
  };
  for (const auto& c : cases) {
    const std::optional<ScalarKey> key = scalar_key_of(c.v);
    ASSERT_TRUE(key.has_value()) << c.name;
    EXPECT_EQ(hash_scalar_key(*key), c.hash) << c.name;
  }
}

TEST(ValueHashTest, ScalarKeysAreExactIdentities) {
  EXPECT_NE(scalar_key_of(F(0.0)), scalar_key_of(F(-0.0)));
  EXPECT_NE(scalar_key_of(I(1)), scalar_key_of(F(1.0)));
  EXPECT_EQ(scalar_key_of(F(kCompareNaN)), scalar_key_of(F(NaNWithPayload())));
  const std::string text = Compressible('q');
  EXPECT_EQ(scalar_key_of(C(text)), scalar_key_of(S(text)));
  // Containers have no scalar key, even when empty.
  for (const Value& container : {L({}), Obj({}), Vtx({}), Edg({}), M({})}) {
    EXPECT_FALSE(scalar_key_of(container).has_value()) << value_type_name(container);
  }
}

std::string Ord(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return "Less";
  if (o == std::partial_ordering::greater) return "Greater";
  if (o == std::partial_ordering::equivalent) return "Equal";
  return "none";
}
// The conversion loses nothing, so both orderings can share one set of names; this overload cannot
// give "none".
std::string Ord(std::weak_ordering o) { return Ord(std::partial_ordering(o)); }

// NaN is unordered even against itself, as are two nulls, two lists and values of different kinds
// such as I(1) and S("1"). Int and float numbers compare by value, so I(1) is below F(1.5).
TEST(CompareValuesTest, Cases) {
  const struct {
    Value a, b;
    const char* want;
  } cases[] = {
      {Value(), Value(), "none"},
      {I(1), F(1.5), "Less"},
      {I(2), F(1.5), "Greater"},
      {F(kCompareNaN), I(1), "none"},
      {F(kCompareNaN), F(kCompareNaN), "none"},
      {I(1), F(1.0), "Equal"},
      {I(-3), I(7), "Less"},
      {S("a"), S("ab"), "Less"},
      {S("b"), S("ab"), "Greater"},
      {B(true), B(false), "Greater"},
      {I(1), S("1"), "none"},
      {L({I(1)}), L({I(1)}), "none"},
      {Obj({}), Obj({}), "none"},
      {Value::uuid(1), Value::uuid(2), "Less"},
      {C(Compressible('b')), S("a"), "Greater"},
      {S(Compressible('b')), C(Compressible('b')), "Equal"},
      {C(Compressible('a')), C(Compressible('b')), "Less"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ord(compare_values(c.a, c.b)), c.want)
        << value_type_name(c.a) << " vs " << value_type_name(c.b);
  }
}

TEST(TotalOrderTest, RanksAscend) {
  const Value ranked[] = {Value(), B(false), I(0), S(""), Value::uuid(0), L({}),
                          Obj({}), M({{I(1), I(1)}}), Vtx({}), Edg({})};
  // Value order must mirror index order: at i = 2, j = 5, I(0) must come before L({}). The
  // diagonal tests equality with itself, and the two halves test that swapping the operands
  // reverses the answer.
  for (std::size_t i = 0; i < std::size(ranked); ++i) {
    for (std::size_t j = 0; j < std::size(ranked); ++j) {
      EXPECT_EQ(total_order_values(ranked[i], ranked[j]), i <=> j) << i << " vs " << j;
    }
  }
}

// Pairs that compare_values leaves unordered are still decided here: NaN sorts above infinity and
// equals another NaN. A list that is a prefix of another comes first, yet [2] beats [1, 0] because
// the first differing member decides before the length. Objects with the same entries in another
// order are not equal here, although value_eq says they are.
TEST(TotalOrderTest, Cases) {
  const struct {
    Value a, b;
    const char* want;
  } cases[] = {
      {F(kCompareNaN), F(kCompareInf), "Greater"},
      {F(kCompareNaN), F(NaNWithPayload()), "Equal"},
      {F(kCompareNaN), I(std::numeric_limits<std::int64_t>::max()), "Greater"},
      {I(1), F(1.0), "Equal"},
      {F(0.0), F(-0.0), "Equal"},
      {F(-kCompareInf), I(std::numeric_limits<std::int64_t>::min()), "Less"},
      {L({I(1)}), L({I(1), I(0)}), "Less"},
      {L({I(2)}), L({I(1), I(0)}), "Greater"},
      {Obj({{"a", I(1)}, {"b", I(2)}}), Obj({{"b", I(2)}, {"a", I(1)}}), "Less"},
      {Obj({{"a", I(1)}}), Obj({{"a", I(1)}}), "Equal"},
      {M({{I(1), I(5)}}), M({{I(1), I(6)}}), "Less"},
      // Records order by id first: "10" sorts before "9" byte-wise.
      {Vtx({{"name", S("z")}, {"id", S("10")}}), Vtx({{"id", S("9")}, {"name", S("a")}}), "Less"},
      {Vtx({{"id", S("1")}, {"a", I(1)}}), Vtx({{"id", S("1")}, {"a", I(2)}}), "Less"},
      {S("b"), C(Compressible('a')), "Greater"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ord(total_order_values(c.a, c.b)), c.want)
        << value_type_name(c.a) << " vs " << value_type_name(c.b);
  }
}

}  // namespace
}  // namespace knotwarden::value
