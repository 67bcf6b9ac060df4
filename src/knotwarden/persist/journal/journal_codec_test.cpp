// Byte layouts and refusals of commit and mark payloads, record frames and
// segment headers, and the frame reader's three endings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/persist/journal/commit_payload.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::persist {
namespace {

using graph::ChangeSet;
using value::PropertyMap;
using value::ShortString;
using value::Value;
namespace mu = graph::mutation;

// Two lower-case digits a byte, high half first and in memory order, so a little-endian integer
// reads back to front: 1000 (0x3e8) in eight bytes comes out as e803000000000000.
std::string hex_of(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    out += kDigits[(static_cast<unsigned char>(c) >> 4) & 15];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// An initializer list hands out its elements as const, so a Value cannot be moved out of it; each
// one is cloned into the map instead.
PropertyMap props_of(std::initializer_list<std::pair<const char*, Value>> entries) {
  PropertyMap m;
  for (const auto& [k, v] : entries) m.insert(ShortString(k), value::clone_value(v));
  return m;
}

// A failed encoding is recorded with its message and yields an empty string. It is an EXPECT
// because gtest's ASSERT macros return without a value and so only fit functions returning void.
std::string encode_or_fail(const ChangeSet& c, bool compress = true) {
  auto p = encode_commit_payload(c, compress);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? *p : std::string();
}

// Fixes the plain layout byte for byte: four little-endian 8-byte fields (bytes 0 to 31), the
// codec byte at 32, and from 33 the body, here three zero bytes for no principal, no attributes
// and a mutation count of 0.
TEST(CommitPayloadTest, EmptyChangeSetBytes) {
  ChangeSet c;
  c.commit_seq = 7;
  c.committed_at = 1000;
  c.node_sequence = 3;
  c.edge_sequence = 4;
  const std::string p = encode_or_fail(c);
  EXPECT_EQ(hex_of(p),
            "0700000000000000"
            "e803000000000000"
            "0300000000000000"
            "0400000000000000"
            "00"
            "000000");
  auto back = decode_commit_payload(p, 128);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->commit_seq, 7u);
  EXPECT_EQ(back->committed_at, 1000);
  EXPECT_EQ(back->node_sequence, 3u);
  EXPECT_EQ(back->edge_sequence, 4u);
  EXPECT_TRUE(back->mutations.empty());
}

// The mutations are checked by position further down (4 is the first SetProperty, 11 the
// SetDefinition), so one added in the middle shifts those indices; add new ones at the end.
TEST(CommitPayloadTest, EveryMutationKindRoundTrips) {
  ChangeSet c;
  c.commit_seq = 2;
  c.principal = "alice";
  c.attributes = props_of({{"why", Value::string(ShortString("import"))}});
  c.mutations.emplace_back(mu::AddVertex{"1", {"person", "user"}, props_of({{"n", Value::integer(1)}})});
  c.mutations.emplace_back(mu::DropVertex{"2", {}, {}});
  c.mutations.emplace_back(mu::AddEdge{"e1", "knows", "1", "3", props_of({{"w", Value::float64(0.5)}})});
  c.mutations.emplace_back(mu::DropEdge{"e2", std::nullopt, "1", "3", {}});
  // No before image: the property was not set until now. The next entry has both images, of
  // different types, so the optional before value is covered present and absent.
  c.mutations.emplace_back(mu::SetProperty{{ElementKind::kVertex, "1"}, "n", std::nullopt, Value::integer(2)});
  c.mutations.emplace_back(
      mu::SetProperty{{ElementKind::kEdge, "e1"}, "w", Value::float64(0.5), Value::boolean(true)});
  c.mutations.emplace_back(mu::RemoveProperty{{ElementKind::kVertex, "1"}, "n", Value::integer(2)});
  c.mutations.emplace_back(mu::AddLabel{"1", "admin"});
  c.mutations.emplace_back(mu::RemoveLabel{"1", "user"});
  c.mutations.emplace_back(mu::SetEdgeLabel{"e1", "knows", "likes"});
  auto schema = graph::schema::parse_schema_text(R"({"mode": "open"})");
  ASSERT_TRUE(schema.has_value());
  // The schema is held by a unique_ptr, which makes the mutation movable but not copyable; that is
  // why definitions and test cases here are moved into place too.
  c.mutations.emplace_back(mu::SetSchema{nullptr, std::make_unique<graph::GraphSchema>(std::move(*schema))});
  mu::SetDefinition def;
  def.kind = 9;
  def.name = "opaque";
  // Kind 9 is carried as an opaque definition: its payload bytes 1, 2, 3 must come back as they
  // went in. The same kind made with a last argument of 1 is refused in EncodingRefusals.
  def.after = std::make_shared<const graph::Definition>(graph::make_opaque_definition(9, "opaque", {1, 2, 3}));
  c.mutations.emplace_back(std::move(def));

  const std::string p = encode_or_fail(c);
  auto back = decode_commit_payload(p, 128);
  ASSERT_TRUE(back.has_value()) << back.error().reason;
  EXPECT_EQ(back->principal, "alice");
  // An ASSERT, since the loop and the two std::get calls below index the decoded list by the
  // positions of the original.
  ASSERT_EQ(back->mutations.size(), c.mutations.size());
  // The decoded change set encodes to the same bytes.
  EXPECT_EQ(encode_or_fail(*back), p);
  for (std::size_t i = 0; i < c.mutations.size(); ++i) {
    EXPECT_EQ(graph::mutation_op_name(back->mutations[i]), graph::mutation_op_name(c.mutations[i])) << i;
  }
  // std::get throws if the decoded mutation at this place is of another type, so it checks the
  // order as well as the value.
  const auto& set = std::get<mu::SetProperty>(back->mutations[4]);
  EXPECT_FALSE(set.before.has_value());
  const auto& def_back = std::get<mu::SetDefinition>(back->mutations[11]);
  ASSERT_NE(def_back.after, nullptr);
  EXPECT_EQ(def_back.before, nullptr);
  EXPECT_EQ(def_back.after->opaque()->payload, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(CommitPayloadTest, CompressionOnlyWhenAllowedAndSmaller) {
  ChangeSet c;
  c.commit_seq = 1;
  // One byte repeated 6000 times shrinks under compression, so the codec byte must turn to 1 when
  // compression is allowed and stay 0 when it is not.
  std::string repetitive(6000, 'a');
  c.mutations.emplace_back(mu::AddVertex{"1", {}, props_of({{"s", Value::string(ShortString(repetitive))}})});
  const std::string on = encode_or_fail(c, true);
  const std::string off = encode_or_fail(c, false);
  // Index 32 is the codec byte, right after the four 8-byte fields.
  EXPECT_EQ(on[32], 1);
  EXPECT_EQ(off[32], 0);
  EXPECT_LT(on.size(), off.size());
  auto back = decode_commit_payload(on, 128);
  ASSERT_TRUE(back.has_value());
  // Encoding the decoded change set without compression must give the plain payload again, which
  // shows that the compressed one held the same contents without comparing field by field.
  EXPECT_EQ(encode_or_fail(*back, false), off);

  // 5000 bytes that do not shrink stay plain.
  std::string noise;
  // A fixed start value makes the noise the same in each run. It must not be zero: the shifts and
  // xors below would then give zero for ever.
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 5000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // x is unsigned, so the remainder is 0 to 89 and the characters run from '!' (33) to 'z'
    // (122), all of which fit a char whether it is signed or not.
    noise += static_cast<char>('!' + x % 90);
  }
  ChangeSet n;
  n.mutations.emplace_back(mu::AddVertex{"1", {}, props_of({{"s", Value::string(ShortString(noise))}})});
  EXPECT_EQ(encode_or_fail(n, true)[32], 0);
}

TEST(CommitPayloadTest, EncodingRefusals) {
  struct Case {
    const char* name;
    graph::Mutation mutation;
    std::string reason;
  };
  std::vector<Case> cases;
  // Neither before nor after is set, so the change says nothing about the definition. Its kind, 1,
  // shows up in the expected reason as "query".
  mu::SetDefinition neither;
  neither.kind = 1;
  neither.name = "q";
  cases.push_back({"no images", std::move(neither), "the change of the query 'q' has neither a before nor an after image"});
  mu::SetDefinition critical;
  critical.kind = 9;
  critical.name = "c";
  // The last argument, 1, marks the definition as critical: a kind this build does not know may be
  // stored as opaque bytes only when it is not critical.
  critical.after = std::make_shared<const graph::Definition>(graph::make_opaque_definition(9, "c", {}, 1));
  cases.push_back({"critical opaque", std::move(critical),
                   "it stores the critical definition 'c' of kind 9, which this version does not know and so "
                   "cannot keep consistent"});
  // Taken by non-const reference because each mutation is moved out into its change set; a case
  // can be run once only.
  for (Case& k : cases) {
    ChangeSet c;
    c.commit_seq = 5;
    c.mutations.push_back(std::move(k.mutation));
    auto p = encode_commit_payload(c, true);
    ASSERT_FALSE(p.has_value()) << k.name;
    // get_if gives null when the error is of another kind, and the ASSERT below stops the test
    // before the pointer is used.
    const auto* e = p.error().get_if<error::PersistError::Encode>();
    ASSERT_NE(e, nullptr) << k.name;
    EXPECT_EQ(e->what, "the change set of commit 5");
    EXPECT_EQ(e->reason, k.reason) << k.name;
  }
}

TEST(CommitPayloadTest, DecodingRefusals) {
  ChangeSet empty;
  // 36 bytes: 32 of fixed fields, the codec byte, and the three zero bytes of an empty body. The
  // cases cut it after 32 or 33 bytes and add a damaged rest.
  const std::string good = encode_or_fail(empty);
  const std::string header = good.substr(0, 32);
  const std::string plain = good.substr(0, 33);  // codec 0
  struct Case {
    const char* name;
    std::string payload;
    std::string reason;
    std::uint64_t offset;
  };
  // A fault in the fixed fields is reported at its own byte: with 20 bytes, two fields are whole
  // and the third needs 8 at byte 16 but finds 4. A fault in the body is reported at 33, where the
  // body starts, with the place inside it in the reason: in 00 00 01 0c the count is body byte 2
  // and the unknown op is body byte 3. Strings with zero bytes are built with an explicit length,
  // since a bare literal would end at the first zero.
  const std::vector<Case> cases = {
      {"short header", good.substr(0, 20), "8 bytes needed, 4 left (truncated)", 16},
      {"no codec byte", header, "1 bytes needed, 0 left (truncated)", 32},
      {"zstd with size", header + "\x02" + std::string("\x03\0\0\0", 4) + "abc",
       "", 32},
      {"zstd without size", header + "\x02", "4 bytes needed, 0 left (truncated)", 33},
      {"unknown op", plain + std::string("\0\0\x01\x0c\0", 5), "unknown mutation op 12 (body byte 3)", 33},
      {"trailing", plain + std::string("\0\0\0\0", 4), "trailing bytes after the last mutation (body byte 3)", 33},
      {"element kind", plain + std::string("\0\0\x01\x05\x03", 5), "unknown element kind 3 (body byte 4)", 33},
      {"presence byte", plain + std::string("\0\0\x01\x0a\x01\x01q\x02", 8),
       "invalid presence byte 2 of a definition image (body byte 7)", 33},
      {"other image", plain + std::string("\0\0\x01\x0a\x09\x01q\x01\x09\x00\x01r\x00", 13),
       "a definition image of another kind or name than its change (body byte 8)", 33},
      {"no image", plain + std::string("\0\0\x01\x0a\x09\x01q\x00\x00", 9),
       "a definition change without a before and an after image (body byte 3)", 33},
      {"mutation count", plain + std::string("\0\0\x05", 3) + std::string(4, '\0'),
       "count 5 exceeds what the remaining bytes can hold (body byte 2)", 33},
  };
  for (const Case& k : cases) {
    auto r = decode_commit_payload(k.payload, 128);
    ASSERT_FALSE(r.has_value()) << k.name;
    // A case without a reason has only its offset checked, so the wording of that error is left
    // open.
    if (!k.reason.empty()) {
      EXPECT_EQ(r.error().reason, k.reason) << k.name;
    }
    EXPECT_EQ(r.error().offset, k.offset) << k.name << ": " << r.error().reason;
  }
}

// Two little-endian 8-byte integers, a length and the name: 8 + 8 + 1 + 6 = 23 bytes for "before".
// One extra byte is refused at offset 23, the first byte past the mark.
TEST(MarkPayloadTest, BytesAndTrailingByte) {
  const graph::MarkRecord m{"before", 3, 9};
  const std::string p = encode_mark_payload(m);
  EXPECT_EQ(hex_of(p), "0300000000000000" "0900000000000000" "06" + hex_of("before"));
  auto back = decode_mark_payload(p);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "before");
  EXPECT_EQ(back->commit_seq, 3u);
  auto extra = decode_mark_payload(p + "x");
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().reason, "trailing bytes after the mark");
  EXPECT_EQ(extra.error().offset, p.size());
}

TEST(JournalHeaderTest, LayoutAndRefusals) {
  const std::string h = encode_journal_header(U128{0x0102} << 64 | 3, 5, 6);
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.substr(0, 8), "KNWDWALS");
  EXPECT_EQ(hex_of(h.substr(8, 4)), "01000000");
  // The 16-byte id is written high byte first, unlike the little-endian version before it: 0x0102
  // in the upper half and 3 in the lower read in their natural order.
  EXPECT_EQ(hex_of(h.substr(12, 16)), "00000000000001020000000000000003");
  auto ok = read_journal_header(h);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first_commit_seq, 5u);

  // Gives changed bytes a matching checksum, so that a case reaches the checks behind it. The old
  // one, the last four of the 64 bytes, is cut off first, because the checksum covers exactly
  // bytes 0 to 59.
  const auto with_crc = [](std::string b) {
    b.resize(60);
    write_u32(b, base::crc32c(b));
    return b;
  };
  std::string v2 = h;
  store_u32(v2.data() + 8, 2);
  std::string v0 = h;
  store_u32(v0.data() + 8, 0);
  std::string reserved = h;
  reserved[50] = 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
    std::uint64_t offset;
    std::optional<std::uint32_t> version;
  };
  // The cases also fix the order of the checks: a wrong first byte breaks the checksum too, yet is
  // reported as bad magic, and a changed version with the old checksum is a checksum mismatch at
  // 60, not a version error. Only a newer version is passed on in the version field; version 0 is
  // not.
  const std::vector<Case> cases = {
      {"63 bytes", h.substr(0, 63), "journal header truncated", 0, std::nullopt},
      {"magic", "X" + h.substr(1), "not a journal (bad magic)", 0, std::nullopt},
      {"version under the checksum", v2, "journal header checksum mismatch", 60, std::nullopt},
      {"version 2", with_crc(v2),
       "journal format version 2: written by a newer Knotwarden (this build reads up to version 1)", 8, 2},
      {"version 0", with_crc(v0), "journal format version 0", 8, std::nullopt},
  };
  for (const Case& k : cases) {
    auto r = read_journal_header(k.bytes);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().reason, k.reason) << k.name;
    EXPECT_EQ(r.error().offset, k.offset) << k.name;
    EXPECT_EQ(r.error().version, k.version) << k.name;
  }
  // A byte set in the reserved part is accepted as long as the checksum covers it.
  EXPECT_TRUE(read_journal_header(with_crc(reserved)).has_value());
}

TEST(RecordFrameTest, LayoutAndLengthLimit) {
  std::string out;
  ASSERT_TRUE(encode_record_frame(out, RecordType::kMark, 9, "").has_value());
  ASSERT_EQ(out.size(), 25u);
  EXPECT_EQ(out.substr(0, 4), "WWNK");
  // After the marker come the payload length (bytes 4 to 7), the commit number (8 to 15) and the
  // type (16). The checksum of those 17 bytes is at 17 and the payload's own at 21, which makes
  // the 25 bytes of an empty record.
  EXPECT_EQ(hex_of(out.substr(4, 13)), "00000000" "0900000000000000" "02");
  EXPECT_EQ(load_u32(out.data() + 17), base::crc32c(std::string_view(out).substr(0, 17)));
  // The CRC-32C of no bytes is 0.
  EXPECT_EQ(load_u32(out.data() + 21), 0u);
  EXPECT_TRUE(std::holds_alternative<FrameHeader>(decode_frame_header(out)));
  std::string bad_marker = out;
  // This breaks the header checksum as well, so the expected fault shows that the marker is looked
  // at first.
  bad_marker[0] = 'X';
  EXPECT_EQ(std::get<FrameHeaderFault>(decode_frame_header(bad_marker)), FrameHeaderFault::kMarker);
  std::string bad_len = out;
  bad_len[4] = 1;
  EXPECT_EQ(std::get<FrameHeaderFault>(decode_frame_header(bad_len)), FrameHeaderFault::kChecksum);

  // The length is refused before a byte of the payload is read.
  const char one = 0;
  // 2^32 is the first length that a four-byte field cannot hold; the largest that fits is
  // 4294967295.
  const std::string_view huge(&one, std::size_t{1} << 32);
  std::string untouched = "x";
  auto refused = encode_record_frame(untouched, RecordType::kCommit, 4, huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Cannot encode journal record of commit 4: larger than 4 GiB");
  // A refused record leaves the output as it was, so records already gathered in the same buffer
  // stay usable.
  EXPECT_EQ(untouched, "x");
}

std::string frame(RecordType type, std::uint64_t seq, std::string_view payload) {
  std::string out;
  EXPECT_TRUE(encode_record_frame(out, type, seq, payload).has_value());
  return out;
}

// Records read before an error are kept next to it, so a test can check both how far the reader
// got and how it ended.
struct ReadOutcome {
  std::vector<JournalRecord> records;
  std::optional<TornTail> tail;
  std::optional<std::string> error;
};

// Reads the body as journal number 2, the number the expected messages name, behind a 64-byte
// header; a body byte n is therefore at file byte 64 + n.
ReadOutcome read_segment(const std::string& body, bool last = false) {
  ReadOutcome out;
  auto r = open_journal_file(journal_source_of_bytes(encode_journal_header(1, 1, 0) + body), 2, 128);
  if (!r) {
    out.error = r.error().message();
    return out;
  }
  // Set before the first record is read, as it decides whether damage may count as a torn tail.
  r->set_last_segment(last);
  for (;;) {
    auto next = r->next();
    if (!next) {
      out.error = next.error().message();
      break;
    }
    // An empty optional is the end of the records, whether clean or at a torn tail; torn_tail()
    // tells the two apart.
    if (!*next) break;
    out.records.push_back(std::move(**next));
  }
  out.tail = r->torn_tail();
  return out;
}

TEST(RecordFrameTest, EndingsOfASegment) {
  // The frame says commit 7 and its payload 8. A checkpoint may differ like this, while the mark
  // in the cases below, 3 against 4, is refused.
  const std::string ckpt = frame(RecordType::kCheckpoint, 7, checkpoint_payload(8, 9));
  const std::string whole = frame(RecordType::kCheckpoint, 1, checkpoint_payload(1, 2));
  struct Case {
    const char* name;
    std::string body;
    std::size_t records;
    std::optional<std::uint64_t> tail_length;  // at the end of the records
    std::string error;
  };
  std::string cut_payload = whole;
  store_u32(cut_payload.data() + 4, 0x7FFFFFFF);  // a length far beyond the file
  // The header checksum is made to match the new length; otherwise the frame would fail as a
  // damaged header instead of as a payload that runs past the end of the file.
  store_u32(cut_payload.data() + 17, base::crc32c(std::string_view(cut_payload).substr(0, 17)));
  // Offsets follow from the sizes: a checkpoint frame is 25 + 16 = 41 bytes, so what follows
  // `whole` starts at 64 + 41 = 105. In a first frame the type is at 64 + 16 = 80 and the payload
  // at 64 + 25 = 89; the stray byte after an 18-byte mark payload is at 107.
  const std::vector<Case> cases = {
      {"clean end", whole + ckpt, 2, std::nullopt, ""},
      {"header only", "", 0, std::nullopt, ""},
      {"marker prefix", whole + "WWN", 1, 3, ""},
      {"cut non-marker", whole + std::string("\0\0W", 3), 1, std::nullopt,
       "Corrupt journal 2 at byte 105: bytes at the end that are not a record"},
      {"zero tail", whole + std::string(100, '\0'), 1, 100, ""},
      {"zeros then a byte", whole + std::string(40, '\0') + "x", 1, std::nullopt,
       "Corrupt journal 2 at byte 105: sync marker missing"},
      {"payload cut short", whole + cut_payload, 1, 41, ""},
      {"checkpoint of 15", frame(RecordType::kCheckpoint, 1, std::string(15, 'a')), 0, std::nullopt,
       "Corrupt journal 2 at byte 89: malformed checkpoint record"},
      {"checkpoint of 17", frame(RecordType::kCheckpoint, 1, std::string(17, 'a')), 0, std::nullopt,
       "Corrupt journal 2 at byte 89: malformed checkpoint record"},
      {"type 0", frame(static_cast<RecordType>(0), 1, ""), 0, std::nullopt,
       "Corrupt journal 2 at byte 80: unknown record type 0"},
      {"type 4", frame(static_cast<RecordType>(4), 1, ""), 0, std::nullopt,
       "Corrupt journal 2 at byte 80: unknown record type 4"},
      {"payload for another commit", frame(RecordType::kMark, 3, encode_mark_payload({"m", 4, 0})), 0,
       std::nullopt, "Corrupt journal 2 at byte 64: frame and payload commit_seq differ"},
      {"mark decode error", frame(RecordType::kMark, 4, encode_mark_payload({"m", 4, 0}) + "z"), 0, std::nullopt,
       "Corrupt journal 2 at byte 107: trailing bytes after the mark"},
  };
  for (const Case& k : cases) {
    const ReadOutcome r = read_segment(k.body);
    EXPECT_EQ(r.records.size(), k.records) << k.name;
    EXPECT_EQ(r.error.value_or(""), k.error) << k.name;
    ASSERT_EQ(r.tail.has_value(), k.tail_length.has_value()) << k.name;
    if (r.tail) {
      EXPECT_EQ(r.tail->length, *k.tail_length) << k.name;
      EXPECT_EQ(r.tail->journal, 2u);
      // The tail starts where the last whole record ends.
      EXPECT_EQ(r.tail->offset, 64 + whole.size()) << k.name;
    }
  }
  // The payload's commit_seq of a checkpoint is taken as it stands.
  const ReadOutcome c = read_segment(ckpt);
  ASSERT_EQ(c.records.size(), 1u);
  EXPECT_EQ(c.records[0].commit_seq, 7u);
  EXPECT_EQ(std::get<CheckpointEntry>(c.records[0].entry).commit_seq, 8u);
}

// The scan for a tail of zeros reads the file in blocks: a tail of every
// length around the block's size counts whole from every start, and one
// byte that is not zero, at each place the blocks could miss (a block's
// first and last byte, either side of a block's end, the file's last),
// or any byte at all in a short tail, makes it no tail.
TEST(RecordFrameTest, ZeroTailsOfEveryLengthAndAByteAnywhere) {
  // Has to match the block size of the scan: with another value the test would still pass, but its
  // lengths and places would no longer lie around the blocks' ends.
  constexpr std::size_t kBlock = 8192;
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, kBlock - 1, kBlock, kBlock + 1,
                                   2 * kBlock, 3 * kBlock + 5}) {
    for (const std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      // The bytes before the start are not zero, so a scan that began too early would find them
      // and report no tail.
      const std::string prefix(start, 'p');
      auto whole = journal_source_of_bytes(prefix + std::string(length, '\0'));
      const auto zeros = count_zero_tail(*whole, start);
      ASSERT_TRUE(zeros.has_value());
      // A tail of length 0 is an optional holding 0, which is not the same as nullopt, the answer
      // for a byte that is not zero.
      EXPECT_EQ(*zeros, std::optional<std::uint64_t>(length)) << length << " from " << start;
      std::vector<std::size_t> places;
      for (std::size_t at = 0; at < length && at < 64; ++at) places.push_back(at);
      // Running to length + 1 keeps the places just before an edge in play when the tail ends
      // short of it: for length 8191 the edge 8192 still gives place 8190.
      for (std::size_t edge = kBlock; edge <= length + 1; edge += kBlock) {
        for (const std::size_t at : {edge - 2, edge - 1, edge, edge + 1}) {
          if (at < length) places.push_back(at);
        }
      }
      // Guarded because length - 1 would wrap round for an empty tail. The place may be in the
      // list already, which only repeats a check.
      if (length != 0) places.push_back(length - 1);
      for (const std::size_t at : places) {
        // The lowest and the highest bit alone; the second is negative where char is signed, so a
        // test for "greater than zero" would miss it.
        for (const char c : {'\x01', '\x80'}) {
          std::string bytes = prefix + std::string(length, '\0');
          bytes[start + at] = c;
          auto source = journal_source_of_bytes(std::move(bytes));
          const auto found = count_zero_tail(*source, start);
          ASSERT_TRUE(found.has_value());
          EXPECT_EQ(*found, std::nullopt) << length << " from " << start << ", a byte at " << at;
        }
      }
    }
  }
}

TEST(RecordFrameTest, DamageInTheLastSegment) {
  const std::string a = frame(RecordType::kCheckpoint, 1, checkpoint_payload(1, 2));
  // A 33-character name makes the payload 50 bytes and the frame 75, long enough to be cut at 40
  // below. Its last byte is not zero, so the case one byte short really lacks something.
  const std::string b = frame(RecordType::kMark, 2, encode_mark_payload({"a mark with a name of some length", 2, 3}));
  // A frame written partly over the zeros the file grew by.
  std::string torn = b.substr(0, 40) + std::string(b.size() - 40, '\0') + std::string(30, '\0');
  std::string flipped = b;
  // Byte 33 is the payload's ninth byte, so the header stays valid and only the payload's checksum
  // fails.
  flipped[33] ^= 0x10;
  std::string flipped_len = b;
  // The second byte of the length: 50 becomes 306, and the header's checksum no longer fits.
  flipped_len[5] ^= 0x01;
  std::string flipped_crc = b;
  // Bytes 21 to 24 hold the payload's checksum, so here the payload is whole and its checksum is
  // what changed.
  flipped_crc[22] ^= 0x40;
  struct Case {
    const char* name;
    std::string body;
    bool torn;
  };
  // The torn bodies all end in zeros, the space a cut-off write did not reach. The others end in
  // the last byte of a fully written frame, so their damage must be reported and not dropped as a
  // tail.
  const std::vector<Case> cases = {
      {"torn over zeros", a + torn, true},
      {"garbage in the zero tail", a + std::string(30, '\0') + "\x07" + std::string(30, '\0'), true},
      {"torn one byte short", a + b.substr(0, b.size() - 1) + std::string(31, '\0'), true},
      {"one changed payload byte", a + flipped, false},
      {"one changed length byte", a + flipped_len, false},
      {"one changed checksum byte", a + flipped_crc, false},
      {"damage before a valid frame", a + torn + b, false},
  };
  for (const Case& k : cases) {
    const ReadOutcome as_last = read_segment(k.body, true);
    ASSERT_EQ(as_last.records.size(), 1u) << k.name;
    EXPECT_EQ(as_last.tail.has_value(), k.torn) << k.name << " " << as_last.error.value_or("");
    // Tail and error exclude each other: the damage is either cut off or reported.
    EXPECT_EQ(as_last.error.has_value(), !k.torn) << k.name;
    if (as_last.tail) {
      EXPECT_EQ(as_last.tail->offset, 64 + a.size());
    }
    // Not the last segment: damage, whatever follows.
    EXPECT_TRUE(read_segment(k.body, false).error.has_value()) << k.name;
  }
}

// read_full against sources short of the length asked, holding it all,
// and growing while read (a journal another thread appends to), about the
// first read's size: every byte there is comes back, and a declared length
// far beyond the data allocates no more than the data's size bounds.
TEST(JournalFrameTest, ReadFullReadsWhatThereIsAndAllocatesNoMore) {
  // Grows once, after its first read, as if another thread had appended between two reads.
  class GrowingSource final : public JournalSource {
   public:
    GrowingSource(std::uint64_t size, std::uint64_t grow) : size_(size), grow_(grow) {}
    FsResult<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) override {
      // The size on entry bounds this read, so the growth shows only in later calls to read_at or
      // size().
      const std::uint64_t held = size_;
      size_ += grow_;
      grow_ = 0;
      // The comparison comes first because held - offset is unsigned and would wrap for an offset
      // past the end.
      const std::size_t k = offset >= held ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, held - offset));
      std::memcpy(out, bytes().data() + offset, k);
      return k;
    }
    FsResult<std::uint64_t> size() override { return size_; }
    // What the source holds: bytes that differ from their neighbours.
    static const std::string& bytes() {
      static const std::string made = [] {
        // 6 MiB covers the largest source in the test, 3 MiB + 5 grown by 2 MiB, so the copy above
        // stays inside the string.
        std::string b(6 << 20, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131) >> 3);
        return b;
      }();
      return made;
    }

   private:
    std::uint64_t size_;
    std::uint64_t grow_;
  };
  constexpr std::uint64_t kMiB = 1048576;
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{40}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5}) {
    for (const std::uint64_t grow : {std::uint64_t{0}, kMiB / 2, 2 * kMiB}) {
      for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{7}}) {
        for (const std::uint64_t n : {std::uint64_t{25}, kMiB, kMiB + 3, 2 * kMiB, 5 * kMiB, std::uint64_t{1} << 40}) {
          SCOPED_TRACE(std::to_string(size) + " held, " + std::to_string(grow) + " more after the first read, " +
                       std::to_string(n) + " asked at " + std::to_string(offset));
          GrowingSource source(size, grow);
          // Old contents must be replaced, not added to; the size check below would catch them if
          // they stayed.
          std::string buffer = "left from before";
          auto got = read_full(source, offset, buffer, n);
          ASSERT_TRUE(got.has_value());
          // Everything that is ever there bounds the result from above, and what was there before
          // the growth from below. With 40 bytes held, 512 KiB more and 1 MiB asked at offset 7,
          // the result lies between 33 and 524321.
          const std::uint64_t there = size + grow > offset ? size + grow - offset : 0;
          // The first read may end short of what grew after it began.
          const std::uint64_t at_first = size > offset ? size - offset : 0;
          EXPECT_GE(*got, std::min(n, at_first));
          EXPECT_LE(*got, std::min(n, there));
          ASSERT_EQ(buffer.size(), *got);
          // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both strings, up to
          // megabytes, on a failure.
          EXPECT_TRUE(std::string_view(buffer) == std::string_view(GrowingSource::bytes()).substr(offset, *got));
          // Twice the data leaves room for a buffer that doubles, with 1 MiB as the least size
          // counted. Asking for 2^40 bytes of a 40-byte source that does not grow must therefore
          // stay within 2 MiB.
          EXPECT_LE(buffer.capacity(), 2 * std::max(there + 1, kMiB));
        }
      }
    }
  }
}

}  // namespace
}  // namespace knotwarden::persist
