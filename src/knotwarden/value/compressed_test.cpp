/*
 * Drives compressed strings from compression through decoding, damage reports, nested expansion
 * and comparison with plain values. The helpers build deterministic inputs: repeated prose that
 * shrinks well, seeded letters that do not, and a truncated block that fails to decode. Tests that
 * expect damage install a diagnostic capture first, since a failed decoding raises an event
 * besides returning its result. Values are checked both through the record functions and through
 * the general equality, ordering and hash functions.
 */
#include "knotwarden/value/compressed.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "knotwarden/base/chacha_rng.hpp"
#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_hash.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {
namespace {

constexpr std::string_view kNotDecompressible = "compressed property: the value does not decompress";
constexpr std::string_view kNotUtf8 = "compressed property: decompressed bytes are not UTF-8";

// The sentence is 45 bytes long, so LZ4 finds matches from the second repeat on. The result for a
// smaller n is a prefix of the result for a larger one, which the ordering test relies on.
std::string Prose(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog; ";
  s.resize(n);
  return s;
}

// Letters run from '!' (33) to '~' (33 + 93 = 126). LZ4 gains only from repeated sequences, which
// random letters lack, and the fixed seed gives the same text on each run.
std::string RandomLetters(std::size_t n) {
  auto rng = base::ChaChaRng::from_u64(3);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('!' + rng.below(94));
  return s;
}

// A min_bytes of 1 takes the length rule out of play, but the text must still shrink to 90% or
// less to give a record.
CompressedText MustCompress(std::string_view text, SharedDictionary dict = nullptr) {
  auto rec = compress_text(CompressionSettings{1, std::move(dict)}, text);
  EXPECT_TRUE(rec);
  return std::move(*rec);
}

// A record whose bytes no longer decode.
CompressedText Damaged(std::string_view text) {
  const CompressedText good = MustCompress(text);
  // An LZ4 block ends in literal bytes, so cutting the last three makes its final literal run
  // reach past the input. The claimed plain length stays as it was, so the decoder has to find the
  // damage itself.
  std::vector<std::uint8_t> bytes(good.bytes().begin(), good.bytes().end() - 3);
  return CompressedText(std::move(bytes), nullptr, good.plain_length());
}

TEST(CompressTextTest, AcceptanceRules) {
  base::ScopedDiagnosticCapture events;
  const CompressionSettings rule{256, nullptr};
  auto rec = compress_text(rule, Prose(300));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->plain_length(), 300u);
  // The 90% rule in integers, as compress_text applies it: for 300 bytes, 100 * len may reach
  // 27000, so len is at most 270.
  EXPECT_LE(100 * rec->compressed_length(), 90 * 300u);
  EXPECT_FALSE(compress_text(rule, Prose(255)));        // below min_bytes
  EXPECT_FALSE(compress_text(rule, RandomLetters(300)));  // does not shrink enough
  // Refusing a text is a normal outcome and raises no event; only a failed round-trip check does.
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(decompress_property_text(*rec).value(), Prose(300));
}

TEST(CompressTextTest, DictionaryIsTheHistoryBeforeTheText) {
  const std::string text = "{\"name\":\"marko\",\"city\":\"santa fe\",\"lang\":\"java\"}";
  // The dictionary is the text itself, 48 bytes, which is above the 4 bytes compress_text needs
  // before it uses a dictionary.
  auto dict = std::make_shared<const CompressionDictionary>(
      CompressionDictionary(text.begin(), text.end()));
  auto with_dict = compress_text(CompressionSettings{1, dict}, text);
  ASSERT_TRUE(with_dict);
  EXPECT_EQ(with_dict->dictionary(), dict);
  EXPECT_LT(with_dict->compressed_length(), 16u);  // the whole text is one match
  EXPECT_EQ(decompress_property_text(*with_dict).value(), text);
  // Decoding needs exactly that dictionary.
  base::ScopedDiagnosticCapture events;
  // The block's match points back into the dictionary. With no history, that offset lies before
  // the start of the output, and LZ4 rejects it.
  const CompressedText without(std::vector<std::uint8_t>(with_dict->bytes().begin(),
                                                         with_dict->bytes().end()),
                               nullptr, with_dict->plain_length());
  EXPECT_EQ(decompress_property_text(without).error(), CompressedDamage::NotDecompressible);
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].target, kCompressedEventTarget);
  EXPECT_EQ(events.events()[0].level, base::DiagnosticLevel::Error);
}

TEST(CompressedDamageTest, DecodingReportsTheDamageInsteadOfAnEmptyText) {
  base::ScopedDiagnosticCapture events;
  EXPECT_EQ(decompress_property_text(Damaged(Prose(300))).error(),
            CompressedDamage::NotDecompressible);
  // compress_text compares bytes and does not check for UTF-8, so this text gets a record; the
  // validity check comes only when DecodedText reads it.
  const CompressedText not_utf8 = MustCompress(std::string(300, '\xff'));
  EXPECT_EQ(decompress_property_text(not_utf8).error(), CompressedDamage::NotUtf8);
  ASSERT_EQ(events.events().size(), 2u);
  EXPECT_EQ(events.events()[0].message, kNotDecompressible);
  EXPECT_EQ(events.events()[1].message, kNotUtf8);
}

// Peak resident memory of the process so far, in bytes.
std::uint64_t PeakResidentBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB. The peak never falls, so a difference of two readings shows
  // growth even if the memory was freed in between.
  return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
}

TEST(CompressedDamageTest, AClaimedLengthBeyondWhatTheBytesCanYieldIsRefusedBeforeAllocating) {
  base::ScopedDiagnosticCapture events;
  const std::uint64_t peak_before = PeakResidentBytes();
  // Three bytes claiming 2^31-1 plain bytes: sizing the buffer first would
  // fill 2 GiB before LZ4 could say the block is short.
  const CompressedText forged(std::vector<std::uint8_t>{0x1F, 0x00, 0x00}, nullptr, 0x7FFFFFFF);
  // The claim equals INT_MAX and so passes the int size check. The expansion bound refuses it: 3 *
  // 255 = 765 is less than 2147483647, and lz4_decode returns before resizing.
  EXPECT_EQ(decompress_property_text(forged).error(), CompressedDamage::NotDecompressible);
  EXPECT_LT(PeakResidentBytes() - peak_before, std::uint64_t{256} << 20);
  // The bound is LZ4's own ratio: the densest real block still decodes.
  const std::string run(4 << 20, 'z');
  const CompressedText dense = MustCompress(run);
  // The ratio lies between 200 and the limit of 255, so a noticeably tighter bound in lz4_decode
  // would reject this genuine block.
  EXPECT_GT(dense.plain_length(), 200 * dense.compressed_length());
  EXPECT_EQ(decompress_property_text(dense)->view(), run);
}

TEST(CompressedDamageTest, ExpansionKeepsADamagedRecordAndTheTryFormsReportIt) {
  base::ScopedDiagnosticCapture events;
  PropertyMap m;
  m.insert("good", Value::compressed(MustCompress(Prose(300))));
  m.insert("bad", Value::compressed(Damaged(Prose(300))));
  const Value v = Value::object(std::move(m));

  const Value copy = clone_plain_value(v);
  EXPECT_TRUE(copy.as_object()->find("good")->is_string());
  EXPECT_TRUE(copy.as_object()->find("bad")->is_compressed());  // not replaced by ""
  EXPECT_EQ(try_clone_plain_value(v).error(), CompressedDamage::NotDecompressible);
  // This form consumes its argument, so it gets a clone and v stays intact for the strict call
  // below.
  const Value expanded = decompress_nested_strings(clone_value(v));
  EXPECT_TRUE(expanded.as_object()->find("bad")->is_compressed());
  EXPECT_FALSE(try_decompress_nested_strings(clone_value(v)).has_value());
  EXPECT_FALSE(events.events().empty());
}

TEST(CompressedDamageTest, ADamagedTextEqualsOnlyAnIdenticalRecord) {
  base::ScopedDiagnosticCapture events;
  const Value bad = Value::compressed(Damaged(Prose(300)));
  EXPECT_FALSE(value_eq(bad, Value::string("")));
  // The lengths agree at 300 here, so the length shortcut does not decide; the failed decoding
  // makes the two unequal.
  EXPECT_FALSE(value_eq(bad, Value::string(Prose(300))));
  // Same dictionary and same bytes are accepted before any decoding, which keeps a damaged record
  // equal to its own copy.
  EXPECT_TRUE(value_eq(bad, clone_value(bad)));
  EXPECT_EQ(value_hash(bad), value_hash(clone_value(bad)));
  // Ordering still answers; the damaged text reads as empty there.
  EXPECT_EQ(total_order_values(bad, Value::string("a")), std::weak_ordering::less);
  // Its claimed length of 0 matches the empty string, so only the failed decoding keeps them
  // apart. The token 0xF0 announces at least 15 literals that do not follow.
  const CompressedText empty_bad(std::vector<std::uint8_t>{0xF0}, nullptr, 0);
  EXPECT_FALSE(value_eq(Value::compressed(empty_bad), Value::string("")));
}

TEST(CompressedValueTest, CountsAsItsPlainText) {
  const std::string text = Prose(400);
  const Value c = Value::compressed(MustCompress(text));
  const Value s = Value::string(text);
  EXPECT_TRUE(value_eq(c, s));
  EXPECT_EQ(value_hash(c), value_hash(s));
  EXPECT_EQ(compare_values(c, s), std::partial_ordering::equivalent);
  // The 399-byte text is a prefix of the 400-byte one, and in byte order the longer text comes
  // last.
  EXPECT_EQ(total_order_values(c, Value::string(Prose(399))), std::weak_ordering::greater);
  EXPECT_EQ(value_kind_name(c), "string");
  EXPECT_EQ(value_type_name(c), "string");
  EXPECT_EQ(value_heap_bytes(c), c.as_compressed()->compressed_length() + 32);
  EXPECT_FALSE(find_unstorable_value(c));
  // A copy shares the dictionary and copies the bytes.
  auto dict = std::make_shared<const CompressionDictionary>(CompressionDictionary(64, 'q'));
  const Value with_dict = Value::compressed(MustCompress(text, dict));
  const Value copy = clone_value(with_dict);
  EXPECT_EQ(copy.as_compressed()->dictionary().get(), dict.get());
  EXPECT_NE(copy.as_compressed()->bytes().data(), with_dict.as_compressed()->bytes().data());
  // Two records of one text with different dictionaries are still equal.
  EXPECT_TRUE(value_eq(copy, c));
}

TEST(CompressedValueTest, MapKeyedByCompressedTextBecomesAnObject) {
  ValueMap m;
  m.insert(Value::compressed(MustCompress(Prose(300))), Value::integer(1));
  m.insert(Value::string("plain"), Value::compressed(MustCompress(Prose(320))));
  const Value v = Value::map(std::move(m));
  ASSERT_TRUE(contains_compressed(v));
  const Value plain = clone_plain_value(v);
  // Once both keys are strings, the rebuilt map is turned into an object. Values are expanded in
  // the same pass, as the lookup of "plain" shows.
  ASSERT_TRUE(plain.is_object());
  EXPECT_EQ(plain.as_object()->entry_at(0).key(), Prose(300));
  EXPECT_EQ(*plain.as_object()->find("plain"), Value::string(Prose(320)));
  EXPECT_TRUE(v.is_map());  // the source is unchanged
}

TEST(CompressedValueTest, DeepNestingIsSearchedAndExpanded) {
  Value v = Value::compressed(MustCompress(Prose(300)));
  // Forty levels pass the recursion limit of 32. The outermost container is the object from i =
  // 39; at depth 32, the object from i = 7, the search moves to its explicit stack and finds the
  // record at depth 40.
  for (int i = 0; i < 40; ++i) {
    if (i % 2 == 0) {
      ValueList l;
      l.push_back(Value::integer(i));
      l.push_back(std::move(v));
      v = Value::list(std::move(l));
    } else {
      PropertyMap m;
      m.insert("k", std::move(v));
      v = Value::object(std::move(m));
    }
  }
  ASSERT_TRUE(contains_compressed(v));
  const Value plain = clone_plain_value(v);
  EXPECT_FALSE(contains_compressed(plain));
  EXPECT_TRUE(value_eq(plain, v));
  EXPECT_FALSE(contains_compressed(Value::list({Value::integer(1), Value::string("x")})));
}

TEST(CompressedValueTest, DecodedTextLeasesNest) {
  const CompressedText a = MustCompress(Prose(300));
  const CompressedText b = MustCompress(Prose(500));
  const DecodedText da(a);
  {
    // da took the thread's buffer away when it was built, so db decodes into one of its own. If
    // they shared storage, this decoding would overwrite the text da still shows.
    const DecodedText db(b);
    EXPECT_EQ(db.text(), Prose(500));
  }
  EXPECT_EQ(da.text(), Prose(300));
  // A large text passes through a buffer that is not kept afterwards.
  const std::string big = Prose(2 * 1048576);
  // At 2 MiB the buffer exceeds the 1 MiB limit for keeping, so it is freed when the lease ends.
  // ShortString is built from the text before that.
  EXPECT_EQ(decompress_property_text(MustCompress(big)).value(), big);
}

}  // namespace
}  // namespace knotwarden::value
