#include "knotwarden/persist/snapshot/packed_snapshot.hpp"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/file/fault_file_system.hpp"
#include "knotwarden/persist/codec/value_codec.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/value_cast.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::persist {
namespace {

using graph::TraversalGraph;
using value::PropertyMap;
using value::ShortString;
using value::Value;
using PE = error::PersistError;

class StringSink final : public SnapshotSink {
 public:
  PersistResult<void> write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

std::string save(const TraversalGraph& g, SnapshotOptions o = {}) {
  StringSink sink;
  auto r = write_packed_snapshot(g, sink, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return sink.out;
}

PersistResult<TraversalGraph> load(std::string_view file, ReadOptions o = {}) {
  TraversalGraph g;
  KW_TRY(load_packed_snapshot(file, o, g));
  return g;
}

// Every element with its labels, properties and ends, as one comparable text.
void expect_same_graph(const TraversalGraph& a, const TraversalGraph& b) {
  ASSERT_EQ(a.live_vertex_count(), b.live_vertex_count());
  ASSERT_EQ(a.live_edge_count(), b.live_edge_count());
  for (graph::ElementRef r : a.vertices()) {
    const graph::VertexRecord& v = *a.vertex(r);
    const graph::VertexRecord* w = b.live_vertex_by_id(v.id.view());
    ASSERT_NE(w, nullptr) << v.id.view();
    EXPECT_EQ(v.labels, w->labels);
    ASSERT_EQ(v.properties.size(), w->properties.size());
    for (const auto& e : v.properties) {
      const Value* other = w->properties.find(e.key().view());
      ASSERT_NE(other, nullptr);
      EXPECT_TRUE(value::value_eq(e.value(), *other)) << v.id.view() << " " << e.key().view();
    }
  }
  for (graph::ElementRef r : a.edges()) {
    const graph::EdgeRecord& e = *a.edge(r);
    const graph::EdgeRecord* f = b.live_edge_by_id(e.id.view());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(a.edge_label_text(e.label), b.edge_label_text(f->label));
    EXPECT_EQ(a.vertex(*a.vertex_at(e.source))->id, b.vertex(*b.vertex_at(f->source))->id);
    EXPECT_EQ(a.vertex(*a.vertex_at(e.target))->id, b.vertex(*b.vertex_at(f->target))->id);
    const graph::EdgeProperties ep = a.edge_properties(e);
    const graph::EdgeProperties fp = b.edge_properties(*f);
    EXPECT_EQ(ep->size(), fp->size());
    for (const auto& p : *ep) {
      const Value* found = fp->find(p.key().view());
      ASSERT_NE(found, nullptr);
      EXPECT_TRUE(value::value_eq(p.value(), *found));
    }
  }
}

Value random_value(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 3 ? 6 : 8)) {
    case 0:
      return Value();
    case 1:
      return Value::boolean(rng() % 2 == 0);
    case 2:
      return Value::integer(static_cast<std::int64_t>(rng()));
    case 3:
      return Value::float64(static_cast<double>(rng() % 100000) / 7.0);
    case 4:
      return Value::string(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)));
    case 5:
      return Value::uuid((static_cast<U128>(rng()) << 64) | rng());
    case 6: {
      value::ValueList l;
      for (std::uint64_t i = rng() % 4; i > 0; --i) l.push_back(random_value(rng, depth + 1));
      return Value::list(std::move(l));
    }
    default: {
      PropertyMap m;
      for (std::uint64_t i = rng() % 4; i > 0; --i) m.insert("k" + std::to_string(rng() % 6), random_value(rng, depth + 1));
      return Value::object(std::move(m));
    }
  }
}

TraversalGraph random_graph(std::uint64_t seed, int vertices, int edges) {
  std::mt19937_64 rng(seed);
  TraversalGraph g;
  const char* labels[] = {"person", "software", "place", "thing"};
  for (int i = 0; i < vertices; ++i) {
    graph::LabelList ls;
    for (std::uint64_t k = rng() % 3; k > 0; --k) {
      const ShortString l = labels[rng() % 4];
      if (std::find(ls.begin(), ls.end(), l) == ls.end()) ls.push_back(l);
    }
    PropertyMap props;
    for (std::uint64_t k = rng() % 5; k > 0; --k) props.insert("p" + std::to_string(rng() % 8), random_value(rng, 0));
    if (rng() % 5 == 0) {
      value::CompressionSettings settings;
      settings.min_bytes = 16;
      std::string text;
      for (int j = 0; j < 50; ++j) text += "repeat ";
      if (auto c = value::compress_text(settings, text)) props.insert("bio", Value::compressed(std::move(*c)));
    }
    g.add_vertex_record("v" + std::to_string(rng() % 1000000) + "_" + std::to_string(i), std::move(ls),
                        std::move(props));
  }
  std::vector<graph::ElementRef> refs;
  for (graph::ElementRef r : g.vertices()) refs.push_back(r);
  for (int i = 0; i < edges && !refs.empty(); ++i) {
    PropertyMap props;
    if (rng() % 2) props.insert("w", random_value(rng, 0));
    std::optional<ShortString> label;
    if (rng() % 4 != 0) label = ShortString(labels[rng() % 4]);
    g.add_edge_record(ShortString("e" + std::to_string(i)), label, std::move(props), refs[rng() % refs.size()],
                      refs[rng() % refs.size()]);
  }
  return g;
}

TEST(PackedSnapshotTest, RoundTripsTheModernGraphAndRandomGraphs) {
  TraversalGraph modern = graph::build_modern_graph();
  modern.set_last_commit(42, 1700000000000000);
  modern.set_vertex_sequence(7);
  const std::string file = save(modern);
  auto back = load(file);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  expect_same_graph(modern, *back);
  EXPECT_EQ(back->lineage_id(), modern.lineage_id());
  EXPECT_EQ(back->last_commit_seq(), 42u);
  EXPECT_EQ(back->last_commit_time(), 1700000000000000);
  EXPECT_EQ(back->vertex_sequence(), 7u);

  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const TraversalGraph g = random_graph(seed, 300, 600);
    SnapshotOptions small;
    small.chunk_size = seed % 2 ? 1 : 4096;  // chunks of one element, and of many
    small.segment_size = seed % 3 ? 1 << 14 : 1 << 28;
    small.compress = seed % 2 == 0;
    const std::string f = save(g, small);
    for (unsigned workers : {1u, 4u}) {
      ReadOptions o;
      o.workers = workers;
      auto loaded = load(f, o);
      ASSERT_TRUE(loaded.has_value()) << seed << ": " << loaded.error().message();
      expect_same_graph(g, *loaded);
    }
    // A loaded graph saves and loads again to the same graph.
    auto again = load(f);
    const std::string resaved = save(*again, small);
    auto twice = load(resaved);
    ASSERT_TRUE(twice.has_value());
    expect_same_graph(g, *twice);
  }
}

// A graph large enough that a save gathers, sorts and encodes it in
// several parts on several threads: ids short and long (past the 15 bytes
// an edge end keeps in place), vacant slots left by removals, numbers,
// strings and maps as properties, edges whose only property is a number
// and some without a label.
TraversalGraph many_part_graph(std::uint64_t seed, int vertices, int edges) {
  std::mt19937_64 rng(seed);
  TraversalGraph g;
  const char* labels[] = {"person", "software", "place"};
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < vertices; ++i) {
    std::string id = std::to_string(rng() % 1000000) + "-" + std::to_string(i);
    if (i % 7 == 0) id += "-with-a-long-tail-past-the-inline-bytes";
    PropertyMap props;
    props.insert("age", Value::integer(static_cast<std::int64_t>(rng() % 90)));
    if (i % 5 == 0) props.insert("note", random_value(rng, 0));
    refs.push_back(g.add_vertex_record(id, {ShortString(labels[rng() % 3])}, std::move(props)));
  }
  std::vector<graph::ElementRef> added;
  for (int i = 0; i < edges; ++i) {
    PropertyMap props;
    if (i % 3 != 0) props.insert("weight", Value::float64(static_cast<double>(rng() % 1000) / 8));
    // A number under a key too long for the graph's compact columns.
    if (i % 3 == 0 && i % 13 == 0) props.insert("a-key-too-long-for-the-columns-of-numbers", Value::integer(i));
    if (i % 11 == 0) props.insert("tag", Value::string("t" + std::to_string(rng() % 50)));
    std::optional<ShortString> label;
    if (i % 4 != 0) label = ShortString(labels[rng() % 3]);
    added.push_back(g.add_edge_record(ShortString(std::to_string(rng() % 100000) + "e" + std::to_string(i)), label,
                                      std::move(props), refs[rng() % refs.size()], refs[rng() % refs.size()]));
  }
  for (std::size_t i = 0; i < added.size(); i += 9) EXPECT_TRUE(g.remove_edge(added[i]).has_value());
  for (std::size_t i = 3; i < refs.size(); i += 97) EXPECT_TRUE(g.remove_vertex(refs[i]).has_value());
  return g;
}

// The writer's threads split the work by the element counts alone, so the
// file is the same byte for byte whatever their number; and whatever the
// segment and chunk sizes and the decoder threads, the load is the graph
// saved, a budget refuses it alike, and damage anywhere is reported with
// the same message and offset.
TEST(PackedSnapshotTest, ThreadsOnEitherSideChangeNeitherTheFileNorTheLoad) {
  TraversalGraph g = many_part_graph(5, 3000, 140000);
  SnapshotOptions one;
  one.created_at = 1700000000000000;
  one.workers = 1;
  const std::string file = save(g, one);
  for (const unsigned workers : {3u, 8u}) {
    SnapshotOptions o = one;
    o.workers = workers;
    EXPECT_TRUE(save(g, o) == file) << workers << " writer threads";
  }
  struct Shape {
    std::uint64_t segment_size;
    std::uint32_t chunk_size;
    bool compress;
  };
  for (const Shape shape : {Shape{1 << 28, 1 << 20, true}, Shape{1 << 20, 4096, false}}) {
    SnapshotOptions o = one;
    o.workers = 0;
    o.segment_size = shape.segment_size;
    o.chunk_size = shape.chunk_size;
    o.compress = shape.compress;
    const std::string f = save(g, o);
    std::optional<std::string> refused_alike;
    for (const unsigned workers : {1u, 4u}) {
      ReadOptions r;
      r.workers = workers;
      r.memory_limit = g.memory_total_bytes();
      auto loaded = load(f, r);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      expect_same_graph(g, *loaded);
      r.memory_limit = g.memory_total_bytes() - 1;
      auto refused = load(f, r);
      ASSERT_FALSE(refused.has_value());
      if (!refused_alike) refused_alike = refused.error().message();
      EXPECT_EQ(refused.error().message(), *refused_alike);
    }
    // Damage at points spread over the segments of the file of many small
    // chunks, each reported alike by one decoder thread and by several.
    if (shape.chunk_size != 4096) continue;
    for (int k = 1; k <= 4; ++k) {
      std::string damaged = f;
      const std::size_t at = f.size() / 8 + (f.size() * 6 / 8) * static_cast<std::size_t>(k) / 5;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
      std::optional<std::string> first;
      for (const unsigned workers : {1u, 6u}) {
        ReadOptions r;
        r.workers = workers;
        auto loaded = load(damaged, r);
        ASSERT_FALSE(loaded.has_value()) << "byte " << at;
        if (!first) first = loaded.error().message();
        EXPECT_EQ(loaded.error().message(), *first) << "byte " << at << ", " << workers << " decoder threads";
      }
    }
  }
  // An element the codec refuses: the first in stored order is named,
  // however many threads encoded the runs after it.
  PropertyMap unstorable;
  unstorable.insert("owner", Value::vertex(PropertyMap()));
  std::vector<graph::ElementRef> ends;
  for (graph::ElementRef r : g.vertices()) ends.push_back(r);
  g.add_edge_record(ShortString("zz-last"), std::nullopt, unstorable, ends[0], ends[1]);
  g.add_edge_record(ShortString("00-first"), std::nullopt, std::move(unstorable), ends[1], ends[0]);
  for (const unsigned workers : {1u, 5u}) {
    SnapshotOptions o;
    o.workers = workers;
    StringSink sink;
    auto r = write_packed_snapshot(g, sink, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Cannot encode edge '00-first': property 'owner': a vertex is not a storable value");
  }
}

// What a loaded graph shows of its edges in slot order (id, label, ends,
// properties, and whether the property sits in the compact columns), its
// sequence and memory total, and where the next adds meet the sequence
// and the id ceiling.
std::string edge_dump(TraversalGraph& g) {
  std::string out;
  for (const graph::ElementRef r : g.edges()) {
    const graph::EdgeRecord& e = *g.edge(r);
    out += std::to_string(r.slot) + " " + e.id.str() + " " + std::string(g.edge_label_text(e.label).value_or("-")) +
           " " + g.vertex(*g.vertex_at(e.source))->id.str() + ">" + g.vertex(*g.vertex_at(e.target))->id.str();
    const graph::EdgeProperties props = g.edge_properties(e);
    for (const auto& p : *props) out += " " + p.key().str() + "=" + value::value_message_text(p.value());
    out += g.edge_property_is_compact(e) ? " c\n" : "\n";
  }
  out += "sequence " + std::to_string(g.edge_sequence()) + " memory " + std::to_string(g.memory_total_bytes()) + "\n";
  std::vector<graph::ElementRef> vs;
  for (const graph::ElementRef v : g.vertices()) vs.push_back(v);
  if (vs.empty()) return out;
  const auto drawn = g.add_edge(std::nullopt, std::nullopt, vs.front(), vs.back(), {});
  out += "drawn " + (drawn ? g.edge(*drawn)->id.str() : std::string("refused")) + "\n";
  for (const char* id : {"1", "9", "150", "299", "300", "2000", "2599", "+7", "gone"}) {
    out += g.add_edge(ShortString(id), std::nullopt, vs.front(), vs.back(), {}).has_value() ? "+" : "-";
  }
  return out;
}

// Snapshots whose edges go in as one bulk insert on the loading thread's
// helpers and as one record at a time (one worker) load alike: generated
// from how edge ids are spelt (numbers from 1, numbers from far up, texts,
// signed and long ones, a mix), labels (none, a few, many), property shapes
// (none, a number alone, texts, several entries), a sequence above or below
// the highest numbered id, a schema (which keeps the one-by-one road) and
// chunk sizes from one element up. Each is the saved graph, and the dumps
// of every worker count are equal.
TEST(PackedSnapshotTest, EdgesInsertedTogetherLoadAsOneByOne) {
  enum class Ids { kFromOne, kFarUp, kTexts, kSignedAndLong, kMixed };
  std::mt19937_64 rng(20261233);
  for (int round = 0; round < 24; ++round) {
    const auto ids = static_cast<Ids>(rng() % 5);
    const int labels = static_cast<int>(rng() % 3);  // none, 3, 60
    const int props = static_cast<int>(rng() % 4);
    const bool sequence_low = rng() % 2 == 0;
    const bool schema = rng() % 6 == 0;
    const std::uint32_t chunk_size = std::array<std::uint32_t, 4>{1, 512, 4096, 1 << 20}[rng() % 4];
    const int edges = 1 + static_cast<int>(rng() % (round % 4 == 0 ? 3000 : 300));
    SCOPED_TRACE("round " + std::to_string(round) + " ids " + std::to_string(static_cast<int>(ids)) + " labels " +
                 std::to_string(labels) + " props " + std::to_string(props) + " chunk " + std::to_string(chunk_size));
    TraversalGraph g;
    if (schema) {
      auto parsed = graph::schema::parse_schema_text(R"({"mode":"open"})");
      ASSERT_TRUE(parsed.has_value());
      ASSERT_TRUE(g.with_write_unit([&](TraversalGraph& w) -> Status { return w.replace_schema(std::move(*parsed)); })
                      .has_value());
    }
    std::vector<graph::ElementRef> vs;
    for (int i = 0; i < 40; ++i) vs.push_back(g.add_vertex_record("v" + std::to_string(i), {}, {}));
    for (int i = 0; i < edges; ++i) {
      std::string id;
      switch (ids) {
        case Ids::kFromOne: id = std::to_string(1 + i); break;
        case Ids::kFarUp: id = std::to_string(2000 + 3 * i); break;
        case Ids::kTexts: id = "e" + std::to_string(i); break;
        case Ids::kSignedAndLong:
          id = i % 2 ? "+" + std::to_string(i) : std::string(30, 'x') + std::to_string(i);
          break;
        case Ids::kMixed: id = rng() % 2 ? std::to_string(i) : "m" + std::to_string(i); break;
      }
      std::optional<ShortString> label;
      if (labels == 1 && rng() % 4 != 0) label = ShortString("l" + std::to_string(rng() % 3));
      if (labels == 2) label = ShortString("label" + std::to_string(rng() % 60));
      PropertyMap p;
      switch (props) {
        case 0: break;
        case 1:
          if (rng() % 2) p.insert("w", rng() % 2 ? Value::integer(i) : Value::float64(i + 0.25));
          break;
        case 2: p.insert("s", Value::string(ShortString("t" + std::to_string(i % 7)))); break;
        default:
          p.insert("w", Value::float64(0.5));
          if (rng() % 2) p.insert("a key longer than the inline room of a short string", Value::integer(i));
          break;
      }
      g.add_edge_record(ShortString(id), label, std::move(p), vs[rng() % vs.size()], vs[rng() % vs.size()]);
    }
    g.set_edge_sequence(sequence_low ? 5 : 100000);
    SnapshotOptions o;
    o.chunk_size = chunk_size;
    o.compress = round % 2 == 0;
    const std::string file = save(g, o);
    std::optional<std::string> first;
    for (const unsigned workers : {1u, 3u, 8u}) {
      ReadOptions r;
      r.workers = workers;
      auto loaded = load(file, r);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      expect_same_graph(g, *loaded);
      const std::string dump = edge_dump(*loaded);
      if (!first) first = dump;
      EXPECT_EQ(dump, *first) << workers << " workers";
    }
  }
}

// Edge chunks decoded for the bulk insert and chunks that go in as records
// (once the load's edge labels outgrow their room) alternate within one
// segment: each chunk's edges keep their place, ids and labels, the same
// at every worker count and chunk size.
TEST(PackedSnapshotTest, EdgeChunksPastTheLabelRoomLoadInPlaceBesideBulkOnes) {
  TraversalGraph g;
  std::vector<graph::ElementRef> vs;
  for (int i = 0; i < 30; ++i) vs.push_back(g.add_vertex_record("v" + std::to_string(i), {}, {}));
  std::mt19937_64 rng(7);
  for (int i = 0; i < 6000; ++i) {
    // Mostly new labels, and now and then one met long before.
    const int label = rng() % 5 == 0 ? static_cast<int>(rng() % (i + 1)) : i;
    PropertyMap p;
    if (i % 3 == 0) p.insert("w", Value::integer(i));
    if (i % 3 == 1) p.insert("s", Value::string(ShortString("t" + std::to_string(i % 5))));
    g.add_edge_record(ShortString(std::to_string(10 + i)), ShortString("L" + std::to_string(label)), std::move(p),
                      vs[rng() % vs.size()], vs[rng() % vs.size()]);
  }
  for (const std::uint32_t chunk_size : {64u, 4096u, 1u << 20}) {
    SnapshotOptions o;
    o.chunk_size = chunk_size;
    const std::string file = save(g, o);
    std::optional<std::string> first;
    for (const unsigned workers : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(chunk_size) + " chunk, " + std::to_string(workers) + " workers");
      ReadOptions r;
      r.workers = workers;
      auto loaded = load(file, r);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      expect_same_graph(g, *loaded);
      const std::string dump = edge_dump(*loaded);
      if (!first) first = dump;
      EXPECT_EQ(dump, *first);
    }
  }
}

// Loads whose edge labels or number keys outgrow the load's room for them
// (more than 4,096 distinct) across many chunks, so that chunks decoded for
// the bulk insert, chunks that turn to records part way through and chunks
// decoded as records from their first edge alternate in one segment. Each
// case is built from its dimensions: which texts outgrow the room (labels,
// number keys, both), where the new texts come (in blocks between chunks of
// known ones, or sprinkled), the property shapes beside them, chunk sizes,
// compression and edge ids. Every load is the saved graph, and a load that
// puts its edges in one by one (one worker) and those that put them in
// together (several) give the same records, slots, sequence and memory.
class PackedSnapshotRoomTest : public ::testing::TestWithParam<int> {};

TEST_P(PackedSnapshotRoomTest, EdgesPastTheRoomForTheirTextsLoadAsOneByOne) {
  const int c = GetParam();
  const bool labels_past = (c & 1) != 0;
  const bool keys_past = (c & 2) != 0 || !labels_past;
  const bool in_blocks = (c & 4) != 0;
  std::mt19937_64 rng(20261230 + c);
  TraversalGraph g;
  std::vector<graph::ElementRef> vs;
  for (int i = 0; i < 25; ++i) vs.push_back(g.add_vertex_record("v" + std::to_string(i), {}, {}));
  const int edges = 7000 + static_cast<int>(rng() % 400);
  int new_labels = 0;
  int new_keys = 0;
  for (int i = 0; i < edges; ++i) {
    // A text met before, or a new one: in blocks, 320 edges of new texts
    // then 40 of known ones; sprinkled, fifteen in sixteen new.
    const bool fresh = in_blocks ? i % 360 < 320 : rng() % 16 != 0;
    const auto text = [&](int& made, int most) {
      if ((fresh || made == 0) && made < most) return made++;
      return static_cast<int>(rng() % made);
    };
    std::optional<ShortString> label;
    if (rng() % 10 != 0) label = ShortString("L" + std::to_string(text(new_labels, labels_past ? edges : 40)));
    // The key of an only property that is a number is numbered for the
    // load as a label is; other maps are kept whole.
    PropertyMap p;
    const int shape = static_cast<int>(rng() % 8);
    if (shape < (keys_past ? 7 : 3)) {
      const ShortString key("k" + std::to_string(text(new_keys, keys_past ? edges : 12)));
      p.insert(key, rng() % 2 ? Value::integer(i) : Value::float64(i + 0.5));
    } else if (shape % 3 == 1) {
      p.insert("s", Value::string(ShortString("t" + std::to_string(i % 9))));
    } else if (shape % 3 == 2) {
      p.insert("w", Value::integer(i));
      p.insert("s", Value::string(ShortString("u")));
    }
    const std::string id = c % 3 == 0 ? "e" + std::to_string(100000 + i) : std::to_string(10 + 2 * i);
    g.add_edge_record(ShortString(id), label, std::move(p), vs[rng() % vs.size()], vs[rng() % vs.size()]);
  }
  ASSERT_GT(labels_past ? new_labels : 4097, 4096);
  ASSERT_GT(keys_past ? new_keys : 4097, 4096);
  SnapshotOptions o;
  o.chunk_size = std::array<std::uint32_t, 3>{48, 700, 6000}[static_cast<std::size_t>(c) % 3];
  o.compress = c % 2 == 0;
  const std::string file = save(g, o);
  std::optional<std::string> one_by_one;
  for (const unsigned workers : {1u, 6u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers, chunk " + std::to_string(o.chunk_size));
    ReadOptions r;
    r.workers = workers;
    auto loaded = load(file, r);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    expect_same_graph(g, *loaded);
    const std::string dump = edge_dump(*loaded);
    if (!one_by_one) one_by_one = dump;
    EXPECT_EQ(dump, *one_by_one);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, PackedSnapshotRoomTest, ::testing::Range(0, 8));

// A chunk's own checks run on the decoder threads, its insert on the
// loading thread: a bad element far into the file still refuses the whole
// load with its own message, whichever thread met it and however many
// chunks were in flight.
TEST(PackedSnapshotTest, AnElementRefusedOnADecoderThreadRefusesTheLoad) {
  TraversalGraph g;
  for (int i = 0; i < 400; ++i) {
    graph::LabelList labels = {ShortString("person")};
    if (i == 333) labels.push_back(ShortString("person"));  // a raw add keeps the repeat
    g.add_vertex_record("v" + std::to_string(1000 + i), std::move(labels), {});
  }
  for (const std::uint32_t chunk_size : {1u, 64u, 1u << 20}) {
    SnapshotOptions o;
    o.chunk_size = chunk_size;
    const std::string file = save(g, o);
    for (const unsigned workers : {1u, 3u, 16u}) {
      ReadOptions r;
      r.workers = workers;
      auto loaded = load(file, r);
      ASSERT_FALSE(loaded.has_value()) << chunk_size << "/" << workers;
      EXPECT_NE(loaded.error().message().find("vertex 'v1333' repeats the label 'person'"), std::string::npos)
          << loaded.error().message();
    }
  }
}

TEST(PackedSnapshotTest, AnEmptyGraphIsHeaderManifestSchemaAndTrailer) {
  const TraversalGraph empty;
  const std::string file = save(empty);
  EXPECT_EQ(file.substr(0, 8), "KNWDPACK");
  EXPECT_EQ(load_u32(file.data() + 8), 1u);
  EXPECT_EQ(load_u32(file.data() + 12), 2u);
  auto back = load(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->live_vertex_count(), 0u);
  // Bytes after the trailer are never read.
  EXPECT_TRUE(load(file + "junk").has_value());
}

TEST(PackedSnapshotTest, HeaderRefusals) {
  const std::string good = save(graph::build_modern_graph());
  struct Case {
    std::string file;
    std::string message;
  };
  std::string version2 = good;
  store_u32(version2.data() + 8, 2);
  std::string version0 = good;
  store_u32(version0.data() + 8, 0);
  std::string sections = good;
  store_u32(sections.data() + 12, 9);
  std::string magic = good;
  magic[0] = 'X';
  std::string kind = good;
  kind[16] = 4;
  const Case cases[] = {
      {magic, "Corrupt packed snapshot at byte 0: not a packed snapshot (bad magic)"},
      {version2,
       "Unsupported format version 2 of the packed snapshot: written by a newer Knotwarden (this build reads up to "
       "version 1)"},
      {version0,
       "Unsupported format version 0 of the packed snapshot: written by a newer Knotwarden (this build reads up to "
       "version 1)"},
      {sections, "Corrupt packed snapshot at byte 12: 9 sections, but the manifest lists 2 segments"},
      {kind, "Corrupt packed snapshot at byte 16: section kind 4 where the manifest (kind 1) belongs"},
      {good.substr(0, 16), "Corrupt packed snapshot at byte 16: section header truncated: 1 bytes declared, 0 present"},
      {good.substr(0, 20), "Corrupt packed snapshot at byte 17: section header truncated: 8 bytes declared, 3 present"},
  };
  for (const Case& c : cases) {
    auto r = load(c.file);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  TraversalGraph busy;
  busy.add_vertex_record("x", {}, {});
  EXPECT_EQ(load_packed_snapshot(good, {}, busy).error().message(),
            "This graph storage does not support loading a snapshot into a storage that holds elements");
}

// Every bit of the file flipped, the bytes dealt round-robin over a few
// tests so that the runner spreads the loads over its cores.
constexpr std::size_t kPackedFlipShards = 8;

class PackedSnapshotBitFlipTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PackedSnapshotBitFlipTest, EverySingleBitFlipIsRefused) {
  TraversalGraph g = random_graph(9, 4, 4);
  const std::string file = save(g);
  for (std::size_t i = GetParam(); i < file.size(); i += kPackedFlipShards) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = file;
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      ASSERT_FALSE(load(damaged).has_value()) << "byte " << i << " bit " << bit;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, PackedSnapshotBitFlipTest, ::testing::Range<std::size_t>(0, kPackedFlipShards));

TEST(PackedSnapshotTest, EveryTruncationIsRefused) {
  TraversalGraph g = random_graph(9, 4, 4);
  const std::string file = save(g);
  for (std::size_t n = 0; n < file.size(); ++n) {
    auto r = load(std::string_view(file).substr(0, n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_NE(r.error().message().find("truncated"), std::string::npos) << r.error().message();
  }
}

TEST(PackedSnapshotTest, MemoryLimitIsCheckedAgainstTheEstimateFirst) {
  const TraversalGraph g = graph::build_modern_graph();
  const std::uint64_t estimate = g.memory_total_bytes();
  const std::string file = save(g);
  ReadOptions fits;
  fits.memory_limit = estimate;
  EXPECT_TRUE(load(file, fits).has_value());
  ReadOptions tight;
  tight.memory_limit = estimate - 1;
  auto r = load(file, tight);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get_if<PE::MemoryBudget>(), nullptr);
  EXPECT_EQ(r.error().get_if<PE::MemoryBudget>()->needed, estimate);
}

TEST(PackedSnapshotTest, UnstorableValuesAndCriticalOpaqueDefinitionsRefuseTheSave) {
  TraversalGraph g;
  PropertyMap props;
  props.insert("owner", Value::vertex(PropertyMap()));
  g.add_vertex_record("a", {}, std::move(props));
  StringSink sink;
  auto r = write_packed_snapshot(g, sink, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Cannot encode vertex 'a': property 'owner': a vertex is not a storable value");

  const TraversalGraph modern = graph::build_modern_graph();
  const std::vector<DefinitionRecord> kept = {{9, 0, "later", "\x01\x02"}, {2, 0, "idx", ""}};
  StringSink ok;
  ASSERT_TRUE(write_packed_snapshot(modern, ok, {}, kept).has_value());
  TraversalGraph back;
  std::vector<DefinitionRecord> read;
  ASSERT_TRUE(load_packed_snapshot(ok.out, {}, back, &read).has_value());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].kind, 2);  // stored in kind order
  EXPECT_EQ(read[1].payload, "\x01\x02");
  StringSink refused;
  auto critical = write_packed_snapshot(modern, refused, {}, {{9, 1, "later", "x"}});
  ASSERT_FALSE(critical.has_value());
  EXPECT_NE(critical.error().message().find("it holds the critical definition 'later' of kind 9, which this version does not know (a writer that "
                                               "does not maintain it would corrupt it)"), std::string::npos);
}

// A graph with one definition of each body kind, all set through the
// graph's own checked definition path.
TraversalGraph graph_with_definitions() {
  TraversalGraph g = graph::build_modern_graph();
  graph::SavedQuery q;
  q.source = "fn run(limit) { g.V().limit(limit) }";
  q.folder = "reports/weekly";
  q.description = "the first people";
  q.meta = R"({"owner":"ops"})";
  PropertyMap schema;
  schema.insert("type", Value::string("integer"));
  graph::QueryParameter limit{"limit", *graph::schema::parse_property_schema_value(Value::object(std::move(schema))),
                              Value::integer(5), {}};
  limit.extra.insert("doc", Value::string("how many"));
  q.params.push_back(std::move(limit));
  q.payload.insert("ui", Value::string("table"));
  graph::CompressionRule rule;
  rule.label = "knows";
  rule.element = ElementKind::kEdge;
  rule.path = std::make_shared<const value::JsonPath>(*value::parse_json_path("$.notes"));
  rule.min_bytes = 64;
  rule.dictionary = false;
  rule.extra.insert("level", Value::integer(3));
  for (graph::Definition d : {graph::make_query_definition("top", std::move(q)),
                              graph::make_compression_definition("notes", std::move(rule)),
                              graph::make_opaque_definition(9, "later", {0, 1, 255}, 6)}) {
    const Status set = g.set_definition(std::move(d));
    EXPECT_TRUE(set.has_value()) << (set ? "" : set.error()->message());
  }
  return g;
}

TEST(PackedSnapshotTest, TheCatalogOfDefinitionsSurvivesARoundTrip) {
  const TraversalGraph g = graph_with_definitions();
  ASSERT_EQ(g.definition_catalog().count(), 3u);
  std::vector<DefinitionRecord> read;
  TraversalGraph back;
  ASSERT_TRUE(load_packed_snapshot(save(g), {}, back, &read).has_value());
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].payload, std::string("\x00\x01\xff", 3));  // opaque bytes and flags kept as they were
  EXPECT_EQ(read[2].flags, 6);
  const auto before = g.definition_catalog().definitions_of(std::nullopt);
  const auto after = back.definition_catalog().definitions_of(std::nullopt);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_TRUE(graph::definitions_equal(*before[i], *after[i])) << before[i]->name;
  }
  // A second save of the loaded graph writes the same catalog bytes.
  std::vector<DefinitionRecord> again;
  TraversalGraph third;
  ASSERT_TRUE(load_packed_snapshot(save(back), {}, third, &again).has_value());
  for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].payload, again[i].payload) << read[i].name;

  TraversalGraph critical = graph_with_definitions();
  critical.insert_loaded_definition(graph::make_opaque_definition(7, "newer", {1}, 1));
  StringSink refused;
  auto r = write_packed_snapshot(critical, refused, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("it holds the critical definition 'newer' of kind 7, which this version does not know (a "
                                       "writer that does not maintain it would corrupt it)"), std::string::npos);
}

std::string payload_of(std::initializer_list<std::pair<std::string_view, Value>> entries, std::string tail = {}) {
  PropertyMap m;
  for (const auto& [k, v] : entries) m.insert(ShortString(k), value::clone_value(v));
  std::string out;
  EXPECT_TRUE(encode_property_map(out, m).has_value());
  return out + tail;
}

TEST(PackedSnapshotTest, ADamagedOrInvalidDefinitionRefusesTheLoad) {
  const Value text = Value::string("fn run() { 1 }");
  const Value rule_path = Value::string("$.cv");
  const struct {
    DefinitionRecord record;
    std::string message;
  } cases[] = {
      {{1, 0, "q", "\x05"}, "the definition 'q' (query): "},
      {{1, 0, "q", payload_of({{"dialect", Value::string("knotwarden-vesk/1")}})},
       "invalid query payload: 'source' is missing"},
      {{1, 0, "q", payload_of({{"source", text}}, std::string(1, '\0'))}, "trailing bytes after the payload map"},
      {{1, 0, "q", payload_of({{"source", text}, {"name", text}})}, "the payload key 'name' is reserved"},
      {{1, 0, "q", payload_of({{"source", text}, {"params", Value::integer(1)}})},
       "/params: must be the JSON text of an object"},
      {{1, 0, "q", payload_of({{"source", text}, {"params", Value::string("[1]")}})}, "/params: must be an object"},
      {{1, 0, "q", payload_of({{"source", text}, {"meta", Value::integer(3)}})}, "/meta: must be a string"},
      {{1, 0, "", payload_of({{"source", text}})}, "the definition '' (query): invalid query: "},
      {{3, 0, "r", payload_of({{"label", Value::string("Person")}, {"path", rule_path},
                               {"min_bytes", Value::integer(4294967296LL)}})},
       "the definition 'r' (compression): invalid compression payload: /min_bytes: must be a number from 0 to 2^32-1"},
      {{3, 0, "r", payload_of({{"path", rule_path}})}, "invalid compression payload: 'label' is missing"},
  };
  for (const auto& c : cases) {
    StringSink sink;
    ASSERT_TRUE(write_packed_snapshot(graph::build_modern_graph(), sink, {}, {c.record}).has_value());
    TraversalGraph back;
    const auto loaded = load_packed_snapshot(sink.out, {}, back);
    ASSERT_FALSE(loaded.has_value()) << c.message;
    EXPECT_NE(loaded.error().message().find(c.message), std::string::npos) << loaded.error().message();
  }
}


// The file with both copies of the manifest's fixed block given the name
// bytes `area` (from offset 170) and the length `length`, every checksum
// made right again.
std::string with_manifest_name(std::string file, std::uint16_t length, std::string_view area) {
  constexpr std::size_t kContent = 25;
  const std::uint64_t manifest_length = load_u64(file.data() + 17);
  for (const std::size_t at : {kContent, static_cast<std::size_t>(kContent + manifest_length - 4096)}) {
    file[at + 168] = static_cast<char>(length & 0xFF);
    file[at + 169] = static_cast<char>(length >> 8);
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(at + 170), file.begin() + static_cast<std::ptrdiff_t>(at + 425), '\0');
    file.replace(at + 170, area.size(), area);
    std::string crc;
    write_u32(crc, base::crc32c(std::string_view(file).substr(at, 4092)));
    file.replace(at + 4092, 4, crc);
  }
  std::string trailer;
  write_u32(trailer, base::crc32c(std::string_view(file).substr(0, file.size() - 4)));
  file.replace(file.size() - 4, 4, trailer);
  return file;
}

TEST(PackedSnapshotTest, ManifestNamesAreCheckedAsUtf8WithinTheirDeclaredLength) {
  const std::string good = save(graph::build_modern_graph());
  const struct {
    std::uint16_t length;
    std::string area;
    std::string message;  // empty: loads
  } cases[] = {
      {0, "\x80\xff garbage past the length", ""},
      {3, "abc\x80", ""},
      {3, "\x80" "bc", "Corrupt manifest at byte 170: manifest name is not UTF-8"},
      {3, "ab\x80", "Corrupt manifest at byte 170: manifest name is not UTF-8"},
      {256, "x", "Corrupt manifest at byte 168: manifest name longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    auto r = load(with_manifest_name(good, c.length, c.area));
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.area << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(PackedSnapshotTest, TwoCompressionRulesOverOneElementLabelAndPathRefuseTheLoad) {
  const auto rule = [](std::string name, std::string label, std::string path) {
    return DefinitionRecord{3, 0, std::move(name),
                            payload_of({{"element", Value::string("vertex")}, {"label", Value::string(label)},
                                        {"path", Value::string(path)}})};
  };
  StringSink clash;
  ASSERT_TRUE(write_packed_snapshot(graph::build_modern_graph(), clash, {},
                                    {rule("a", "person", "$.bio"), rule("b", "person", "$.bio")})
                  .has_value());
  TraversalGraph back;
  const auto refused = load_packed_snapshot(clash.out, {}, back);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("the definition 'b' (compression): Conflicting compression rule 'b': the "
                                           "rule 'a' already covers vertex 'person' at $.bio"),
            std::string::npos)
      << refused.error().message();

  StringSink apart;
  ASSERT_TRUE(write_packed_snapshot(graph::build_modern_graph(), apart, {},
                                    {rule("a", "person", "$.bio"), rule("b", "software", "$.bio"),
                                     rule("c", "person", "$.notes")})
                  .has_value());
  auto loaded = load(apart.out);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->definition_catalog().count(), 3u);
}


// Power lost after every file operation of a save, end to end: a reboot
// finds the old snapshot or the new complete one (each loads as its graph),
// never a temporary.
// Both roads: a graph read under the caller's hold, and a shared graph
// read frozen in slices.
class SaveRoadTest : public ::testing::TestWithParam<bool> {};

TEST_P(SaveRoadTest, APowerLossAtEveryStepOfASaveLeavesTheOldOrTheNewSnapshot) {
  const std::string kPath = "/snap/graph.kpack";
  const TraversalGraph before = graph::build_modern_graph();
  const TraversalGraph after = random_graph(21, 40, 60);
  const graph::SharedGraph shared(random_graph(21, 40, 60));
  SnapshotOptions o;
  o.created_at = 1;
  o.chunk_size = 512;
  o.segment_size = 4096;
  const std::string old_file = save(before, o);
  const auto run = [&](CrashFileSystem& disk) {
    disk.seed(kPath, old_file);
    return GetParam() ? save_packed_snapshot_file(disk, shared, kPath, o) : save_packed_snapshot_file(disk, after, kPath, o);
  };
  CrashFileSystem probe;
  probe.seed_directory("/snap");
  ASSERT_TRUE(run(probe).has_value());
  const std::uint64_t steps = probe.changes();
  bool saw_old = false;
  bool saw_new = false;
  for (std::uint64_t n = 0; n <= steps; ++n) {
    CrashFileSystem disk;
    disk.seed_directory("/snap");
    disk.power_off_after(n);
    const bool finished = run(disk).has_value();
    disk.crash();
    ASSERT_EQ(*disk.list("/snap"), std::vector<std::string>{"graph.kpack"}) << n;
    auto loaded = load_packed_snapshot_file(disk, kPath, {});
    ASSERT_TRUE(loaded.has_value()) << n << ": " << loaded.error().message();
    const bool is_new = loaded->live_vertex_count() == after.live_vertex_count();
    expect_same_graph(*loaded, is_new ? after : before);
    EXPECT_TRUE(is_new || !finished) << n;
    saw_old = saw_old || !is_new;
    saw_new = saw_new || is_new;
  }
  EXPECT_TRUE(saw_old && saw_new);
}

INSTANTIATE_TEST_SUITE_P(Roads, SaveRoadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "shared" : "held"; });

// One committed unit of a few random writes over the whole graph: drops
// with their edges, new vertices and edges in the slots drops free,
// property writes on either kind.
void commit_random_writes(graph::SharedGraph& shared, std::mt19937_64& rng, std::uint64_t& added) {
  const graph::WriteGuard w(shared);
  TraversalGraph& g = w.graph();
  std::vector<graph::ElementRef> vertices;
  for (graph::ElementRef r : g.vertices()) vertices.push_back(r);
  std::vector<graph::ElementRef> edges;
  for (graph::ElementRef r : g.edges()) edges.push_back(r);
  const std::uint64_t start = g.begin_unit();
  for (int i = 0; i < 3; ++i) {
    switch (rng() % 5) {
      case 0:
        if (!vertices.empty()) {
          const graph::ElementRef v = vertices[rng() % vertices.size()];
          ASSERT_TRUE(g.remove_vertex(v).has_value());
          std::erase(vertices, v);
          edges.clear();
          for (graph::ElementRef r : g.edges()) edges.push_back(r);
        }
        break;
      case 1:
        if (!vertices.empty()) {
          ASSERT_TRUE(g.set_vertex_property(vertices[rng() % vertices.size()], "p1", random_value(rng, 0)).has_value());
        }
        break;
      case 2:
        if (!edges.empty()) {
          ASSERT_TRUE(g.set_edge_property(edges[rng() % edges.size()], "w", random_value(rng, 0)).has_value());
        }
        break;
      case 3: {
        auto v = g.add_vertex(ShortString("new" + std::to_string(added++)), {ShortString("person")}, PropertyMap());
        ASSERT_TRUE(v.has_value());
        vertices.push_back(*v);
        break;
      }
      default:
        if (!vertices.empty()) {
          auto e = g.add_edge(ShortString("new" + std::to_string(added++)), ShortString("knows"),
                              vertices[rng() % vertices.size()], vertices[rng() % vertices.size()], PropertyMap());
          ASSERT_TRUE(e.has_value());
        }
        break;
    }
  }
  ASSERT_TRUE(g.commit_unit(start).has_value());
}

// Commits from another thread go on while a shared graph is saved: after
// every slice of the reading, random writes over the whole graph are
// committed and waited for, which would wait for ever if the save held
// the graph's lock. The file holds the graph as it stood at the save's
// commit.
TEST(PackedSnapshotTest, CommitsGoOnWhileASharedGraphIsSaved) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    graph::SharedGraph shared(random_graph(seed, 6000, 20000));
    std::mt19937_64 rng(seed);
    std::uint64_t added = 0;
    std::size_t slices = 0;
    SnapshotOptions o;
    o.created_at = 1;
    o.chunk_size = 4096;
    std::mutex one_at_a_time;
    o.after_slice_for_testing = [&] {
      const std::lock_guard hold(one_at_a_time);
      ++slices;
      std::thread([&] { commit_random_writes(shared, rng, added); }).join();
    };
    std::string at_commit;
    std::uint64_t commit = 0;
    {
      const graph::ReadGuard g(shared);
      at_commit = save(g.graph());
      commit = g->last_commit_seq();
    }
    CrashFileSystem disk;
    disk.seed_directory("/snap");
    auto saved = save_packed_snapshot_file(disk, shared, "/snap/g.kpack", o);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(saved->commit_seq, commit);
    ASSERT_GT(slices, 4u);
    {
      const graph::ReadGuard g(shared);
      ASSERT_GT(g->last_commit_seq(), commit);
    }
    auto loaded = load_packed_snapshot_file(disk, "/snap/g.kpack", {});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    auto expected = load(at_commit);
    ASSERT_TRUE(expected.has_value());
    expect_same_graph(*loaded, *expected);
    expect_same_graph(*expected, *loaded);
  }
}

}  // namespace
}  // namespace knotwarden::persist
