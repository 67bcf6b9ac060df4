// The rows of the script API's documentation catalogue. Every example is a
// script that runs on this system as written, and its result is what it
// prints (kApiDocNotRun where the result depends on the run).
#include <array>

#include "knotwarden/script/api_docs.hpp"

namespace knotwarden::script {

namespace {

// Constant table that feeds three readers: the name lookup behind the doc comments, the Markdown
// reference and the tests that run the examples. Rows of one group must stay together, because
// api_docs_markdown() opens a new section whenever the group differs from the row before. Within a
// group, names must differ even after folding, since the index keeps just the first row for a
// folded name. An empty result, as for V.Auto, makes the doc line end after the example and the
// example test skip the row, while "30" for Cardinality.single adds "returns `30`" and is compared
// with the printed value.
constexpr ApiDocRow kRows[] = {
    // ---- Cardinality ----
    {"Cardinality", "single",
     "A property value tagged with Cardinality.single, for merge_v()/merge_e() option maps.",
     R"(g.merge_v(#{"T.id": "1"}).option(Merge.onMatch, #{age: Cardinality.single(30)}).values("age").next())",
     "30"},
    {"Cardinality", "list",
     "A property value tagged with Cardinality.list; writing it fails (one value per key, see the book page "
     "Upserts).",
     "type_of(Cardinality.list(5))", "CardinalityValue"},
    {"Cardinality", "set",
     "A property value tagged with Cardinality.set; writing it fails (one value per key, see the book page "
     "Upserts).",
     "type_of(Cardinality.set(5))", "CardinalityValue"},
    // ---- CastPolicy ----
    {"CastPolicy", "Default", "A cast policy that replaces a value that does not convert with the given fallback.",
     R"(g.inject("x", "1").as_number(GType.LONG, CastPolicy.Default(0)).to_list())", "[0, 1]"},
    // ---- V ----
    {"V", "Auto", "The default display format: chosen by the result's shape.",
     R"(g.v(1).values("name").visualize(V.Auto))", ""},
    {"V", "Table", "Display format: a text table.", R"(g.v(1).values("name").visualize(V.Table))", ""},
    {"V", "Markdown", "Display format: a Markdown table.", R"(g.v(1).values("name").visualize(V.Markdown))", ""},
    {"V", "Json", "Display format: JSON text.", R"(g.v(1).values("name").visualize(V.Json))", ""},
    {"V", "JsonSchema",
     "Display format: the JSON Schema of the results (a schema map as JSON Schema; other results as JSON per "
     "line).",
     R"(g.v(1).values("name").visualize(V.JsonSchema))", R"("marko")"},
    {"V", "Mermaid", "Display format: Mermaid (a schema map as a diagram; other results as JSON per line).",
     R"(g.v(1).values("name").visualize(V.Mermaid))", R"("marko")"},
    {"V", "PlantUML", "Display format: PlantUML (a schema map as a diagram; other results as JSON per line).",
     R"(g.v(1).values("name").visualize(V.PlantUML))", R"("marko")"},
    {"V", "Tree", "Display format: an indented tree.", "g.v(1).out().visualize(V.Tree)", ""},
};

}  // namespace

// The span views an array with static storage, so the row pointers that row_index() keeps stay
// valid for the whole process. ApiDocCache::lines() subtracts data() from such a pointer to pick
// the slot of the built lines, so each call must return the same contiguous array:
// CastPolicy.Default, the fourth row, gives slot 3.
std::span<const ApiDocRow> api_doc_rows() { return kRows; }

}  // namespace knotwarden::script
