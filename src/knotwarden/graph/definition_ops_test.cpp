/*
 * Drives the catalog operations through SharedGraph and checks listings, the rollback of a refused
 * batch, and the editing of stored queries. Small builders make valid definitions, and a test then
 * spoils or varies one field. Kind numbers appear directly in the calls: 1 holds queries, 3
 * compression rules, and 7 stands for a kind that is kept opaque.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/internal/test_support.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::graph {
namespace {

using testing::msg;

Definition saved(std::string name, std::optional<std::string> folder = std::nullopt) {
  SavedQuery q;
  q.source = "fn run() { 1 }";
  q.folder = std::move(folder);
  return make_query_definition(std::move(name), std::move(q));
}

Definition cv_rule(std::string name) {
  CompressionRule r;
  r.label = "Person";
  // The parse result is dereferenced unchecked, so the path text here must be valid.
  r.path = std::make_shared<const value::JsonPath>(*value::parse_json_path("$.cv"));
  return make_compression_definition(std::move(name), std::move(r));
}

std::vector<std::string> names(const std::vector<Definition>& ds) {
  std::vector<std::string> out;
  for (const Definition& d : ds) out.push_back(d.name);
  return out;
}

// The elements of an initializer_list are const, so the vector receives copies.
std::vector<Definition> batch(std::initializer_list<Definition> ds) { return std::vector<Definition>(ds); }

TEST(DefinitionOps, ListingsAndCopies) {
  SharedGraph g;
  ASSERT_FALSE(g.set_definition(batch({cv_rule("zz"), cv_rule("aa")})).has_value());
  // The second rule covers what the first does: nothing of the batch stays.
  EXPECT_TRUE(g.definitions(std::nullopt).empty());
  // rule() points into a temporary definition, and the copy is complete before that temporary ends
  // with the statement.
  CompressionRule other = *cv_rule("aa").rule();
  other.label = "Company";
  ASSERT_TRUE(g.set_definition(batch({cv_rule("zz"), make_compression_definition("aa", other),
                                      make_opaque_definition(7, "raw", {1, 2, 250})}))
                  .has_value());
  EXPECT_TRUE(g.definitions(1).empty());
  EXPECT_EQ(names(g.definitions(3)), (std::vector<std::string>{"aa", "zz"}));
  // Listings sort by kind number first and by name inside a kind, so 'raw' of kind 7 follows 'zz'
  // of kind 3.
  EXPECT_EQ(names(g.definitions(std::nullopt)), (std::vector<std::string>{"aa", "zz", "raw"}));
  const auto raw = g.get_definition(7, "raw");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->opaque()->payload, (std::vector<std::uint8_t>{1, 2, 250}));
  EXPECT_FALSE(g.get_definition(1, "raw").has_value());
}

TEST(DefinitionOps, FailingSecondDefinitionLeavesTheCatalogUnchanged) {
  SharedGraph g;
  ASSERT_TRUE(g.set_definition(batch({saved("kept")})).has_value());
  const std::uint64_t seq = g.current_commit_seq();
  Definition bad = saved("bad");
  // A source of blanks alone counts as empty.
  std::get<SavedQuery>(bad.body).source = "   ";
  const Status s = g.set_definition(batch({saved("first"), std::move(bad)}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(msg(s.error()), "Invalid source of 'bad': it is empty");
  EXPECT_EQ(names(g.definitions(std::nullopt)), (std::vector<std::string>{"kept"}));
  // The commit sequence stays put although 'first' was accepted before 'bad' was refused.
  EXPECT_EQ(g.current_commit_seq(), seq);
  // An empty batch commits an empty unit and succeeds.
  EXPECT_TRUE(g.set_definition({}).has_value());
}

TEST(DefinitionOps, RemoveMoveAndDescribe) {
  SharedGraph g;
  ASSERT_TRUE(g.set_definition(batch({saved("q", "reports"), make_opaque_definition(1, "opaque", {9})})).has_value());
  // Removing an unknown name succeeds with the value false.
  EXPECT_FALSE(*g.remove_definition(1, "missing"));

  ASSERT_TRUE(g.move_query("q", "a/b").has_value());
  EXPECT_EQ(g.get_definition(1, "q")->query()->folder, "a/b");
  for (const std::optional<std::string>& root : {std::optional<std::string>(""), std::optional<std::string>()}) {
    // The query is put in a folder before each pass, so the next check shows that the folder was
    // cleared and not merely absent from the start.
    ASSERT_TRUE(g.move_query("q", "x").has_value());
    ASSERT_TRUE(g.move_query("q", root).has_value());
    EXPECT_FALSE(g.get_definition(1, "q")->query()->folder.has_value());
  }
  // The edit itself accepts any text. The refusal comes from checking the edited copy, and the
  // query keeps its old state.
  const Status twice = g.move_query("q", "a//b");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(msg(twice.error()), "Invalid folder 'a//b' of 'q': a segment is empty ('//')");

  ASSERT_TRUE(g.describe_query("q", "counts things").has_value());
  EXPECT_EQ(g.get_definition(1, "q")->query()->description, "counts things");
  ASSERT_TRUE(g.describe_query("q", "").has_value());
  EXPECT_FALSE(g.get_definition(1, "q")->query()->description.has_value());

  // The calls run while the array is being built. The 'opaque' entry is found under the query kind
  // but has no decoded query to edit, so its refusal differs from that of a missing name.
  const struct {
    Status got;
    std::string want;
  } refusals[] = {
      {g.describe_query("nope", "x"), "There is no query named 'nope'"},
      {g.move_query("nope", "x"), "There is no query named 'nope'"},
      {g.describe_query("opaque", "x"),
       "Invalid payload of 'opaque': it is kept opaque (this version could not decode it), so it "
       "cannot be changed"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.got.has_value());
    EXPECT_EQ(msg(r.got.error()), r.want);
  }
  // An opaque definition cannot be edited but can still be removed.
  EXPECT_TRUE(*g.remove_definition(1, "opaque"));
  EXPECT_EQ(names(g.definitions(std::nullopt)), (std::vector<std::string>{"q"}));
}

}  // namespace
}  // namespace knotwarden::graph
