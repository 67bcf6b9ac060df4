// The memory total kept between units against a walk of every record.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::graph {
namespace {

namespace tv = value::test_values;

// Values of every kind, short and long, inline and on the heap.
Value value_of_kind(std::mt19937& rng) {
  const std::string long_text(40 + rng() % 300, static_cast<char>('a' + rng() % 26));
  switch (rng() % 9) {
    case 0: return tv::I(static_cast<std::int64_t>(rng()));
    case 1: return tv::F(0.5 * static_cast<double>(rng() % 1000));
    case 2: return tv::B(rng() % 2 == 0);
    case 3: return tv::Str("short");
    case 4: return tv::Str(long_text);
    case 5: return tv::L({tv::I(1), tv::I(2), tv::I(3)});
    case 6: return tv::L({tv::Str(long_text), tv::Str(long_text + "b")});
    case 7: return tv::Obj({{"inner", tv::Str(long_text)}, {"n", tv::I(7)}});
    default: return Value::null();
  }
}

ShortString key_of(std::mt19937& rng) { return ShortString("k" + std::to_string(rng() % 4)); }
ShortString label_of(std::mt19937& rng) {
  static const char* const labels[] = {"A", "B", "a-label-long-enough-to-sit-on-the-heap"};
  return ShortString(labels[rng() % 3]);
}

std::optional<ElementRef> some_vertex(const TraversalGraph& g, std::mt19937& rng) {
  for (int tries = 0; tries < 16 && g.vertex_slot_count() > 0; ++tries) {
    if (auto r = g.vertex_at(static_cast<std::uint32_t>(rng() % g.vertex_slot_count()))) return r;
  }
  return std::nullopt;
}
std::optional<ElementRef> some_edge(const TraversalGraph& g, std::mt19937& rng) {
  for (int tries = 0; tries < 16 && g.edge_slot_count() > 0; ++tries) {
    if (auto r = g.edge_at(static_cast<std::uint32_t>(rng() % g.edge_slot_count()))) return r;
  }
  return std::nullopt;
}

// One write of a kind drawn from every kind a unit can make. Refused writes
// (a repeated id, a missing key) are part of the draw.
void random_write(TraversalGraph& g, std::mt19937& rng, std::uint64_t& next_id) {
  const auto v = some_vertex(g, rng);
  const auto e = some_edge(g, rng);
  switch (rng() % 14) {
    case 0: {
      PropertyMap p;
      p.insert(key_of(rng), value_of_kind(rng));
      (void)g.add_vertex(ShortString("n" + std::to_string(next_id++)), {label_of(rng)}, std::move(p));
      break;
    }
    case 1:
      (void)g.add_vertex(ShortString("n0"), {}, {});  // refused once n0 exists
      break;
    case 2:
      if (v) (void)g.remove_vertex(*v);
      break;
    case 3:
      if (v) {
        const auto w = some_vertex(g, rng);
        PropertyMap p;
        if (rng() % 2 == 0) p.insert(key_of(rng), value_of_kind(rng));
        (void)g.add_edge(std::nullopt, label_of(rng), *v, w ? *w : *v, std::move(p));
      }
      break;
    case 4:
      if (e) (void)g.remove_edge(*e);
      break;
    case 5:
    case 6:
      if (v) (void)g.set_vertex_property(*v, key_of(rng), value_of_kind(rng));
      break;
    case 7:
      if (v) (void)g.remove_vertex_property(*v, key_of(rng).view());
      break;
    case 8:
      if (e) (void)g.set_edge_property(*e, key_of(rng), value_of_kind(rng));
      break;
    case 9:
      if (e) (void)g.remove_edge_property(*e, key_of(rng).view());
      break;
    case 10:
      if (v && rng() % 2 == 0) (void)g.add_vertex_label(*v, label_of(rng));
      if (v) (void)g.drop_vertex_label(*v, label_of(rng).view());
      break;
    case 11:
      if (e) (void)g.set_edge_label(*e, label_of(rng));
      break;
    case 12:
      // A nested write into a key written before in the unit: the map
      // grows under the key's one entry name.
      if (v) {
        const std::string path = "$." + std::string(key_of(rng).view()) + ".m" + std::to_string(rng() % 3);
        (void)g.set_vertex_property_path(*v, *value::parse_json_path(path), value_of_kind(rng));
      }
      break;
    default:
      if (e) {
        const std::string path = "$." + std::string(key_of(rng).view()) + ".m" + std::to_string(rng() % 3);
        (void)g.set_edge_property_path(*e, *value::parse_json_path(path), value_of_kind(rng));
      }
      break;
  }
}

// The kept total against a walk, asked for where the unit stands (a unit's
// budget asks for it between its writes).
void expect_kept_total_is_walked(const TraversalGraph& g, const std::string& at) {
  ASSERT_EQ(g.memory_total_bytes(), g.compute_memory_usage().total()) << at;
}

// Units of random writes over a graph of several blocks of slots, ended
// every way a unit ends (commit, rollback, a nested unit rolled back, a dry
// run, a bulk unit as an import opens), the total asked for after some of
// the writes inside the unit too: each time the kept total is the walked
// one, and no total walked every record.
TEST(KeptMemoryTotal, EqualsAWalkAfterEveryUnit) {
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 rng(seed);
    TraversalGraph g;
    std::uint64_t next_id = 0;
    for (int i = 0; i < 900; ++i) {
      PropertyMap p;
      p.insert(key_of(rng), value_of_kind(rng));
      ASSERT_TRUE(g.add_vertex(ShortString("n" + std::to_string(next_id++)), {label_of(rng)}, std::move(p)));
    }
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(g.add_edge(std::nullopt, label_of(rng), *some_vertex(g, rng), *some_vertex(g, rng), {}));
    }
    ASSERT_EQ(g.memory_total_bytes(), g.compute_memory_usage().total());
    for (int step = 0; step < 250; ++step) {
      const unsigned ending = rng() % 6;
      const std::uint64_t walks = g.memory_walks_for_testing();
      const std::uint64_t start = ending == 5 ? g.begin_bulk_unit() : g.begin_unit();
      const unsigned writes = ending == 5 ? 40 : 1 + rng() % 4;
      const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      // Asked for after no write, after every one, or after some.
      const unsigned asking = rng() % 3;
      const auto maybe_ask = [&](const char* where) {
        if (asking == 1 || (asking == 2 && rng() % 2 == 0)) expect_kept_total_is_walked(g, at + where);
      };
      for (unsigned w = 0; w < writes; ++w) {
        if (ending == 5) {
          PropertyMap p;
          p.insert(key_of(rng), value_of_kind(rng));
          const auto added = g.add_vertex(ShortString("n" + std::to_string(next_id++)), {}, std::move(p));
          ASSERT_TRUE(added);
          (void)g.add_edge(std::nullopt, label_of(rng), *added, *some_vertex(g, rng), {});
        } else {
          random_write(g, rng, next_id);
        }
        maybe_ask(" in the unit");
      }
      if (ending == 2) {
        const std::uint64_t inner = g.begin_unit();
        for (unsigned w = 0; w < 2; ++w) {
          random_write(g, rng, next_id);
          maybe_ask(" in the nested unit");
        }
        g.rollback_unit(inner, RollbackReason::failed("inner"));
        maybe_ask(" after the nested rollback");
        for (unsigned w = 0; w < 2; ++w) random_write(g, rng, next_id);
        maybe_ask(" after writes past the nested rollback");
      }
      switch (ending) {
        case 1: g.rollback_unit(start, RollbackReason::failed("test")); break;
        case 3: (void)g.finish_dry_run(start); break;
        default: ASSERT_TRUE(g.commit_unit(start)); break;
      }
      expect_kept_total_is_walked(g, at);
      EXPECT_EQ(g.memory_walks_for_testing(), walks) << at;
    }
  }
}

// A one-vertex unit on a graph of many blocks walks one block, not the graph
// (adds outside a unit are loads, which the next total walks).
TEST(KeptMemoryTotal, AOneVertexUnitDoesNotWalkTheGraph) {
  TraversalGraph g;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(g.add_vertex(std::nullopt, {"L"}, {}));
  const std::uint64_t first = g.memory_total_bytes();
  const std::uint64_t walks = g.memory_walks_for_testing();
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t start = g.begin_unit();
    const ElementRef v = *g.add_vertex(std::nullopt, {"L"}, {});
    ASSERT_TRUE(g.set_vertex_property(v, ShortString("name"), tv::Str(std::string(200, 'x'))));
    ASSERT_TRUE(g.commit_unit(start));
    EXPECT_EQ(g.memory_total_bytes(), g.compute_memory_usage().total());
  }
  EXPECT_GT(g.memory_total_bytes(), first);
  EXPECT_EQ(g.memory_walks_for_testing(), walks);
}

}  // namespace
}  // namespace knotwarden::graph
