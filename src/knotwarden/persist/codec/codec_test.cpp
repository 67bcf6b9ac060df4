/*
 * Pins the stored byte layout and the error texts and offsets of the primitive, value and block
 * codecs. Expected bytes are spelled out by hand and mostly decoded again, so a change that alters
 * encoder and decoder alike still fails here. The refusal tables give the smallest input that
 * reaches each check, and several cases sit on both sides of a limit.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "knotwarden/persist/codec/block_codec.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/codec/value_codec.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::persist {
namespace {

using value::PropertyMap;
using value::Value;

// Taking ints lets the tables list bytes above 0x7F without a narrowing error or a cast for each
// one.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(ByteReaderTest, VarintCases) {
  struct Case {
    std::string input;
    std::optional<std::uint64_t> value;
    std::string reason;
    std::uint64_t offset;
    std::uint64_t consumed;
  };
  // The ten-byte cases differ only in their last byte: 01 sets bit 63, 02 would need a bit 64, and
  // 81 asks for an eleventh byte.
  const Case cases[] = {
      {bytes({0x00}), 0, "", 0, 1},
      {bytes({0x80, 0x00}), 0, "", 0, 2},
      {bytes({0xE5, 0x8E, 0x26}), 624485, "", 0, 3},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), std::uint64_t{1} << 63, "", 0, 10},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), std::nullopt, "varint overflows u64", 0,
       0},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}), std::nullopt,
       "varint longer than 10 bytes", 0, 0},
      {bytes({0x80, 0x80}), std::nullopt, "1 bytes needed, 0 left (truncated)", 2, 0},
  };
  // `consumed` is checked only when a value is expected, and `reason` and `offset` only when a
  // failure is.
  for (const Case& c : cases) {
    ByteReader r(c.input);
    auto v = r.read_varint();
    if (c.value) {
      ASSERT_TRUE(v.has_value()) << v.error().reason;
      EXPECT_EQ(*v, *c.value);
      EXPECT_EQ(r.position(), c.consumed);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().reason, c.reason);
      EXPECT_EQ(v.error().offset, c.offset);
    }
  }
  // A value with bit 63 set needs all ten bytes, so this fills the writer's buffer completely.
  std::string out;
  write_varint(out, std::uint64_t{1} << 63);
  EXPECT_EQ(out.size(), 10u);
  ByteReader back(out);
  EXPECT_EQ(*back.read_varint(), std::uint64_t{1} << 63);
}

TEST(ByteReaderTest, StringsIdsCountsAndTruncation) {
  std::string out;
  write_str(out, "");
  write_optional_str(out, std::nullopt);
  write_optional_str(out, "");
  // A plain empty string and an absent optional are both 00; an empty optional is 01, because its
  // length is stored plus one.
  EXPECT_EQ(out, bytes({0x00, 0x00, 0x01}));

  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The leading 01 moves the string
  // to offset 1, which shows that the error points at the length prefix and not at 0 or at the bad
  // byte.
  const std::string bad = bytes({0x01, 0x02, 0xC3, 0x28});
  ByteReader r(bad);
  ASSERT_TRUE(r.read_u8().has_value());
  auto s = r.read_str();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().reason, "invalid UTF-8 in a string");
  EXPECT_EQ(s.error().offset, 1u);

  const std::string past_bytes = bytes({0x05, 'a'});
  ByteReader past(past_bytes);
  EXPECT_EQ(past.read_str().error().reason, "string of 5 bytes runs past the end");

  std::string id;
  for (int i = 0; i < 16; ++i) id.push_back(static_cast<char>(i));
  ByteReader ids(id);
  // The first stored byte must become the highest one: 00 lands at bit 120, 01 at bit 112 and 0F
  // at the bottom.
  const U128 v = *ids.read_id128();
  EXPECT_EQ(static_cast<std::uint8_t>(v), 0x0F);
  EXPECT_EQ(static_cast<std::uint8_t>(v >> 120), 0x00);
  EXPECT_EQ(static_cast<std::uint8_t>(v >> 112), 0x01);
  std::string again;
  write_id128(again, v);
  EXPECT_EQ(again, id);

  // Three bytes follow the count and each element needs at least two, so one element can fit and
  // two cannot.
  for (std::uint64_t count : {1u, 2u}) {
    std::string c;
    write_varint(c, count);
    c += "abc";
    ByteReader cr(c);
    auto got = cr.read_count(2);
    EXPECT_EQ(got.has_value(), count == 1);
    if (!got) {
      EXPECT_EQ(got.error().reason, "count 2 exceeds what the remaining bytes can hold");
    }
  }

  const std::string three = bytes({1, 2, 3});
  ByteReader short_u32(three);
  auto u = short_u32.read_u32();
  EXPECT_EQ(u.error().reason, "4 bytes needed, 3 left (truncated)");
  EXPECT_EQ(u.error().offset, 0u);

  const DecodeError newer = unsupported_version_error("manifest", 2);
  EXPECT_EQ(newer.reason,
            "manifest format version 2: written by a newer Knotwarden (this build reads up to version 1)");
  EXPECT_EQ(newer.offset, 8u);
  const error::PersistError pe = to_persist_error(newer, "manifest");
  ASSERT_NE(pe.get_if<error::PersistError::UnsupportedVersion>(), nullptr);
  EXPECT_EQ(pe.get_if<error::PersistError::UnsupportedVersion>()->found, 2u);
}

// EXPECT_TRUE records a failure but does not stop the test, so after a refusal the caller goes on
// with whatever bytes were written.
std::string encoded(const Value& v) {
  std::string out;
  EXPECT_TRUE(encode_value(out, v).has_value());
  return out;
}

TEST(ValueCodecTest, ByteExamples) {
  struct Case {
    Value v;
    std::string expected;
  };
  // Zigzag turns INT64_MIN into the largest u64, whose varint is nine FF bytes and a final 01.
  std::string min_int = bytes({3});
  for (int i = 0; i < 9; ++i) min_int.push_back('\xFF');
  min_int.push_back('\x01');
  PropertyMap obj;
  obj.insert("a", Value::boolean(true));
  // Integers are zigzag varints, so 0, -1 and 1 become 0, 1 and 2. The float 1.0 has the bits
  // 0x3FF0000000000000, written lowest byte first, while the uuid is written highest byte first.
  const Case cases[] = {
      {Value(), bytes({0})},
      {Value::boolean(false), bytes({1})},
      {Value::boolean(true), bytes({2})},
      {Value::integer(0), bytes({3, 0})},
      {Value::integer(-1), bytes({3, 1})},
      {Value::integer(1), bytes({3, 2})},
      {Value::integer(INT64_MIN), min_int},
      {Value::float64(1.0), bytes({4, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {Value::string("hi"), bytes({5, 2, 'h', 'i'})},
      {Value::uuid((U128{0x0102030405060708ull} << 64) | 0x090A0B0C0D0E0F10ull),
       bytes({6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
      {Value::list({Value::integer(1), Value()}), bytes({7, 2, 3, 2, 0})},
      {Value::object(std::move(obj)), bytes({8, 1, 1, 'a', 2})},
  };
  for (const Case& c : cases) {
    const std::string got = encoded(c.v);
    EXPECT_EQ(got, c.expected);
    ByteReader r(got);
    auto back = decode_value(r, 128);
    ASSERT_TRUE(back.has_value()) << back.error().reason;
    EXPECT_TRUE(value::value_eq(*back, c.v));
    // The kind is compared as well, so a value decoded as another kind fails even if value_eq
    // takes the two as equal.
    EXPECT_EQ(back->kind(), c.v.kind());
    EXPECT_TRUE(r.at_end());
  }
  // Integer 1 and float 1.0 stay apart.
  const std::string one = encoded(Value::float64(1.0));
  ByteReader f(one);
  EXPECT_TRUE(decode_value(f, 128)->as_float().has_value());
}

// `levels` counts the innermost empty list too: nested_list(1) is [] and nested_list(2) is [[]].
Value nested_list(int levels) {
  Value v = Value::list({});
  for (int i = 1; i < levels; ++i) {
    value::ValueList outer;
    outer.push_back(std::move(v));  // an initializer list would copy the whole tree
    v = Value::list(std::move(outer));
  }
  return v;
}

TEST(ValueCodecTest, DepthLimits) {
  std::string out;
  EXPECT_TRUE(encode_value(out, nested_list(4096)).has_value());
  // encode_value appends, so the bytes of the first run are dropped before the second.
  out.clear();
  auto deep = encode_value(out, nested_list(4097));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "a value nests deeper than 4096 levels");

  // The encoder's limit is fixed at 4096, while the decoder takes its limit from the caller;
  // values nested 129 deep can therefore be written and still be refused on reading.
  const std::string d128 = encoded(nested_list(128));
  ByteReader ok(d128);
  EXPECT_TRUE(decode_value(ok, 128).has_value());
  const std::string d129 = encoded(nested_list(129));
  ByteReader too(d129);
  auto refused = decode_value(too, 128);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, "value nests deeper than 128 levels");
  // Each of the 128 outer lists takes two bytes, its tag and the count 1, so the 129th tag stands
  // at 128 * 2 = 256.
  EXPECT_EQ(refused.error().offset, 256u);  // the innermost list's tag
}

TEST(ValueCodecTest, RefusalsWithOffsets) {
  struct Case {
    std::string input;
    bool map;
    std::string reason;
    std::uint64_t offset;
  };
  // A count is reported at the count itself, a duplicate at the second key's length prefix: in the
  // object case the tag, the count and the first entry fill bytes 0 to 4, so that key is at 5. The
  // map case has no tag, which puts it at 4.
  const Case cases[] = {
      {bytes({9}), false, "unknown value tag 9", 0},
      {bytes({7, 5, 0, 0, 0, 0}), false, "count 5 exceeds what the remaining bytes can hold", 1},
      {bytes({8, 2, 1, 'a', 0, 1, 'a', 0}), false, "duplicate key in an object", 5},
      {bytes({2, 1, 'k', 0, 1, 'k', 1}), true, "duplicate property key", 4},
      {bytes({4, 0, 0}), false, "8 bytes needed, 2 left (truncated)", 1},
  };
  for (const Case& c : cases) {
    ByteReader r(c.input);
    const std::string reason = c.map ? decode_property_map(r, 128).error().reason : decode_value(r, 128).error().reason;
    EXPECT_EQ(reason, c.reason);
    // The first decode has moved its reader, so the offset is taken from a new one over the same
    // input.
    ByteReader again(c.input);
    const std::uint64_t offset = c.map ? decode_property_map(again, 128).error().offset
                                       : decode_value(again, 128).error().offset;
    EXPECT_EQ(offset, c.offset) << c.reason;
  }
  // The refusal comes from the value encoder, and the map encoder puts the property's name in
  // front of it.
  PropertyMap props;
  props.insert("owner", Value::vertex(PropertyMap()));
  std::string out;
  auto r = encode_property_map(out, props);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "property 'owner': a vertex is not a storable value");
}

TEST(ValueCodecTest, KeyedVariantUsesTheTable) {
  // A key's index is its place in `keys`, and entries are only appended, so an index already
  // written stays valid. The same vector later serves as the decoder's table.
  struct Table : KeyInterner {
    std::vector<value::ShortString> keys;
    std::uint64_t intern(std::string_view key) override {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return i;
      }
      keys.emplace_back(key);
      return keys.size() - 1;
    }
  } table;
  PropertyMap inner;
  inner.insert("name", Value::string("x"));
  PropertyMap props;
  props.insert("name", Value::object(std::move(inner)));
  std::string out;
  ASSERT_TRUE(encode_property_map(out, props, &table).has_value());
  // One entry with key 0, then tag 8 with one entry, again with key 0, then the string "x". Both
  // levels share the table, so "name" itself never appears in the bytes.
  EXPECT_EQ(out, bytes({1, 0, 8, 1, 0, 5, 1, 'x'}));
  ByteReader r(out);
  auto back = decode_property_map(r, 128, table.keys, true);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 1u);
  // The same bytes with an empty table: index 0 has nothing to refer to and is refused.
  ByteReader bad(out);
  EXPECT_EQ(decode_property_map(bad, 128, {}, true).error().reason, "string table reference 0 out of range");
}

TEST(BlockCodecTest, ChoiceAndRefusals) {
  // 4095 and 4096 lie on either side of the smallest size that is compressed.
  EXPECT_EQ(compress_block(std::string(4095, 'a'), true).codec, 0);
  const CompressedBlock big = compress_block(std::string(4096, 'a'), true);
  EXPECT_EQ(big.codec, 1);
  // Random bytes do not shrink, so the block must fall back to codec 0. The fixed seed makes each
  // run use the same bytes.
  std::string random(4096, '\0');
  std::mt19937 rng(3);
  for (char& c : random) c = static_cast<char>(rng());
  EXPECT_EQ(compress_block(random, true).codec, 0);
  EXPECT_EQ(compress_block(std::string(8192, 'a'), false).codec, 0);

  // For codec 1 the answer views `scratch`, so it is compared before the loop below passes the
  // same string to other calls.
  std::string scratch;
  auto back = decompress_block(1, big.stored, 4096, scratch);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::string(4096, 'a'));

  struct Case {
    std::uint8_t codec;
    std::string stored;
    std::uint64_t declared;
    std::string message;
  };
  // The empty codec 0 block would also fail the size comparison, so its message shows that the 1
  // GiB limit is tested first. The last case declares one byte less than the block expands to.
  const Case cases[] = {
      {0, std::string(10, 'x'), 11, "uncompressed block of 10 bytes declares 11"},
      {1, "x", 320, "declared size 320 is beyond what 1 LZ4 bytes can hold"},
      {0, "", 1073741825, "declared size 1073741825 exceeds the limit of 1073741824 bytes"},
      {2, "", 0, "zstd block (codec 2), but this build has no `persist-zstd` feature"},
      {7, "", 0, "unknown codec 7"},
      {1, big.stored, 4095, "LZ4: the block is malformed"},
  };
  for (const Case& c : cases) {
    auto r = decompress_block(c.codec, c.stored, c.declared, scratch);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // 319 passes the expansion test (and then fails as a block).
  EXPECT_NE(decompress_block(1, "x", 319, scratch).error().find("LZ4"), std::string::npos);
}

}  // namespace
}  // namespace knotwarden::persist
