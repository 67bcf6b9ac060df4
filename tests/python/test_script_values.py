"""UUIDs, sets, maps with keys of any kind and JSON path keys as Python
reaches them through scripts."""

import uuid

import pytest

import knotwarden as kw


def test_uuids_cross_both_ways():
    g = kw.Graph()
    made = g.execute("UUID()")
    assert isinstance(made, uuid.UUID) and made.version == 4 and made.variant == uuid.RFC_4122
    assert g.execute("UUID()") != made
    text = "123e4567-e89b-12d3-a456-426614174000"
    assert g.execute(f'UUID.from_string("{text}")') == uuid.UUID(text)
    # A UUID parameter is a UUID value in the script, equal to the parsed text
    # and never equal to the text itself.
    assert g.execute(f'[u == UUID.from_string("{text}"), u == "{text}", u.as_string()]',
                     {"u": uuid.UUID(text)}) == [True, False, text]


def test_a_refused_uuid_text_raises_with_the_canonical_form_in_its_help():
    with pytest.raises(kw.KnotwardenError) as e:
        kw.Graph().execute('UUID.from_string("{123e4567-e89b-12d3-a456-426614174000}")')
    assert str(e.value).startswith("Error: Cast exception: expected type [uuid], got type 'string'")
    assert "8-4-4-4-12 lowercase hex digits" in e.value.help


def test_sets_and_paths_are_script_values_only():
    g = kw.Graph()
    assert g.execute("Set.of(1, 1, 2).to_string()") == "Set.of(1, 1, 2)"
    assert g.execute('jpath("meta.tags[0]").to_string()') == "$.meta.tags[0]"
    for script, name in (("Set.of(1)", "Set"), ('jpath("a")', "JsonPath")):
        with pytest.raises(kw.KnotwardenError) as e:
            g.execute(script)
        assert str(e.value).startswith(f"unsupported script result value of type '{name}'")


def test_a_path_key_reads_nested_values():
    g = kw.Graph()
    assert g.execute('g.inject(#{a: #{b: [5, 6]}}).values(jpath("a.b[1]")).to_list()') == [6]


def test_maps_with_keys_of_any_kind_come_back_as_dicts():
    g = kw.Graph.tinkerpop_modern()
    counts = g.execute('g.v().has_label("person").group_count().by("age").next()')
    assert counts == {29: 1, 27: 1, 32: 1, 35: 1} and list(counts) == [29, 27, 32, 35]
    assert g.execute('let m = g.v().has_label("person").group_count().by("age").next(); [m[29], m[30], m.keys()]') \
        == [1, None, [29, 27, 32, 35]]


@pytest.mark.parametrize("script, named", [
    ('g.inject([1, [2]]).group_count().next()', "a list holding a list"),
    ('g.v("1").group_count().next()', "a vertex"),
    ('g.inject([1, #{a: 1}]).group_count().next()', "a list holding an object"),
])
def test_a_result_key_python_cannot_hash_is_a_knotwarden_error(script, named):
    with pytest.raises(kw.KnotwardenError, match=named + " as a key"):
        kw.Graph.tinkerpop_modern().execute(script)


def test_a_list_of_scalars_as_a_result_key_stays_a_tuple():
    assert kw.Graph().execute('g.inject([1, "a"], [1, "a"]).group_count().next()') == {(1, "a"): 2}
