#include "knotwarden/script/api_docs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/script/execution.hpp"
#include "knotwarden/script/source/api_names.hpp"
#include "knotwarden/script/terminal/render_terminal.hpp"

namespace knotwarden::script {
namespace {

using Lines = std::vector<std::string>;

TEST(ApiDocsTest, CatalogueHasItsGroupsInOrder) {
  const std::span<const ApiDocRow> rows = api_doc_rows();
  ASSERT_EQ(rows.size(), 280u);
  std::vector<std::pair<std::string_view, int>> groups;
  std::set<std::pair<std::string_view, std::string>> keys;
  for (const ApiDocRow& row : rows) {
    if (groups.empty() || groups.back().first != row.group) groups.emplace_back(row.group, 0);
    ++groups.back().second;
    EXPECT_TRUE(keys.emplace(row.group, normalize_api_name(row.name)).second) << row.group << " " << row.name;
    EXPECT_FALSE(row.description.empty()) << row.name;
    EXPECT_FALSE(row.example.empty()) << row.name;
  }
  const std::vector<std::pair<std::string_view, int>> expected = {
      {"traversal", 184}, {"P", 13},     {"TextP", 8},       {"Predicate", 3}, {"global", 3},
      {"UUID", 1},        {"Uuid", 1},   {"Fake", 31},       {"By", 3},        {"Cardinality", 3},
      {"CastPolicy", 1},  {"Set", 2},    {"GraphSource", 4}, {"V", 8},         {"Execution", 2},
      {"TraversalMetrics", 3}, {"Map", 7}, {"map", 3}};
  EXPECT_EQ(groups, expected);
}

TEST(ApiDocsTest, LinesOfAFoundRow) {
  const Lines has_label = api_doc_comments("traversal", "has_label");
  ASSERT_EQ(has_label.size(), 3u);
  EXPECT_EQ(has_label[0], "/// Keeps the elements with one of the given labels.");
  EXPECT_EQ(has_label[1], "///");
  EXPECT_EQ(has_label[2], "/// Example: `g.v().has_label(\"software\").count().next()` returns `2`");
  EXPECT_EQ(api_doc_comments("traversal", "hasLabel"), has_label);
  // An example that fails, one with an empty result, one not run.
  EXPECT_EQ(api_doc_comments("traversal", "fail")[2],
            "/// Example: `g.v(1).fail(\"stop here\").to_list()` fails with `stop here`");
  EXPECT_EQ(api_doc_comments("Map", "to_map")[2],
            "/// Example: `g.v().group_count().by(\"age\").next().to_map()` fails with `non-string key 29`");
  EXPECT_EQ(api_doc_comments("traversal", "to_table")[2], "/// Example: `g.v(1).values(\"name\").to_table()`");
  EXPECT_EQ(api_doc_comments("traversal", "export_graphml")[2],
            "/// Example: `g.export_graphml(\"modern.graphml\")`");
}

TEST(ApiDocsTest, GroupsSearchedInTheirOrder) {
  // P falls back to TextP and global reaches TextP third; traversal does not.
  EXPECT_EQ(api_doc_comments("P", "startingWith"), api_doc_comments("TextP", "starting_with"));
  EXPECT_EQ(api_doc_comments("global", "not_regex"), api_doc_comments("TextP", "notRegex"));
  EXPECT_TRUE(api_doc_comments("traversal", "starting_with").empty());
  // "not" is a row of the traversal group and of P; global finds P's.
  EXPECT_EQ(api_doc_comments("global", "not"), api_doc_comments("P", "not"));
  EXPECT_NE(api_doc_comments("global", "not"), api_doc_comments("traversal", "not"));
  EXPECT_TRUE(api_doc_comments("Column", "keys").empty());
}

TEST(ApiDocsTest, NamesWithoutDocumentation) {
  for (const char* name : {"", "to_string", "to_debug", "get$Json", "set$x", "index$get$", "==", "|", "1abc",
                           "_private"}) {
    EXPECT_TRUE(api_doc_comments("V", name).empty()) << name;
  }
  // "index" itself is a documented step; only the indexer prefix is excluded.
  EXPECT_FALSE(api_doc_comments("traversal", "index").empty());
}

TEST(ApiDocsTest, CacheGivesTheSameLinesForEverySpelling) {
  ApiDocCache cache;
  const Lines first = cache.lines("TextP", "not_starting_with");
  EXPECT_EQ(cache.lines("TextP", "notStartingWith"), first);
  EXPECT_EQ(first, api_doc_comments("TextP", "not_starting_with"));
  EXPECT_TRUE(cache.lines("nowhere", "eq").empty());
}

TEST(ApiDocsTest, ParameterTypeNames) {
  engine::Engine e;
  EXPECT_EQ(script_param_type_name(e, "ImmutableString"), "string");
  EXPECT_EQ(script_param_type_name(e, "&mut knotwarden::x::Unnamed"), "&mut knotwarden::x::Unnamed");
  auto names = std::make_shared<engine::Module>();
  names->set_custom_type("knotwarden::x::Named", "Named");
  e.global_modules.push_back(names);
  EXPECT_EQ(script_param_type_name(e, "&mut knotwarden::x::Named"), "&mut Named");
  EXPECT_EQ(script_param_type_name(e, "knotwarden::x::Named"), "Named");
}

// The step forms of the thread's API carry their descriptions and the
// catalogue's lines, under both spellings of their names.
TEST(ApiDocsTest, StepFormsCarryDescriptionsAndDocLines) {
  const ThreadScriptModules& modules = thread_script_modules();
  int seen = 0;
  for (const auto& m : modules.global_modules) {
    for (const auto& [hash, f] : m->functions) {
      if ((f.meta.name != "out_e" && f.meta.name != "outE") || f.meta.num_params != 2 ||
          f.meta.params_info.back() == "_: array") {
        continue;
      }
      ++seen;
      EXPECT_EQ(f.meta.params_info, (std::vector<std::string>{"_: &mut GraphTraversalSource", "_: types::dynamic::Dynamic"}));
      EXPECT_EQ(f.meta.return_type, "GraphTraversalSource");
      EXPECT_EQ(f.meta.comments, api_doc_comments("traversal", "out_e"));
    }
  }
  EXPECT_EQ(seen, 2);
}

// What a script prints of its value: a string as its text, any other value
// in its display form; a failure as "error: " and its message.
std::string printed_outcome(std::string_view script, const std::shared_ptr<const access::Authorizer>& authorizer,
                            engine::OptLevel level = engine::OptLevel::Basic) {
  ScriptRunInput in;
  in.script = script;
  in.authorizer = authorizer;
  in.optimization_level = level;
  RunResult r = script_job_body(graph::SharedGraph::make(graph::build_modern_graph()), in, /*atomic=*/false);
  if (!r) return "error: " + r.error()->message();
  if (r->tag() == engine::DynamicTag::Str) return std::string(r->as_string().view());
  if (r->tag() == engine::DynamicTag::Unit) return "()";
  if (const RenderedText* text = engine::custom_data<RenderedText>(*r)) return text->text;
  return engine::display_dynamic(*r);
}

// Every example that is run gives the row's result, with and without
// optimizing. An example that calls what no one registered is a wrong
// example, not a function still to come: users copy them.
TEST(ApiDocsTest, ExamplesGiveTheirResults) {
  const access::AccessPolicy everything = access::AccessPolicy::allow_all();
  const std::shared_ptr<const access::Authorizer> authorizer = std::make_shared<access::PolicyAuthorizer>(everything);
  int checked = 0;
  for (const ApiDocRow& row : api_doc_rows()) {
    if (row.result.empty() || row.result == kApiDocNotRun) continue;
    const std::string got = printed_outcome(row.example, authorizer);
    ++checked;
    // The optimizer changes nothing a script can see.
    EXPECT_EQ(printed_outcome(row.example, authorizer, engine::OptLevel::Off), got)
        << row.group << " " << row.name << " without optimizing: " << row.example;
    if (row.result.starts_with("error: ")) {
      EXPECT_NE(got.find(row.result.substr(7)), std::string::npos) << row.group << " " << row.name << ": " << got;
    } else {
      EXPECT_EQ(got, row.result) << row.group << " " << row.name << ": " << row.example;
    }
  }
  EXPECT_GT(checked, 0);
}

// docs/script-api.md is the catalogue rendered for users; `make docs`
// (KW_UPDATE_GOLDEN=1) writes it again after the catalogue changed.
TEST(ApiDocsTest, ReferenceDocumentIsCurrent) {
  const std::string expected = api_docs_markdown();
  const char* update = std::getenv("KW_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(KW_SCRIPT_API_DOC, std::ios::binary) << expected;
  }
  std::ifstream in(KW_SCRIPT_API_DOC, std::ios::binary);
  ASSERT_TRUE(in) << KW_SCRIPT_API_DOC << " is missing: run `make docs`";
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str() == expected) << KW_SCRIPT_API_DOC << " is out of date: run `make docs`";
}

// The Fake rows and the constructor's document calls of seed 1, whose
// results the generator fixes: every one of them runs and gives its result.
TEST(ApiDocsTest, FakeExamplesGiveTheirResults) {
  const std::shared_ptr<const access::Authorizer> authorizer =
      std::make_shared<access::PolicyAuthorizer>(access::AccessPolicy::allow_all());
  int checked = 0;
  for (const ApiDocRow& row : api_doc_rows()) {
    if (row.group != "Fake" && !(row.group == "global" && row.name == "Fake")) continue;
    ++checked;
    ASSERT_NE(row.result, kApiDocNotRun) << row.name;
    EXPECT_EQ(printed_outcome(row.example, authorizer), row.result) << row.name << ": " << row.example;
  }
  EXPECT_EQ(checked, 32);
}

// The registered Fake functions carry their rows' lines under both
// spellings, the constructors the global row's; the printing functions none.
TEST(ApiDocsTest, FakeFunctionsCarryTheirDocLines) {
  const ThreadScriptModules& modules = thread_script_modules();
  std::map<std::string, int> seen;
  for (const auto& [hash, f] : modules.global_namespace->functions) {
    {
      const std::string& name = f.meta.name;
      if (name == "Fake") {
        EXPECT_EQ(f.meta.comments, api_doc_comments("global", "Fake"));
        EXPECT_EQ(f.meta.return_type, "Fake");
      } else if (!f.meta.params_info.empty() && f.meta.params_info.front() == "_: &mut Fake") {
        if (name == "to_string" || name == "to_debug") {
          EXPECT_TRUE(f.meta.comments.empty()) << name;
        } else {
          EXPECT_EQ(f.meta.comments, api_doc_comments("Fake", name)) << name;
          EXPECT_FALSE(f.meta.comments.empty()) << name;
        }
      } else {
        continue;
      }
      ++seen[name];
    }
  }
  // 38 functions registered 49 times under 45 names: the overloads of Fake,
  // float and email, and the camelCase aliases of eleven methods.
  int registered = 0;
  for (const auto& [name, n] : seen) registered += n;
  EXPECT_EQ(registered, 49);
  EXPECT_EQ(seen.size(), 45u);
  EXPECT_EQ(seen["Fake"], 2);
  EXPECT_EQ(seen["float"], 3);
  EXPECT_EQ(seen["email"], 2);
  EXPECT_EQ(seen["fullName"], 1);
}

}  // namespace
}  // namespace knotwarden::script
