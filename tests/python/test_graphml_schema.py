"""A GraphML file read into a graph whose schema declares arrays, objects
and UUIDs: their texts come back typed, and a text that cannot take its
declared type fails the whole import."""

import pytest

import knotwarden as kw

DOCUMENT = """<?xml version="1.0" encoding="UTF-8"?>
<graphml xmlns="http://graphml.graphdrawing.org/xmlns">
  <key id="l" for="node" attr.name="labelV" attr.type="string"/>
  <key id="le" for="edge" attr.name="labelE" attr.type="string"/>
  <key id="t" for="node" attr.name="tags" attr.type="string"/>
  <key id="u" for="node" attr.name="uid" attr.type="string"/>
  <key id="w" for="edge" attr.name="w" attr.type="string"/>
  <graph edgedefault="directed">
    <node id="1"><data key="l">item</data><data key="t">{tags}</data>
      <data key="u">0aa1b2c3-d4e5-4f60-8a7b-9c0d1e2f3a4b</data></node>
    <node id="2"><data key="l">item::extra</data><data key="t">[]</data></node>
    <edge source="1" target="2"><data key="le">link</data><data key="w">{{"k": [1]}}</data></edge>
  </graph>
</graphml>
"""

SCHEMA = {
    "mode": "open",
    "vertices": {"item": {"schema": {"type": "object", "properties": {
        "tags": {"type": "array", "items": {"type": "string"}},
        "uid": {"type": "string", "format": "uuid"}}}}},
    "edges": {"link": {"schema": {"type": "object", "properties": {"w": {"type": "object"}}}}},
}


def write(tmp_path, tags):
    path = tmp_path / "items.graphml"
    path.write_text(DOCUMENT.format(tags=tags))
    return str(path)


def test_declared_types_come_back_through_both_entries(tmp_path):
    path = write(tmp_path, '["a", "b"]')
    target = kw.Graph()
    target.set_schema(SCHEMA)
    target.import_graphml(path)
    for g in (kw.Graph.from_graphml(path, schema=SCHEMA), target):
        assert g.execute('g.v("1").values("tags").next()') == ["a", "b"]
        assert g.execute('type_of(g.v("1").values("uid").next())') == "Uuid"
        assert g.execute('g.v("2").values("tags").next()') == []
        assert g.execute('g.e().values("w").next()') == {"k": [1]}
    # Without a schema the texts stay texts.
    plain = kw.Graph.from_graphml(path)
    assert plain.execute('g.v("1").values("tags").next()') == '["a", "b"]'


def test_a_text_that_is_not_json_fails_the_import_as_one_unit(tmp_path):
    path = write(tmp_path, '["a"] x')
    target = kw.Graph()
    target.set_schema(SCHEMA)
    with pytest.raises(kw.KnotwardenError, match=(
            r"Property 'tags' is declared as array<string>, but its GraphML value is not valid JSON: "
            r"unexpected text after the JSON value at byte 6")):
        target.import_graphml(path)
    assert target.execute("g.v().count().next()") == 0
    with pytest.raises(kw.KnotwardenError, match="not valid JSON"):
        kw.Graph.from_graphml(path, schema=SCHEMA)
