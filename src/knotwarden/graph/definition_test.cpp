/*
 * Checks definitions from the single field up to the catalog: validation and parameter values,
 * revisions, order and limits in a TraversalGraph, the undo log of a unit, and the exchange and
 * map forms. The builders query, rule and param start from plain valid content, and an optional
 * edit changes what a case is about. Refusal texts are mostly compared in full, so a change of
 * wording in the validators has to be repeated here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/internal/test_support.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::graph {
namespace {

using testing::msg;
using value::Value;

Definition query(std::string name, std::function<void(SavedQuery&)> edit = {}) {
  SavedQuery q;
  q.source = "fn run() { g.v().count().next() }";
  // The default edit is an empty std::function, and calling one throws, hence the test. The edit
  // may leave the query invalid: the definition is built regardless and is judged only by
  // validate_definition or set_definition.
  if (edit) edit(q);
  return make_query_definition(std::move(name), std::move(q));
}

Definition rule(std::string name, std::string label, std::string path,
                std::function<void(CompressionRule&)> edit = {}) {
  CompressionRule r;
  r.label = std::move(label);
  // The path must parse, because the result is dereferenced unchecked. Cases about bad paths
  // therefore cannot use this builder.
  r.path = std::make_shared<const value::JsonPath>(*value::parse_json_path(path));
  if (edit) edit(r);
  return make_compression_definition(std::move(name), std::move(r));
}

QueryParameter param(std::string name, SchemaType type, std::optional<Value> def = std::nullopt) {
  return QueryParameter{std::move(name), PropertySchema::of_type(type), std::move(def), {}};
}

std::string refusal(const Definition& d) {
  const auto e = validate_definition(d);
  // Valid definitions map to "ok", so accepted and refused cases fit in one table.
  return e ? e->message() : std::string("ok");
}

TEST(DefinitionValidation, RefusalTexts) {
  // Nine segments, one more than the limit. The other length cases also sit one past their limits,
  // such as 65537 bytes of source against 65536.
  const std::string seg9 = "a/b/c/d/e/f/g/h/i";
  const struct {
    Definition d;
    std::string want;
  } cases[] = {
      {query("top_customers", [](SavedQuery& q) { q.folder = "reports/sales"; }), "ok"},
      {query("q", [](SavedQuery& q) { q.folder = "/reports"; }),
       "Invalid folder '/reports' of 'q': a folder path has no leading or trailing '/'"},
      {query("q", [&](SavedQuery& q) { q.folder = seg9; }),
       "Invalid folder '" + seg9 + "' of 'q': it has 9 segments, at most 8 are allowed"},
      {query("q", [](SavedQuery& q) { q.folder = "a/ b"; }),
       "Invalid folder 'a/ b' of 'q': the segment ' b' has surrounding spaces"},
      {query("q", [](SavedQuery& q) { q.folder = "a//b"; }),
       "Invalid folder 'a//b' of 'q': a segment is empty ('//')"},
      {query("q", [](SavedQuery& q) { q.folder = ""; }),
       "Invalid folder '' of 'q': a segment is empty ('//')"},
      {query("q", [](SavedQuery& q) { q.folder = "a/b\x01"; }),
       "Invalid folder 'a/b\x01' of 'q': the segment 'b\x01' has a control character"},
      {query("q", [](SavedQuery& q) { q.payload.insert(ShortString("flags"), Value::integer(1)); }),
       "Invalid payload of 'q': the payload key 'flags' is reserved: 'kind', 'name' and 'flags' "
       "are the envelope keys of the exchange form and never payload keys"},
      {query("q", [](SavedQuery& q) { q.source = " \n\t "; }), "Invalid source of 'q': it is empty"},
      {query("q", [](SavedQuery& q) { q.source = std::string(65537, 'x'); }),
       "Invalid source of 'q': it is 65537 bytes long, at most 65536 are allowed"},
      {query("q", [](SavedQuery& q) { q.dialect = std::string(65, 'd'); }),
       "Invalid dialect of 'q': it is 65 bytes long, at most 64 are allowed"},
      {query("q", [](SavedQuery& q) { q.dialect = ""; }), "Invalid dialect of 'q': it is empty"},
      {query("q", [](SavedQuery& q) { q.description = std::string(4097, 'd'); }),
       "Invalid description of 'q': it is 4097 bytes long, at most 4096 are allowed"},
      {query("q", [](SavedQuery& q) { q.meta = std::string(65537, 'm'); }),
       "Invalid meta of 'q': it is 65537 bytes long, at most 65536 are allowed"},
      {query("q", [](SavedQuery& q) { q.params.push_back(param("params", SchemaType::kInteger)); }),
       "Invalid parameter 'params': the name is a global of the DSL (g, __, P, T, ...), which a "
       "parameter may not shadow"},
      {query("q",
             [](SavedQuery& q) {
               // Parameter names are compared with case, so 'limit' and 'Limit' are two
               // parameters.
               q.params.push_back(param("limit", SchemaType::kInteger));
               q.params.push_back(param("Limit", SchemaType::kInteger));
             }),
       "ok"},
      {query("q",
             [](SavedQuery& q) {
               // The second declaration has another type, but the name alone decides that it is a
               // duplicate.
               q.params.push_back(param("limit", SchemaType::kInteger));
               q.params.push_back(param("limit", SchemaType::kString));
             }),
       "Invalid parameter 'limit': the name is declared twice"},
      {query("q",
             [](SavedQuery& q) {
               // Declares p0 to p64, which makes 65 parameters. The refusal names p64, the first
               // one past the limit of 64.
               for (int i = 0; i < 65; ++i) {
                 q.params.push_back(param("p" + std::to_string(i), SchemaType::kInteger));
               }
             }),
       "Invalid parameter 'p64': a saved query has at most 64 parameters"},
      {query("q",
             [](SavedQuery& q) {
               // The default must satisfy the parameter's own schema, and a string does not
               // satisfy an integer schema. The expected text ends in ": ", so only its beginning
               // is compared.
               q.params.push_back(param("n", SchemaType::kInteger, Value::string(ShortString("x"))));
             }),
       "Invalid parameter 'n': the default does not satisfy the schema: "},
      {query("q", [](SavedQuery& q) { q.params.push_back(param("n", SchemaType::kInteger, Value::integer(3))); }),
       "ok"},
      {rule("cv", "Person", "$.details.cv"), "ok"},
      {rule("cv", "", "$.cv"), "Invalid label of 'cv': it is empty"},
      {rule("cv", std::string(1025, 'l'), "$.cv"),
       "Invalid label of 'cv': it is longer than 1024 bytes"},
      {rule("cv", "A::B", "$.cv"),
       "Invalid label of 'cv': a label cannot contain '::' (the multi-label separator)"},
      {rule("cv", "Person", "$.cv", [](CompressionRule& r) { r.min_bytes = 0; }),
       "Invalid min_bytes of 'cv': 0 is outside 1 to 16777216 (the default traversal.max_string_bytes)"},
      {rule("cv", "Person", "$.cv", [](CompressionRule& r) { r.extra.insert(ShortString("flags"), Value::integer(1)); }),
       "Invalid payload of 'cv': the payload key 'flags' is reserved"},
      {make_opaque_definition(7, "", {}), "Invalid kind 7 name '': it is empty"},
      {make_opaque_definition(7, std::string(1025, 'n'), {}),
       "Invalid kind 7 name '" + std::string(1025, 'n') + "': it is 1025 bytes long, at most 1024 are allowed"},
      {make_opaque_definition(2, "idx", {1, 2, 3}), "ok"},
  };
  for (const auto& c : cases) {
    const std::string got = refusal(c.d);
    // The schema's own wording follows the fixed prefix.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // A name the definition-name rule refuses is an InvalidName of the kind.
  EXPECT_TRUE(refusal(query("1abc")).starts_with("Invalid query name '1abc': ")) << refusal(query("1abc"));
  // A rule without a name is refused for the name, and the message says "compression" where the
  // one above says "query".
  EXPECT_TRUE(refusal(rule("", "L", "$.x")).starts_with("Invalid compression name '': it is empty"));
}

TEST(DefinitionValidation, ParameterValueCoercesAndNamesTheQuery) {
  const PropertySchema number = PropertySchema::of_type(SchemaType::kNumber);
  // An integer is accepted where the schema asks for a number. The result carries the checked
  // value, so a caller should go on with that one and not with its own argument.
  const auto ok = check_parameter_value(number, "q", "x", Value::integer(2));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->is_number());
  const auto bad = check_parameter_value(number, "q", "x", Value::string(ShortString("two")));
  ASSERT_FALSE(bad.has_value());
  // The refusal joins query and parameter name as 'q.x'. A string is refused by its kind.
  EXPECT_EQ(bad.error().message(), "Type mismatch on query 'q.x': expected float64, got string");
  // With a path, the message places it before the text; without one, the text follows the prefix
  // directly.
  EXPECT_EQ(make_message_error("/params", "must be an object").message(),
            "Malformed definition: /params: must be an object");
  EXPECT_EQ(make_message_error(std::nullopt, "m").message(), "Malformed definition: m");
}

// Whatever a schema lets a scalar kind pass by its kind alone must be what
// the full check answers for every value of that kind: the value back as
// it was. Schemas of types alone, of several types, with a format, bounds,
// an enum or alternatives; values of every scalar kind.
TEST(DefinitionValidation, ScalarKindsPassedUnchangedAgreeWithTheFullCheck) {
  const auto of_types = [](std::vector<SchemaType> types) {
    PropertySchema s;
    s.types = std::move(types);
    return s;
  };
  // A format makes the content matter: a string may or may not be a UUID, so the kind alone cannot
  // decide and the expected mask is 0.
  PropertySchema uuid = PropertySchema::of_type(SchemaType::kString);
  uuid.format = SchemaFormat::kUuid;
  PropertySchema bounded = PropertySchema::of_type(SchemaType::kInteger);
  // The boxed constraints must be filled before minimum can be assigned through them. With a
  // minimum of 10, the integer 0 from the table below fails while other integers pass, so no
  // integer may skip the check.
  bounded.constraints = base::Boxed<Constraints>(Constraints{});
  bounded.constraints->minimum = value::Number::from_int(10);
  PropertySchema either;
  either.any_of = std::vector<PropertySchema>{PropertySchema::of_type(SchemaType::kInteger),
                                              PropertySchema::of_type(SchemaType::kString)};
  const struct {
    const char* name;
    PropertySchema schema;
    // The expected mask, with one bit for each scalar kind that may skip the full check. A number
    // schema lists floats only, and integers join it when the schema names the integer type too.
    // Zero means that every scalar goes through the full check.
    std::uint8_t kinds;
  } schemas[] = {
      {"integer", PropertySchema::of_type(SchemaType::kInteger), scalar_kind_bit(ScalarKind::kInt)},
      {"number", PropertySchema::of_type(SchemaType::kNumber), scalar_kind_bit(ScalarKind::kFloat)},
      {"integer|number", of_types({SchemaType::kInteger, SchemaType::kNumber}),
       static_cast<std::uint8_t>(scalar_kind_bit(ScalarKind::kInt) | scalar_kind_bit(ScalarKind::kFloat))},
      {"string|null|boolean", of_types({SchemaType::kString, SchemaType::kNull, SchemaType::kBoolean}),
       static_cast<std::uint8_t>(scalar_kind_bit(ScalarKind::kString) | scalar_kind_bit(ScalarKind::kNull) |
                                 scalar_kind_bit(ScalarKind::kBool))},
      {"array|object", of_types({SchemaType::kArray, SchemaType::kObject}), 0},
      {"uuid", uuid, 0},
      {"bounded", bounded, 0},
      {"any_of", either, 0},
      {"none", PropertySchema(), 0},
  };
  // Holds the values at which a hidden conversion would show. The integer 9007199254740993 is 2^53
  // + 1, which float64 cannot hold, so a detour through a double would bring back
  // 9007199254740992. Negative zero and NaN are there for the float side.
  const struct {
    ScalarKind kind;
    Value value;
  } values[] = {
      {ScalarKind::kNull, Value::null()},
      {ScalarKind::kBool, Value::boolean(false)},
      {ScalarKind::kInt, Value::integer(0)},
      {ScalarKind::kInt, Value::integer(INT64_MIN)},
      {ScalarKind::kInt, Value::integer(9007199254740993)},
      {ScalarKind::kFloat, Value::float64(-0.0)},
      {ScalarKind::kFloat, Value::float64(2.5)},
      {ScalarKind::kFloat, Value::float64(std::numeric_limits<double>::quiet_NaN())},
      {ScalarKind::kString, Value::string(ShortString(""))},
      {ScalarKind::kString, Value::string(ShortString("123e4567-e89b-12d3-a456-426614174000"))},
  };
  for (const auto& s : schemas) {
    const std::uint8_t kinds = unchanged_scalar_kinds(s.schema);
    EXPECT_EQ(kinds, s.kinds) << s.name;
    for (const auto& v : values) {
      // A kind outside the mask is skipped because the mask promises nothing about it: such a
      // value may still pass the full check, be converted by it or be refused.
      if ((kinds & scalar_kind_bit(v.kind)) == 0) continue;
      const auto checked = check_parameter_value(s.schema, "q", "x", v.value);
      ASSERT_TRUE(checked.has_value()) << s.name << " " << static_cast<int>(v.kind);
      EXPECT_EQ(checked->kind(), v.value.kind()) << s.name;
      // Comparing the JSON text also covers NaN, which never equals itself as a number.
      EXPECT_EQ(value::value_to_json_text_lenient(*checked), value::value_to_json_text_lenient(v.value)) << s.name;
      // The text may not tell an integer from a float of the same value, so that property is
      // compared on its own. A value that is no number gives false on both sides.
      EXPECT_EQ(checked->as_number() != nullptr && checked->as_number()->is_int(),
                v.value.as_number() != nullptr && v.value.as_number()->is_int())
          << s.name;
    }
  }
}

// A definition takes a new revision whenever it enters a catalog, a copy
// of the catalog keeps them, and one taken out has none.
TEST(DefinitionCatalog, RevisionsAreNewForEveryEntryAndKeptByCopies) {
  TraversalGraph g;
  ASSERT_TRUE(g.set_definition(query("a")).has_value());
  // Keeps the number and not the pointer, since setting 'a' again further down may replace the
  // entry.
  const std::uint64_t first = g.definition_catalog().find_by_kind_and_name(1, "a")->revision;
  // Zero is the revision of a definition outside a catalog, so an entry must have another number.
  EXPECT_NE(first, 0u);
  ASSERT_TRUE(g.set_definition(query("b")).has_value());
  // The same definition again changes nothing, so it keeps its number.
  ASSERT_TRUE(g.set_definition(query("a")).has_value());
  EXPECT_EQ(g.definition_catalog().find_by_kind_and_name(1, "a")->revision, first);
  ASSERT_TRUE(g.set_definition(query("a", [](SavedQuery& q) { q.description = "changed"; })).has_value());
  const std::uint64_t second = g.definition_catalog().find_by_kind_and_name(1, "a")->revision;
  EXPECT_NE(second, first);
  // Numbers are not counted per name: the changed 'a' must also differ from 'b', which entered in
  // between.
  EXPECT_NE(second, g.definition_catalog().find_by_kind_and_name(1, "b")->revision);
  DefinitionCatalog copy = g.definition_catalog();
  EXPECT_EQ(copy.find_by_kind_and_name(1, "a")->revision, second);
  // The copy changed apart from its original never repeats a number.
  copy.insert_definition(query("a"));
  EXPECT_NE(copy.find_by_kind_and_name(1, "a")->revision, second);
  // The definition handed out has left the catalog, so its revision is back to 0.
  EXPECT_EQ(copy.take_definition(1, "a")->revision, 0u);
}

// Gives each definition as "kind:name", in catalog order, which lets a test compare kind, name and
// position in one go. Without a kind it lists the whole catalog.
std::vector<std::string> listing(const TraversalGraph& g, std::optional<std::uint8_t> kind = {}) {
  std::vector<std::string> out;
  for (const Definition* d : g.definition_catalog().definitions_of(kind)) {
    out.push_back(std::to_string(d->kind) + ":" + d->name);
  }
  return out;
}

TEST(DefinitionCatalog, OrderAndRemoval) {
  TraversalGraph g;
  // The entries go in unsorted and with kinds mixed, so the order checked below comes from the
  // catalog and not from insertion.
  for (const Definition& d : {rule("zeta", "L", "$.a"), query("b"), make_opaque_definition(7, "x", {1}),
                              query("a"), query("B"), query("ab"), rule("alpha", "L", "$.b")}) {
    // The list's elements are const, so an explicit copy is made for set_definition.
    ASSERT_TRUE(g.set_definition(Definition(d)).has_value());
  }
  // Names sort by byte and not alphabetically: 'B' comes before 'a' because capitals have lower
  // codes, and 'ab' falls between 'a' and 'b'.
  EXPECT_EQ(listing(g), (std::vector<std::string>{"1:B", "1:a", "1:ab", "1:b", "3:alpha", "3:zeta", "7:x"}));
  EXPECT_EQ(listing(g, 3), (std::vector<std::string>{"3:alpha", "3:zeta"}));
  EXPECT_EQ(g.definition_catalog().count(), 7u);
  EXPECT_TRUE(*g.remove_definition(7, "x"));
  // The second removal finds nothing and reports false, not an error.
  EXPECT_FALSE(*g.remove_definition(7, "x"));
  // A kind disappears from the map with its last definition, so no empty entry for kind 7 remains.
  EXPECT_EQ(g.definition_catalog().kinds().count(7), 0u);
  EXPECT_TRUE(listing(g, 7).empty());
  EXPECT_EQ(g.definition_catalog().count(), 6u);
}

TEST(DefinitionCatalog, RefusalsLeaveTheCatalogAsItWas) {
  TraversalGraph g;
  ASSERT_TRUE(g.set_definition(rule("first", "Person", "$.details.career.cv")).has_value());
  // Two rules conflict when element, label and path agree, whatever their names. The message names
  // the new rule first and then the one already there.
  const auto conflict = g.set_definition(rule("second", "Person", "$.details.career.cv"));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(msg(conflict.error()),
            "Conflicting compression rule 'second': the rule 'first' already covers vertex 'Person' "
            "at $.details.career.cv");
  // The same rule redefined under its own name never conflicts, nor does
  // another element kind.
  EXPECT_TRUE(g.set_definition(rule("first", "Person", "$.details.career.cv",
                                    [](CompressionRule& r) { r.min_bytes = 512; }))
                  .has_value());
  EXPECT_TRUE(g.set_definition(rule("edge_cv", "Person", "$.details.career.cv",
                                    [](CompressionRule& r) { r.element = ElementKind::kEdge; }))
                  .has_value());
  EXPECT_EQ(listing(g), (std::vector<std::string>{"3:edge_cv", "3:first"}));
  // Setting 'first' again replaced its content in place, so its min_bytes is the 512 of the second
  // version.
  EXPECT_EQ(g.definition_catalog().find_by_kind_and_name(3, "first")->rule()->min_bytes, 512u);
}

TEST(DefinitionCatalog, LimitCountsEveryKindAndAllowsReplacing) {
  TraversalGraph g;
  // Fills the catalog to its limit with opaque definitions of a single kind. The query refused
  // afterwards is the only one of its own kind, which shows that the limit counts the catalog as a
  // whole.
  for (std::uint64_t i = 0; i < kMaxDefinitions; ++i) {
    g.insert_loaded_definition(make_opaque_definition(9, "n" + std::to_string(i), {}));
  }
  const auto refused = g.set_definition(query("fresh"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(msg(refused.error()), "The catalog already holds 10000 definitions, the maximum");
  // Replacing 'n5' does not raise the count, so a full catalog must still allow it.
  EXPECT_TRUE(g.set_definition(make_opaque_definition(9, "n5", {1})).has_value());
  EXPECT_EQ(g.definition_catalog().count(), kMaxDefinitions);
}

TEST(DefinitionUndo, RollbackRestoresEveryImageAndCaptureNamesThem) {
  TraversalGraph g;
  ASSERT_TRUE(g.set_definition(query("kept", [](SavedQuery& q) { q.folder = "a"; })).has_value());
  ASSERT_TRUE(g.set_definition(query("gone")).has_value());
  // The state that the rollback has to bring back, taken just before the unit begins.
  const std::vector<std::string> before = listing(g);

  const std::uint64_t start = g.begin_unit();
  ASSERT_TRUE(g.set_definition(query("kept", [](SavedQuery& q) { q.folder = "b"; })).has_value());
  ASSERT_TRUE(g.set_definition(query("kept", [](SavedQuery& q) { q.folder = "c"; })).has_value());
  ASSERT_TRUE(*g.remove_definition(1, "gone"));
  ASSERT_TRUE(g.set_definition(rule("fresh", "L", "$.x")).has_value());
  // An identical re-set records nothing.
  ASSERT_TRUE(g.set_definition(rule("fresh", "L", "$.x")).has_value());
  // A refused one neither.
  ASSERT_FALSE(g.set_definition(query("bad", [](SavedQuery& q) { q.source = ""; })).has_value());

  // Captured while the unit is still open. Six calls were made, but the repeated 'fresh' and the
  // refused 'bad' leave no record, so four changes remain.
  const std::vector<Mutation> changes = g.capture_changes(start);
  ASSERT_EQ(changes.size(), 4u);
  const auto& m0 = std::get<mutation::SetDefinition>(changes[0]);
  EXPECT_EQ(m0.name, "kept");
  // The two sets of 'kept' are not merged. The first goes from "a" to "b" and the second from "b"
  // to "c", so each image fits the one before it.
  EXPECT_EQ(*m0.before->query()->folder, "a");
  EXPECT_EQ(*m0.after->query()->folder, "b");
  const auto& m1 = std::get<mutation::SetDefinition>(changes[1]);
  EXPECT_EQ(*m1.before->query()->folder, "b");
  EXPECT_EQ(*m1.after->query()->folder, "c");
  const auto& m2 = std::get<mutation::SetDefinition>(changes[2]);
  // A missing after image marks a removal, and a missing before image marks a new definition, as
  // in the next change.
  EXPECT_TRUE(m2.before != nullptr && m2.after == nullptr);
  const auto& m3 = std::get<mutation::SetDefinition>(changes[3]);
  EXPECT_TRUE(m3.before == nullptr && m3.after != nullptr);
  EXPECT_TRUE(g.undo_log_summary(start).definitions);

  g.rollback_unit(start, RollbackReason::failed("test"));
  EXPECT_EQ(listing(g), before);
  // The result depends on undoing the newest change first: "c" goes back to "b" and then to "a".
  // In the opposite order the query would end with folder "b".
  EXPECT_EQ(*g.definition_catalog().find_by_kind_and_name(1, "kept")->query()->folder, "a");
}

TEST(DefinitionUndo, PlainDataFormCarriesExchangeObjects) {
  TraversalGraph g;
  const std::uint64_t start = g.begin_unit();
  ASSERT_TRUE(g.set_definition(query("q", [](SavedQuery& q) {
                 q.folder = "reports";
                 q.params.push_back(param("n", SchemaType::kInteger, Value::integer(5)));
               })).has_value());
  ASSERT_TRUE(g.set_definition(rule("cv", "Person", "$.cv")).has_value());
  ASSERT_TRUE(g.set_definition(make_opaque_definition(7, "x", {0x0a, 0xff}, 1)).has_value());
  // Ends the unit and hands back its changes without keeping them: the mutations hold all three
  // definitions, while the catalog is empty again at the end of the test.
  const ChangeSet cs = g.finish_dry_run(start);
  ASSERT_EQ(cs.mutations.size(), 3u);
  // Writes the after image of one mutation as compact JSON. The before image must be null, since
  // each definition here is new to the graph.
  const auto after = [&](std::size_t i) {
    const auto& m = std::get<mutation::SetDefinition>(cs.mutations[i]);
    EXPECT_EQ(m.before, nullptr);
    const auto text = value::value_to_json_text_compact(definition_exchange_value(*m.after));
    return text.has_value() ? *text : std::string("unwritable");
  };
  // The dialect is written although the builder never set it, while the absent description is left
  // out. Parameters become an object keyed by name, with the schema and the default inside.
  EXPECT_EQ(after(0), R"({"kind":"query","name":"q","folder":"reports","dialect":"knotwarden-vesk/1",)"
                      R"("source":"fn run() { g.v().count().next() }",)"
                      R"("params":{"n":{"schema":{"type":"integer"},"default":5}}})");
  // The rule was given only a label and a path. Element, codec, min_bytes and dictionary are
  // written with their default values.
  EXPECT_EQ(after(1), R"({"kind":"compression","name":"cv","element":"vertex","label":"Person",)"
                      R"("path":"$.cv","codec":"lz4","min_bytes":256,"dictionary":true})");
  // An opaque definition keeps its kind as a number and its payload as two lowercase hex digits
  // per byte, so the bytes 0x0a and 0xff give "0aff".
  EXPECT_EQ(after(2), R"({"kind":7,"name":"x","flags":1,"payload":"0aff"})");
  EXPECT_TRUE(g.definition_catalog().empty());
}

TEST(CompressionRuleMapForm, ReadsDefaultsAndRefusals) {
  // Builds an object from the members and returns "ok" or the decoder's error text. The list's
  // elements are const, so values are cloned into the map and not moved.
  const auto read = [](std::initializer_list<std::pair<const char*, Value>> members) {
    PropertyMap m;
    for (const auto& [k, v] : members) m.insert(ShortString(k), value::clone_value(v));
    const auto r = decode_compression_rule(Value::object(std::move(m)));
    return r ? std::string("ok") : r.error();
  };
  const Value label = Value::string(ShortString("Person"));
  const Value path = Value::string(ShortString("$.cv"));
  // For min_bytes the table tries a negative number, a fraction and 4294967296, which is 2^32 and
  // so one too large. This range is wider than the one validation applies, 1 to 16777216, so a
  // rule that decodes can still be refused when it is validated.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {read({{"label", label}, {"path", path}}), "ok"},
      {read({{"path", path}}), "'label' is missing"},
      {read({{"label", label}}), "'path' is missing"},
      {read({{"element", Value::integer(1)}, {"label", label}, {"path", path}}), "/element: must be a string"},
      {read({{"element", Value::string(ShortString("node"))}, {"label", label}, {"path", path}}),
       "/element: 'node' is not \"vertex\" or \"edge\""},
      {read({{"label", Value::integer(1)}, {"path", path}}), "/label: must be a string"},
      {read({{"label", label}, {"path", Value::boolean(true)}}), "/path: must be a string"},
      {read({{"label", label}, {"path", path}, {"codec", Value::string(ShortString("zstd"))}}),
       "/codec: unknown codec 'zstd'"},
      {read({{"label", label}, {"path", path}, {"min_bytes", Value::integer(-1)}}),
       "/min_bytes: must be a number from 0 to 2^32-1"},
      {read({{"label", label}, {"path", path}, {"min_bytes", Value::float64(2.5)}}),
       "/min_bytes: must be a number from 0 to 2^32-1"},
      {read({{"label", label}, {"path", path}, {"min_bytes", Value::integer(4294967296LL)}}),
       "/min_bytes: must be a number from 0 to 2^32-1"},
      {read({{"label", label}, {"path", path}, {"dictionary", Value::integer(1)}}),
       "/dictionary: must be a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // The unknown member 'note' goes in first and 'element' last, so the key order checked below
  // cannot simply repeat the input order.
  PropertyMap m;
  m.insert(ShortString("note"), Value::integer(7));
  m.insert(ShortString("label"), label);
  m.insert(ShortString("path"), Value::string(ShortString("$.details.career.cv")));
  m.insert(ShortString("element"), Value::string(ShortString("edge")));
  const auto r = decode_compression_rule(Value::object(std::move(m)));
  ASSERT_TRUE(r.has_value());
  // The members left out of the map take their defaults, 256 bytes and a dictionary in use.
  EXPECT_EQ(r->min_bytes, 256u);
  EXPECT_TRUE(r->dictionary);
  EXPECT_EQ(r->element, ElementKind::kEdge);
  // Written back in the map form's order, the unknown member after "dictionary".
  const Value form = encode_compression_rule(*r);
  std::vector<std::string> keys;
  for (const auto& e : *form.as_object()) keys.push_back(e.key().str());
  EXPECT_EQ(keys, (std::vector<std::string>{"element", "label", "path", "codec", "min_bytes", "dictionary", "note"}));
  EXPECT_EQ(form.as_object()->find("path")->as_string()->str(), "$.details.career.cv");
  // Reading the written form again must give an equal rule, with the unknown 'note' included.
  const auto again = decode_compression_rule(form);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(definitions_equal(make_compression_definition("r", *r), make_compression_definition("r", *again)));
}

TEST(SavedQueryHelpers, ParamsFoldersAndDescriptions) {
  SavedQuery q;
  // A query without parameters gives an empty object and not a null value.
  EXPECT_TRUE(encode_query_params(q.params).as_object()->empty());
  q.params.push_back(param("limit", SchemaType::kInteger));
  q.params.push_back(param("name", SchemaType::kString));
  const Value params = encode_query_params(q.params);
  // Parameters keep the order in which they were declared.
  EXPECT_EQ(params.as_object()->entry_at(0).key().view(), "limit");
  EXPECT_EQ(params.as_object()->entry_at(1).key().view(), "name");
  // The lookup is exact about case and returns null when no parameter matches.
  EXPECT_EQ(find_query_param(q, "Limit"), nullptr);
  EXPECT_EQ(find_query_param(q, "limit")->name, "limit");
  set_query_description(q, "text");
  EXPECT_EQ(q.description, "text");
  // An empty text removes the description, which is how describe_query can clear it.
  set_query_description(q, "");
  EXPECT_FALSE(q.description.has_value());

  // The folders "a", "a/b" and "ab" tell a real subfolder from a name that merely starts with the
  // same letter. The rule added last must not appear among the queries.
  TraversalGraph g;
  ASSERT_TRUE(g.set_definition(query("in_a", [](SavedQuery& s) { s.folder = "a"; })).has_value());
  ASSERT_TRUE(g.set_definition(query("in_ab", [](SavedQuery& s) { s.folder = "a/b"; })).has_value());
  ASSERT_TRUE(g.set_definition(query("in_abc", [](SavedQuery& s) { s.folder = "ab"; })).has_value());
  ASSERT_TRUE(g.set_definition(query("root")).has_value());
  ASSERT_TRUE(g.set_definition(rule("r", "L", "$.x")).has_value());
  std::vector<std::string> names;
  for (const Definition* d : queries_in_folder(g.definition_catalog(), "a")) names.push_back(d->name);
  // Folder "a" includes the query in "a/b" below it but not the one in "ab", so matching goes by
  // whole segments and not by text prefix.
  EXPECT_EQ(names, (std::vector<std::string>{"in_a", "in_ab"}));
  // The empty folder stands for the root and reaches all four queries, the one without a folder
  // included.
  EXPECT_EQ(queries_in_folder(g.definition_catalog(), "").size(), 4u);
  // Only the member names of a path are returned, so the index [0] is dropped.
  EXPECT_EQ(json_path_name_segments(*value::parse_json_path("$.a[0].b")),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace knotwarden::graph
