// Compression rules across a packed snapshot: the loaded graph compresses
// its values again under its rules, with dictionaries sampled afresh, and a
// file whose catalog holds two rules over one label and path is refused.
#include <gtest/gtest.h>

#include <string>

#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::persist {
namespace {

using graph::TraversalGraph;
using value::Value;

class RuleFileSink final : public SnapshotSink {
 public:
  PersistResult<void> write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

graph::Definition notes_rule(std::string name) {
  graph::CompressionRule r;
  r.label = "doc";
  r.path = std::make_shared<const value::JsonPath>(*value::parse_json_path("$.body"));
  r.min_bytes = 32;
  return graph::make_compression_definition(std::move(name), std::move(r));
}

std::string rule_file(const TraversalGraph& g) {
  RuleFileSink sink;
  auto r = write_packed_snapshot(g, sink, {});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return sink.out;
}

TEST(SnapshotCompression, ALoadCompressesAgainAgainstFreshDictionaries) {
  TraversalGraph g;
  ASSERT_TRUE(g.set_definition(notes_rule("notes")).has_value());
  std::string body;
  for (int i = 0; i < 200; ++i) body += "entry " + std::to_string(i % 7) + " of the log; ";
  for (int i = 0; i < 10; ++i) {
    value::PropertyMap p;
    p.insert("body", Value::string(value::ShortString(body + std::to_string(i))));
    ASSERT_TRUE(g.add_vertex(std::nullopt, {value::ShortString("doc")}, std::move(p)).has_value());
  }
  ASSERT_TRUE(g.recompress_rule("notes"));
  TraversalGraph back;
  ASSERT_TRUE(load_packed_snapshot(rule_file(g), {}, back).has_value());
  const graph::CompressionStats before = *g.compression_stats("notes");
  const graph::CompressionStats after = *back.compression_stats("notes");
  EXPECT_EQ(after.compressed_values, 10u);
  EXPECT_EQ(after.plain_bytes, before.plain_bytes);
  EXPECT_EQ(after.dictionary_bytes, before.dictionary_bytes);
  // A dictionary of the loaded graph's own, which its values use.
  const value::SharedDictionary dict = *back.rule_dictionary("notes");
  ASSERT_NE(dict, nullptr);
  EXPECT_NE(dict, *g.rule_dictionary("notes"));
  for (const graph::ElementRef r : back.vertices()) {
    const value::CompressedText* c = back.vertex(r)->properties.find("body")->as_compressed();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->dictionary(), dict);
  }
}

TEST(SnapshotCompression, TwoRulesOverOneLabelAndPathAreRefused) {
  TraversalGraph g;
  // Only a loader can put them side by side; set_definition refuses the second.
  g.insert_loaded_definition(notes_rule("first"));
  g.insert_loaded_definition(notes_rule("second"));
  TraversalGraph back;
  auto r = load_packed_snapshot(rule_file(g), {}, back);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("the definition 'second' (compression): Conflicting compression rule 'second': "
                                     "the rule 'first' already covers vertex 'doc' at $.body"),
            std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace knotwarden::persist
