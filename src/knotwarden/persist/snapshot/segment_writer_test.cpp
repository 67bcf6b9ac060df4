/*
 * Checks that sealed chunks, plans and written segments agree, using a small vertex graph
 * generated from integers. One generator feeds both passes: plan_vertices turns its chunks into a
 * plan, then a test encodes again and hands the chunks to a PlannedWriter whose output is a map of
 * strings. Both passes need the same vertices, chunk size and compression, or the chunks stop
 * matching the plan. The resulting strings are compared with the planned lengths and checksums or
 * read back through the segment reader, and other cases feed in input that strays from the plan.
 */
#include "knotwarden/persist/snapshot/segment_writer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/snapshot/segment_reader.hpp"

namespace knotwarden::persist {
namespace {

using value::PropertyMap;
using value::ShortString;
using value::Value;

// Segment files as strings, by path.
class MemorySegmentFiles final : public SegmentFileOutput {
 public:
  PersistResult<void> begin(const PlannedSegment& s) override {
    // With `opens_` off, begin still reports success but leaves no file open, a state
    // PlannedWriter has to notice by itself.
    open_ = opens_;
    current_ = s.path;
    files[current_] = s.header;
    return {};
  }
  bool has_open_file() const override { return open_; }
  PersistResult<void> write(std::string_view bytes) override {
    files[current_].append(bytes);
    return {};
  }
  PersistResult<void> finish(const PlannedSegment&) override {
    open_ = false;
    ++finished;
    return {};
  }
  std::map<std::string, std::string> files;
  int finished = 0;
  bool opens_ = true;

 private:
  bool open_ = false;
  std::string current_;
};

// The text length cycles from 0 to 54 bytes: i = 5 gives 45, i = 7 gives an empty string. Record
// sizes therefore vary, while `n` keeps any two vertices distinct.
PropertyMap props_of(int i) {
  PropertyMap m;
  m.insert(ShortString("n"), Value::integer(i));
  m.insert(ShortString("text"), Value::string(ShortString(std::string(static_cast<std::size_t>(i % 7) * 9, 'x'))));
  return m;
}

// Starting at 1000 keeps four digits up to i = 8999, so byte order equals number order; bare
// numbers would put v10 before v9.
std::string id_of(int i) { return "v" + std::to_string(1000 + i); }

// n vertices (ids in byte order) through an encoder into `each_chunk`.
template <typename F>
void encode_vertices(int n, F&& each_chunk, int changed = -1) {
  // A target of 128 gives small chunks: the label "person" takes 6 + 10 of the estimate and the
  // fixed allowance 10, so a chunk closes once its records and other keys reach 102.
  SegmentEncoder e(kVertexSegmentKind, false, 128);
  const std::vector<ShortString> labels = {ShortString("person")};
  for (int i = 0; i < n; ++i) {
    auto sealed = e.encode_vertex_record(id_of(i), labels, props_of(i == changed ? i + 1 : i));
    ASSERT_TRUE(sealed.has_value());
    if (*sealed) each_chunk(**sealed);
  }
  if (auto last = e.finish_segment_chunk()) each_chunk(*last);
}

std::vector<PlannedSegment> plan_vertices(int n) {
  std::vector<PlannedSegment> plan;
  // The limit of 600 includes the 64-byte file header, so a segment closes once its chunk frames
  // reach 536 bytes. Lineage 7 has to be presented again when the segments are read.
  SegmentPlanner planner(kVertexSegmentKind, 7, false, 600);
  encode_vertices(n, [&](const SealedChunk& c) {
    if (auto s = planner.plan_chunk(c)) plan.push_back(std::move(*s));
  });
  if (auto s = planner.finish_segment_plan()) plan.push_back(std::move(*s));
  return plan;
}

// A save cuts chunks on one thread and seals them on others: the chunks must
// come out byte for byte as an encoder that seals them itself makes them.
TEST(SegmentWriterTest, ChunksSealedLaterAreTheChunksSealedAtOnce) {
  const std::vector<ShortString> labels = {ShortString("person")};
  for (const bool compress : {false, true}) {
    // At 1 every record closes its own chunk, since the estimate is never below 10. At 1 << 20 the
    // 300 records, a few hundred bytes each, stay in one chunk that only finish_segment_chunk
    // returns.
    for (const std::uint64_t chunk_size : {1u, 100u, 1u << 20}) {
      SegmentEncoder at_once(kVertexSegmentKind, compress, chunk_size);
      SegmentEncoder later(kVertexSegmentKind, compress, chunk_size, true);
      std::vector<SealedChunk> a;
      std::vector<SealedChunk> b;
      for (int i = 0; i < 300; ++i) {
        PropertyMap m = props_of(i);
        m.insert(ShortString("long"), Value::string(ShortString(std::string(200, 'a' + i % 3))));
        auto x = at_once.encode_vertex_record(id_of(i), labels, m);
        auto y = later.encode_vertex_record(id_of(i), labels, m);
        ASSERT_TRUE(x.has_value() && y.has_value());
        // Where a chunk is cut may not depend on when it is sealed, so both encoders must close at
        // the same record.
        ASSERT_EQ(x->has_value(), y->has_value()) << i;
        if (*x) a.push_back(std::move(**x));
        if (*y) b.push_back(std::move(**y));
      }
      if (auto last = at_once.finish_segment_chunk()) a.push_back(std::move(*last));
      if (auto last = later.finish_segment_chunk()) b.push_back(std::move(*last));
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t k = 0; k < a.size(); ++k) {
        // An empty header shows that the chunk came back unsealed; otherwise the comparisons below
        // would say nothing about seal_segment_chunk.
        EXPECT_TRUE(b[k].header.empty());
        SegmentEncoder::seal_segment_chunk(b[k], compress);
        EXPECT_EQ(a[k].stored, b[k].stored) << compress << "/" << chunk_size << "/" << k;
        EXPECT_EQ(a[k].header, b[k].header);
        EXPECT_EQ(a[k].crc, b[k].crc);
        EXPECT_EQ(a[k].count, b[k].count);
        EXPECT_EQ(a[k].first, b[k].first);
        EXPECT_EQ(a[k].last, b[k].last);
      }
    }
  }
}

TEST(SegmentWriterTest, TheWritePassWritesExactlyThePlannedFiles) {
  const std::vector<PlannedSegment> plan = plan_vertices(60);
  // More than two segments make the writer pass from one file to the next, with at least one
  // segment in the middle.
  ASSERT_GT(plan.size(), 2u);
  MemorySegmentFiles out;
  PlannedWriter w(plan, out);
  encode_vertices(60, [&](const SealedChunk& c) { ASSERT_TRUE(w.write_planned_chunk(c).has_value()); });
  ASSERT_TRUE(w.check_complete().has_value());
  EXPECT_EQ(out.finished, static_cast<int>(plan.size()));
  std::uint64_t elements = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedSegment& s = plan[i];
    // The five fixed zeros leave room for a single digit, so this holds for at most ten segments.
    EXPECT_EQ(s.path, "v-00000" + std::to_string(i) + ".seg");
    const std::string& file = out.files.at(s.path);
    // The length and checksum the manifest is given before the file exists.
    EXPECT_EQ(file.size(), s.length);
    EXPECT_EQ(base::crc32c(file), s.crc);
    // The footer offset comes after 8 + 4 + 1 + 1 + 2 + 16 + 4 = 36 header bytes and must equal
    // the file length without the footer.
    EXPECT_EQ(load_u64(file.data() + 36), s.length - s.footer.size());
    for (const PlannedChunk& c : s.chunks) {
      // A frame's checksum follows its two sizes, codec and count: 4 + 4 + 1 + 4 = 13 bytes.
      EXPECT_EQ(load_u32(file.data() + c.offset + 13), c.crc);
      elements += c.count;
    }
    if (i > 0) {
      EXPECT_LT(plan[i - 1].last, s.first);
    }
  }
  EXPECT_EQ(elements, 60u);
}

TEST(SegmentWriterTest, ChunksThatDifferFromThePlanAreRefused) {
  const std::vector<PlannedSegment> plan = plan_vertices(30);
  const std::string mismatch = "the input changed while the snapshot was written (a chunk differs from its plan)";
  {
    // One property changed between the passes.
    MemorySegmentFiles out;
    PlannedWriter w(plan, out);
    std::optional<error::PersistError> first_error;
    // Vertex 17 is encoded with the properties of 18: `n` changes and the text grows from 27 to 36
    // bytes, so the chunk holding it no longer matches.
    encode_vertices(
        30,
        [&](const SealedChunk& c) {
          if (first_error) return;
          if (auto r = w.write_planned_chunk(c); !r) first_error = r.error();
        },
        17);
    ASSERT_TRUE(first_error.has_value());
    EXPECT_EQ(first_error->message(), "Cannot encode a snapshot: " + mismatch);
  }
  {
    // Fewer elements: the plan is not complete; more: a chunk beyond it.
    MemorySegmentFiles out;
    PlannedWriter w(plan, out);
    // The results are dropped because the last chunk, cut short after 20 vertices, may itself be
    // refused; the plan stays unfinished either way.
    encode_vertices(20, [&](const SealedChunk& c) { (void)w.write_planned_chunk(c); });
    EXPECT_FALSE(w.check_complete().has_value());
    MemorySegmentFiles out2;
    PlannedWriter all(plan, out2);
    encode_vertices(30, [&](const SealedChunk& c) { ASSERT_TRUE(all.write_planned_chunk(c).has_value()); });
    SegmentEncoder extra(kVertexSegmentKind, false, 128);
    ASSERT_TRUE(extra.encode_vertex_record("zz", {}, {}).has_value());
    // The plan is used up, so this chunk is refused by position, before its checksum is compared.
    auto beyond = all.write_planned_chunk(*extra.finish_segment_chunk());
    ASSERT_FALSE(beyond.has_value());
    EXPECT_NE(beyond.error().message().find(mismatch), std::string::npos);
  }
  {
    MemorySegmentFiles out;
    out.opens_ = false;
    PlannedWriter w(plan, out);
    std::optional<error::PersistError> first_error;
    encode_vertices(30, [&](const SealedChunk& c) {
      // Only the first error counts: the position stays at the first planned chunk, so the second
      // chunk is then refused as a mismatch instead.
      if (auto r = w.write_planned_chunk(c); !r && !first_error) first_error = r.error();
    });
    ASSERT_TRUE(first_error.has_value());
    EXPECT_NE(first_error->message().find("a segment written before it began"), std::string::npos);
  }
}

TEST(SegmentWriterTest, ARefusedRecordIsCutBackAndNamed) {
  // The large target keeps one chunk open across both records, so anything left of e1 would end up
  // beside e2.
  SegmentEncoder e(kEdgeSegmentKind, false, 1 << 20);
  PropertyMap bad;
  bad.insert(ShortString("v"), Value::vertex(PropertyMap()));
  auto r = e.encode_edge_record("e1", "knows", "a", "b", &bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Cannot encode edge 'e1': property 'v': a vertex is not a storable value");
  ASSERT_TRUE(e.encode_edge_record("e2", std::nullopt, "a", "b", nullptr).has_value());
  const std::optional<SealedChunk> c = e.finish_segment_chunk();
  ASSERT_TRUE(c.has_value());
  // The id, label and endpoints of e1 were already in the body when its property was refused, yet
  // neither count nor first id reflects them.
  EXPECT_EQ(c->count, 1u);
  EXPECT_EQ(c->first, "e2");
}


TEST(SegmentWriterTest, SegmentsWrittenToPlanStreamBackChunkByChunk) {
  const std::vector<PlannedSegment> plan = plan_vertices(45);
  MemorySegmentFiles out;
  PlannedWriter w(plan, out);
  encode_vertices(45, [&](const SealedChunk& c) { ASSERT_TRUE(w.write_planned_chunk(c).has_value()); });
  std::vector<SegmentEntry> entries;
  std::vector<ChunkIndexEntry> index;
  // What the reader needs to know of the files is built from the plan alone; each index entry
  // names its segment by position in `plan`.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedSegment& s = plan[i];
    entries.push_back({s.kind, s.path, s.first, s.last, s.count, s.length, s.crc});
    for (const PlannedChunk& c : s.chunks) index.push_back({static_cast<std::uint32_t>(i), c.offset, c.first, c.last, c.crc});
  }
  const SnapshotReadContext context{7, entries, index};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    StringByteSource source(out.files.at(plan[i].path));
    TrackedReader reader(source);
    auto read = read_segment_file(context, static_cast<std::uint32_t>(i), reader, plan[i].path,
                                  [&](SegmentChunk& c) -> PersistResult<void> {
                                    auto records = decode_segment_chunk(c, false, 128);
                                    if (!records) return std::unexpected(to_persist_error(records.error(), "chunk"));
                                    for (const DecodedElement& e : *records) ids.push_back(e.id.str());
                                    return {};
                                  });
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // The reader must end at the planned length, which means it has gone past the footer too.
    EXPECT_EQ(reader.position(), plan[i].length);
  }
  ASSERT_EQ(ids.size(), 45u);
  for (int i = 0; i < 45; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)], id_of(i));

  // The consumer's error ends the read unchanged; a segment of another
  // graph is refused before any chunk is handed over.
  StringByteSource again(out.files.at(plan[0].path));
  TrackedReader reader(again);
  int seen = 0;
  auto stopped = read_segment_file(context, 0, reader, plan[0].path, [&](SegmentChunk&) -> PersistResult<void> {
    ++seen;
    return std::unexpected(error::PersistError(error::PersistError::Encode{"a test", "stop"}));
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "Cannot encode a test: stop");
  EXPECT_EQ(seen, 1);
  // Only the lineage differs, 8 against 7. The error names byte 16 because 8 + 4 + 1 + 1 + 2
  // header bytes come before the lineage.
  const SnapshotReadContext other{8, entries, index};
  StringByteSource third(out.files.at(plan[0].path));
  TrackedReader third_reader(third);
  auto foreign = read_segment_file(other, 0, third_reader, plan[0].path, [&](SegmentChunk&) -> PersistResult<void> {
    ADD_FAILURE();
    return {};
  });
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "Corrupt " + plan[0].path + " at byte 16: segment belongs to another graph");

  // Under a budget the chunks' declared sizes are summed before any chunk
  // is handed over: a segment that would decode past it is refused, one
  // that fits exactly is read.
  std::uint64_t declared = 0;
  {
    StringByteSource sizes(out.files.at(plan[0].path));
    TrackedReader sized(sizes);
    ASSERT_TRUE(read_segment_file(context, 0, sized, plan[0].path, [&](SegmentChunk& c) -> PersistResult<void> {
      declared += c.raw_length;
      return {};
    }).has_value());
  }
  // One byte under the sum must fail and the sum itself must pass, which fixes the limit as
  // inclusive.
  for (const std::uint64_t limit : {declared - 1, declared}) {
    StringByteSource budgeted(out.files.at(plan[0].path));
    TrackedReader budget_reader(budgeted);
    int handed = 0;
    auto r = read_segment_file(context, 0, budget_reader, plan[0].path, [&](SegmentChunk&) -> PersistResult<void> {
      ++handed;
      return {};
    }, limit);
    EXPECT_EQ(r.has_value(), limit == declared) << limit;
    if (!r) {
      ASSERT_NE(r.error().get_if<error::PersistError::MemoryBudget>(), nullptr);
      EXPECT_LT(handed, static_cast<int>(plan[0].chunks.size()));
    }
  }
}

}  // namespace
}  // namespace knotwarden::persist
