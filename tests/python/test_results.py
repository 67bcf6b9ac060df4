"""Results as native Python values and failures as exceptions, through the
worker road of Graph.execute (jobs built in C++ stand in for scripts)."""

import math
import uuid

import pytest

import knotwarden as kw


def test_traversal_results_are_a_list_of_str(run, modern):
    names = run(modern, "person_names")
    assert names == ["marko", "vadas", "josh", "peter"]
    assert all(type(n) is str for n in names)


def test_every_kind_of_value(run):
    out = run(kw.Graph(), "all_kinds")
    assert list(out["object"]) == ["b", "a"]
    assert out["object"] == {"b": 1, "a": [True, None]}
    assert out["int"] == -2**63 and type(out["int"]) is int
    assert out["float"] == 1.0 and type(out["float"]) is float
    assert out["inf"] == math.inf
    assert out["text"] == "grüß ✓"
    assert out["uuid"] == uuid.UUID("01234567-89ab-cdef-fedc-ba9876543210")
    assert out["vertex"] == {"id": "1", "label": "person"}
    assert out["map"] == {7: "seven", ("x", 1): False}
    assert out["mixed"] == [1, "a", [2], 3.5, None, True]


def test_large_and_deep_results(run):
    g = kw.Graph()
    ints = run(g, "integers", {"n": 10**6})
    assert len(ints) == 10**6 and ints[-1] == 10**6 - 1
    deep = run(g, "nested", {"depth": 5000})
    for _ in range(5000):
        deep = deep[0]
    assert deep == 0
    with pytest.raises(kw.KnotwardenError) as e:
        run(g, "nested", {"depth": 10**6})
    assert "nested more than 100000 levels deep" in str(e.value)
    assert run(g, "element_counts") == [0, 0]


@pytest.mark.parametrize("type_name", ["char", "decimal", "blob", "timestamp"])
def test_unsupported_results(run, type_name):
    with pytest.raises(kw.KnotwardenError) as e:
        run(kw.Graph(), "unsupported", {"type": type_name})
    assert str(e.value) == (f"unsupported script result value of type '{type_name}': "
                            "py-knotwarden's Dynamic -> Python matcher does not recognize it")
    # Raised without an error record: help and cause are there, and None.
    assert e.value.help is None and e.value.cause is None


def test_a_failing_write_raises_with_help_and_changes_nothing(run, modern):
    with pytest.raises(kw.KnotwardenError) as e:
        run(modern, "add_then_fail")
    assert type(e.value) is kw.KnotwardenError
    assert str(e.value).startswith("Error: ")
    assert "stopped after the write" in str(e.value)
    assert "\nHelp: " not in str(e.value)
    assert e.value.help and "\n      " not in e.value.help
    assert run(modern, "element_counts") == [6, 6]


def test_the_limit_error_names_its_option(run):
    g = kw.Graph()
    g.set_limits(max_operations=1000)
    with pytest.raises(kw.KnotwardenError) as e:
        run(g, "spin")
    assert str(e.value) == "Error: Resource limit 'script.max_operations' exceeded (limit 1000)"
    assert "script.max_operations" in e.value.help


def test_dry_run_result(run):
    result = run(kw.Graph(), "dry_run_fixed", dry_run=True)
    assert type(result) is kw.DryRunResult
    assert result.result == "7"
    assert result.changes["commit_seq"] == 0
    assert list(result.changes) == ["commit_seq", "committed_at", "node_sequence",
                                    "edge_sequence", "mutations"]
    assert repr(result) == "DryRunResult(result='7', changes=<1 mutation>)"
    with pytest.raises(AttributeError):
        result.result = 1


@pytest.mark.parametrize("collecting", [True, False])
def test_a_large_result_becomes_python_values_without_the_collector_walking_it(collecting):
    import gc

    g = kw.Graph()
    g.set_limits(unlimited=True)
    g.execute('for i in 0..20000 { g.add_v("p").property("name", `n${i}`).property("age", i % 90).iterate(); }')
    runs = []

    def seen(phase, info):
        if phase == "start":
            runs.append(info["generation"])

    was = gc.isenabled()
    (gc.enable if collecting else gc.disable)()
    gc.collect()
    gc.callbacks.append(seen)
    try:
        maps = g.execute("g.v().value_map().to_list()")
        after = gc.isenabled()
    finally:
        gc.callbacks.remove(seen)
        (gc.enable if was else gc.disable)()
    assert len(maps) == 20000 and maps[5] == {"name": ["n5"], "age": [5]}
    # The tree holds no cycle: a conversion of 60,000 containers runs no
    # collection over them (one may come due as the call returns), and
    # leaves the collector as it found it.
    assert len(runs) <= 1
    assert after == collecting
