// The schema drawings on one schema that holds every shape they treat
// apart: nested objects, arrays of objects and of strings, each kind of
// constraint and note, a label without properties, an edge without
// properties, a meta object, characters that Markdown and diagrams escape.
#include "knotwarden/graph/schema/schema_visualize.hpp"

#include <gtest/gtest.h>

#include <string>

#include "knotwarden/graph/schema/schema_reader.hpp"

namespace knotwarden::graph::schema {
namespace {

// Parses a JSON schema text for the tests. A failed parse is recorded by EXPECT_TRUE, which does
// not stop the test, and an empty GraphSchema comes back, so the comparison that follows fails on
// its text rather than reading an empty result. A fatal ASSERT could not be used here, since it
// needs a function that returns void.
GraphSchema read(std::string_view text) {
  auto s = parse_schema_text(text);
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : GraphSchema{};
}

// The schema is parsed once, on the first call, and the tests that use it share the same object
// through a const reference. The drawings follow the order in which labels and properties are
// written here, so moving an entry or adding one changes the expected text of the tree, Markdown,
// Mermaid, PlantUML and JSON Schema tests together.
const GraphSchema& sample() {
  // In the raw literal the backslashes belong to JSON, not to C++. The description therefore holds
  // a real line break once parsed, and the first enum member is the three characters a, quote, q.
  // Numbers differ on purpose between 2.0 and 0, since the drawings treat a float and an integer
  // bound differently from a const value.
  static const GraphSchema s = read(R"({
    "mode": "closed", "meta": {"v": 1},
    "vertices": {
      "person": {"schema": {"type": "object", "description": "a | b\nc",
        "properties": {
          "name": {"type": ["string", "null"], "minLength": 1, "maxLength": 64, "title": "Name"},
          "address": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]},
          "tags": {"type": "array", "items": {"type": "object", "properties": {"x": {"type": "integer"}}}},
          "plain": {"type": "array", "items": {"type": "string"}, "minItems": 1},
          "score": {"type": "number", "exclusiveMinimum": 0, "exclusiveMaximum": 10.5},
          "lvl": {"type": "number", "minimum": 2.0, "deprecated": true},
          "kind": {"type": "string", "enum": ["a\"q", "b"], "default": "b"},
          "c": {"const": 2.0}
        },
        "required": ["name"]}},
      "my-label": {"schema": {"type": "object"}}
    },
    "edges": {
      "rel:x": {"connections": [{"from": "person", "to": "*"}], "schema": {"type": "object"}},
      "knows": {"schema": {"type": "object", "properties": {"w": {"type": "integer", "maximum": 3}}}}
    }
  })");
  return s;
}

// A row gathers facts from several places: for name, "required" comes from the parent's list,
// "nullable" from the null in its type list, and "length 1..64" from two keywords joined into one
// range. The title ends the row, while the description of person does not appear in the tree at
// all.
TEST(SchemaVisualizeTest, TheTreeListsEveryLabelWithItsPropertyRows) {
  // A float bound of 2.0 is printed as ">= 2", but a const of 2.0 keeps its fraction as "= 2.0".
  // The property c names no type, so it reads as "any" and counts as nullable. Items that are
  // objects get their own "[] items" level, whereas an array of strings stays on one line. The
  // last line has no line break after it.
  EXPECT_EQ(visualize_schema_tree(sample()),
            "Schema (mode: closed) meta: {\"v\":1}\n"
            "├── vertex person\n"
            "│   ├── name: string (required, nullable, length 1..64, Name)\n"
            "│   ├── address: object\n"
            "│   │   └── city: string (required)\n"
            "│   ├── tags: array<object>\n"
            "│   │   └── [] items: object\n"
            "│   │       └── x: int64\n"
            "│   ├── plain: array<string> (items >= 1)\n"
            "│   ├── score: float64 (> 0, < 10.5)\n"
            "│   ├── lvl: float64 (>= 2, deprecated)\n"
            "│   ├── kind: string (one of [\"a\\\"q\",\"b\"], default \"b\" (annotation))\n"
            "│   └── c: any (nullable, = 2.0)\n"
            "├── vertex my-label\n"
            "├── edge rel:x [person -> *]\n"
            "└── edge knows\n"
            "    └── w: int64 (<= 3)");
}

// A default-built schema has mode none and no labels. Each format still has to give a complete
// text, so this test fixes the frame that the other tests fill.
TEST(SchemaVisualizeTest, AnEmptySchemaIsItsTitleAndEmptySections) {
  const GraphSchema empty;
  EXPECT_EQ(visualize_schema_tree(empty), "Schema (mode: none)");
  // With no labels a section shows a placeholder in place of its table, so no header row is left
  // without rows below it.
  EXPECT_EQ(visualize_schema_markdown(empty),
            "**Schema (mode: none)**\n\n### Vertices\n\n*(no vertex labels)*\n\n### Edges\n\n*(no edge labels)*\n\n");
  EXPECT_EQ(visualize_schema_mermaid(empty), "erDiagram");
  // The diagram block stays empty between its start and end marks, but the structure block still
  // writes the mode and both sections as empty objects.
  EXPECT_EQ(visualize_schema_plantuml(empty),
            "@startuml\n!pragma layout smetana\n@enduml\n\n@startjson\n"
            "{\n  \"mode\": \"none\",\n  \"vertices\": {},\n  \"edges\": {}\n}\n@endjson");
  EXPECT_EQ(visualize_schema_json_schema(empty),
            "{\n  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n  \"$defs\": {}\n}");
}

// Each property row stands alone, so nested ones carry their full path: address.city for an object
// member, tags[].x for a member of an array's items. A label without properties still gets one row
// of dashes, and so does a label's own description.
TEST(SchemaVisualizeTest, MarkdownHasOneRowPerPathWithCellsMadeSafe) {
  // A pipe would open a new cell and a line break would end the row, so the description "a | b",
  // break, "c" becomes "a \| b c". The default goes to Notes, while deprecated stays under
  // Constraints. An edge without connections shows "any" in that column.
  EXPECT_EQ(visualize_schema_markdown(sample()),
            "**Schema (mode: closed) meta: {\"v\":1}**\n"
            "\n"
            "### Vertices\n"
            "\n"
            "| Label | Property | Type | Required | Nullable | Constraints | Notes |\n"
            "| --- | --- | --- | --- | --- | --- | --- |\n"
            "| person | - | - | - | - | - | a \\| b c |\n"
            "| person | name | string | yes | yes | length 1..64 | Name |\n"
            "| person | address | object | no | no | - |  |\n"
            "| person | address.city | string | yes | no | - |  |\n"
            "| person | tags | array<object> | no | no | - |  |\n"
            "| person | tags[].x | int64 | no | no | - |  |\n"
            "| person | plain | array<string> | no | no | items >= 1 |  |\n"
            "| person | score | float64 | no | no | > 0, < 10.5 |  |\n"
            "| person | lvl | float64 | no | no | >= 2, deprecated |  |\n"
            "| person | kind | string | no | no | one of [\"a\\\"q\",\"b\"] | default \"b\" (annotation) |\n"
            "| person | c | any | no | yes | = 2.0 |  |\n"
            "| my-label | - | - | - | - | - |  |\n"
            "\n"
            "### Edges\n"
            "\n"
            "| Label | Connections | Property | Type | Required | Nullable | Constraints | Notes |\n"
            "| --- | --- | --- | --- | --- | --- | --- | --- |\n"
            "| rel:x | person -> * | - | - | - | - | - |  |\n"
            "| knows | any | w | int64 | no | no | <= 3 |  |\n"
            "\n");
}

// Nested structures become entities named after parent and property, such as person_address, and
// are tied to the parent by a relation: one to one for an object, one to many for an array of
// objects. The array of strings has no members to draw and gets no entity. Titles, defaults and
// descriptions are left out.
TEST(SchemaVisualizeTest, MermaidNestsStructuredPropertiesAsEntities) {
  // The notes stand inside double quotes, so the quotes of the enum text turn into single ones.
  // The edge rel:x has a connection but no properties and shows as a relation line, with "*" drawn
  // as "_"; knows has a property but no connection and shows as the entity edge_knows. Relations
  // come after the entities.
  EXPECT_EQ(visualize_schema_mermaid(sample()),
            "erDiagram\n"
            "  person {\n"
            "    string name \"required, nullable, length 1..64\"\n"
            "    object address\n"
            "    array~object~ tags\n"
            "    array~string~ plain \"items >= 1\"\n"
            "    float64 score \"> 0, < 10.5\"\n"
            "    float64 lvl \">= 2, deprecated\"\n"
            "    string kind \"one of ['a\\'q','b']\"\n"
            "    any c \"nullable, = 2.0\"\n"
            "  }\n"
            "  person_address {\n"
            "    string city \"required\"\n"
            "  }\n"
            "  person_tags {\n"
            "    int64 x\n"
            "  }\n"
            "  my_label {\n"
            "  }\n"
            "  edge_knows {\n"
            "    int64 w \"<= 3\"\n"
            "  }\n"
            "  person ||--|| person_address : address\n"
            "  person ||--o{ person_tags : tags\n"
            "  person ||--o{ _ : rel_x");
}

// The output is two blocks. The first flattens nested properties into paths, marks required ones
// with a star and nullable ones with a question mark, and does not draw knows, which has no
// connections. The second nests them as JSON and lists both edges, with rel:x under its unchanged
// label.
TEST(SchemaVisualizeTest, PlantUmlDrawsVerticesAndTheStructureBlock) {
  // Quotes are escaped once more in the structure block, because the enum's JSON text becomes part
  // of a JSON string there: \" in the first block turns into \\\" in the second. The description
  // loses its line break but keeps its pipe, which needs an escape only in the Markdown table.
  EXPECT_EQ(visualize_schema_plantuml(sample()),
            "@startuml\n"
            "!pragma layout smetana\n"
            "entity \"person\" as person << (V,#ADD8E6) >> {\n"
            "  -- a | b c --\n"
            "  * name : string? [length 1..64]\n"
            "    address : object\n"
            "  * address.city : string\n"
            "    tags : array<object>\n"
            "    tags[].x : int64\n"
            "    plain : array<string> [items >= 1]\n"
            "    score : float64 [> 0, < 10.5]\n"
            "    lvl : float64 [>= 2, deprecated]\n"
            "    kind : string [one of [\"a\\\"q\",\"b\"]]\n"
            "    c : any? [= 2.0]\n"
            "}\n"
            "entity \"my-label\" as my_label << (V,#ADD8E6) >> {\n"
            "}\n"
            "person --> _ : \"rel_x\"\n"
            "@enduml\n"
            "\n"
            "@startjson\n"
            "{\n"
            "  \"mode\": \"closed\",\n"
            "  \"vertices\": {\n"
            "    \"person\": {\n"
            "      \"name\": \"string, required, nullable, length 1..64\",\n"
            "      \"address (object)\": {\n"
            "        \"city\": \"string, required\"\n"
            "      },\n"
            "      \"tags (array<object>)\": {\n"
            "        \"[]\": [\n"
            "          {\n"
            "            \"x\": \"int64\"\n"
            "          }\n"
            "        ]\n"
            "      },\n"
            "      \"plain\": \"array<string>, items >= 1\",\n"
            "      \"score\": \"float64, > 0, < 10.5\",\n"
            "      \"lvl\": \"float64, >= 2, deprecated\",\n"
            "      \"kind\": \"string, one of [\\\"a\\\\\\\"q\\\",\\\"b\\\"]\",\n"
            "      \"c\": \"any, nullable, = 2.0\"\n"
            "    },\n"
            "    \"my-label\": {}\n"
            "  },\n"
            "  \"edges\": {\n"
            "    \"rel:x (person -> *)\": {},\n"
            "    \"knows\": {\n"
            "      \"w\": \"int64, <= 3\"\n"
            "    }\n"
            "  }\n"
            "}\n"
            "@endjson");
}

// Under the closed mode, object nodes at each depth gain "additionalProperties": false, including
// the items of tags, while strings, arrays and the untyped c do not. The shared sample is const
// and is not changed by this. The mode, meta and connections have no place in the result.
TEST(SchemaVisualizeTest, JsonSchemaClosesObjectsOnACopyUnderTheClosedMode) {
  // Keys follow the order of the schema writer, not of the input: minItems comes before items
  // although the sample gives them the other way round. The prefixes vertex: and edge: keep a
  // vertex and an edge with the same label apart within one $defs object. Bounds keep their kind
  // here, so 2.0 stays 2.0.
  EXPECT_EQ(visualize_schema_json_schema(sample()),
            "{\n"
            "  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n"
            "  \"$defs\": {\n"
            "    \"vertex:person\": {\n"
            "      \"description\": \"a | b\\n"
            "c\",\n"
            "      \"type\": \"object\",\n"
            "      \"properties\": {\n"
            "        \"name\": {\n"
            "          \"title\": \"Name\",\n"
            "          \"type\": [\n"
            "            \"string\",\n"
            "            \"null\"\n"
            "          ],\n"
            "          \"minLength\": 1,\n"
            "          \"maxLength\": 64\n"
            "        },\n"
            "        \"address\": {\n"
            "          \"type\": \"object\",\n"
            "          \"properties\": {\n"
            "            \"city\": {\n"
            "              \"type\": \"string\"\n"
            "            }\n"
            "          },\n"
            "          \"required\": [\n"
            "            \"city\"\n"
            "          ],\n"
            "          \"additionalProperties\": false\n"
            "        },\n"
            "        \"tags\": {\n"
            "          \"type\": \"array\",\n"
            "          \"items\": {\n"
            "            \"type\": \"object\",\n"
            "            \"properties\": {\n"
            "              \"x\": {\n"
            "                \"type\": \"integer\"\n"
            "              }\n"
            "            },\n"
            "            \"additionalProperties\": false\n"
            "          }\n"
            "        },\n"
            "        \"plain\": {\n"
            "          \"type\": \"array\",\n"
            "          \"minItems\": 1,\n"
            "          \"items\": {\n"
            "            \"type\": \"string\"\n"
            "          }\n"
            "        },\n"
            "        \"score\": {\n"
            "          \"type\": \"number\",\n"
            "          \"exclusiveMinimum\": 0,\n"
            "          \"exclusiveMaximum\": 10.5\n"
            "        },\n"
            "        \"lvl\": {\n"
            "          \"type\": \"number\",\n"
            "          \"minimum\": 2.0,\n"
            "          \"deprecated\": true\n"
            "        },\n"
            "        \"kind\": {\n"
            "          \"type\": \"string\",\n"
            "          \"enum\": [\n"
            "            \"a\\\"q\",\n"
            "            \"b\"\n"
            "          ],\n"
            "          \"default\": \"b\"\n"
            "        },\n"
            "        \"c\": {\n"
            "          \"const\": 2.0\n"
            "        }\n"
            "      },\n"
            "      \"required\": [\n"
            "        \"name\"\n"
            "      ],\n"
            "      \"additionalProperties\": false\n"
            "    },\n"
            "    \"vertex:my-label\": {\n"
            "      \"type\": \"object\",\n"
            "      \"additionalProperties\": false\n"
            "    },\n"
            "    \"edge:rel:x\": {\n"
            "      \"type\": \"object\",\n"
            "      \"additionalProperties\": false\n"
            "    },\n"
            "    \"edge:knows\": {\n"
            "      \"type\": \"object\",\n"
            "      \"properties\": {\n"
            "        \"w\": {\n"
            "          \"type\": \"integer\",\n"
            "          \"maximum\": 3\n"
            "        }\n"
            "      },\n"
            "      \"additionalProperties\": false\n"
            "    }\n"
            "  }\n"
            "}");
}

// Characters other than letters and digits become underscores, one for one, and the digits and
// letters may be non-ASCII.
TEST(SchemaVisualizeTest, DiagramIdentifiersKeepLettersAndDigitsOfAnyScript) {
  EXPECT_EQ(diagram_identifier("my-label x"), "my_label_x");
  EXPECT_EQ(diagram_identifier("Größe٣"), "Größe٣");
  // A label made up of such characters still gives a usable name; an empty one has nothing to
  // replace and falls back to a fixed word.
  EXPECT_EQ(diagram_identifier("*"), "_");
  EXPECT_EQ(diagram_identifier(""), "Entity");
}

}  // namespace
}  // namespace knotwarden::graph::schema
