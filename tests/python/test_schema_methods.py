"""The schema methods of Graph: get, set, patch, validate, infer and diff,
with their access checks, over the graph's stored schema."""

import json

import pytest

import knotwarden as kw

PERSON = {"vertices": {"person": {"schema": {"type": "object", "properties": {
    "name": {"type": "string"}, "age": {"type": "integer"}}}}}}


def test_get_and_set(modern):
    assert modern.get_schema() is None
    assert modern.set_schema(PERSON) is None
    stored = modern.get_schema()
    assert set(stored["vertices"]) == {"person"}
    # The same schema as JSON text stores the same document.
    other = kw.Graph.tinkerpop_modern()
    other.set_schema(json.dumps(PERSON))
    assert other.get_schema() == stored
    # `mode` replaces the document's own; {} removes the schema.
    modern.set_schema(dict(PERSON, mode="open"), "none")
    assert modern.get_schema().get("mode", "none") == "none"
    modern.set_schema({})
    assert modern.get_schema() is None


def test_a_schema_the_data_violates_changes_nothing(modern):
    closed = dict(PERSON, mode="closed")
    report = modern.validate_schema(closed)
    assert set(report) == {"violations", "diff", "compatible"}
    assert report["violations"]
    assert modern.get_schema() is None
    with pytest.raises(kw.KnotwardenError):
        modern.set_schema(closed)
    assert modern.get_schema() is None
    with pytest.raises(kw.KnotwardenError, match="strict"):
        modern.set_schema(PERSON, "strict")


def test_patch_infer_and_diff(modern):
    modern.set_schema(PERSON)
    before = modern.get_schema()
    preview = modern.validate_schema_patch({"mode": "open"})
    assert set(preview) == {"violations", "diff", "compatible"}
    assert modern.get_schema() == before
    patched = modern.patch_schema({"mode": "open"})
    assert patched["mode"] == "open" and "person" in patched["vertices"]
    assert modern.get_schema() == patched
    same = modern.diff_schema(modern.get_schema())
    assert same == {"changes": [], "compatible": True}
    changed = modern.diff_schema({})
    assert changed["changes"]
    inferred = modern.infer_schema()
    assert inferred.get("mode", "none") == "none"
    assert {"person", "software"} <= set(inferred["vertices"])
    assert modern.get_schema() == patched


def test_policies_and_arguments(modern):
    deny = kw.AccessPolicy.deny_all()
    for call in (lambda: modern.get_schema(policy=deny),
                 lambda: modern.validate_schema(PERSON, policy=deny),
                 lambda: modern.set_schema(PERSON, policy=deny),
                 lambda: modern.infer_schema(policy=deny)):
        with pytest.raises(kw.PermissionDeniedError):
            call()
    assert modern.get_schema(policy=kw.AccessPolicy.read_only()) is None
    with pytest.raises(kw.PermissionDeniedError, match="set_schema"):
        modern.set_schema(PERSON, policy=kw.AccessPolicy.read_only())
    assert modern.get_schema() is None
    with pytest.raises(TypeError, match="mode"):
        modern.set_schema(PERSON, 3)
    with pytest.raises(TypeError, match="policy"):
        modern.get_schema(policy="all")
    with pytest.raises(TypeError):
        modern.set_schema({1, 2})
    with pytest.raises(kw.KnotwardenError):
        modern.set_schema("not json")
