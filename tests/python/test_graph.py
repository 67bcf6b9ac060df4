"""Graph construction, its memory keywords, script limits, and what the
script methods check before anything runs."""

import decimal
import math
import threading
import uuid

import pytest

import knotwarden as kw


def test_empty_and_modern_graphs(run):
    assert run(kw.Graph(), "element_counts") == [0, 0]
    a, b = kw.Graph.tinkerpop_modern(), kw.Graph.tinkerpop_modern()
    run(a, "add_person", {"name": "eve"})
    assert run(a, "element_counts") == [7, 6]
    assert run(b, "element_counts") == [6, 6]


def test_constructor_arguments():
    with pytest.raises(TypeError, match="positional"):
        kw.Graph(1)
    with pytest.raises(TypeError, match="unexpected keyword"):
        kw.Graph(memory=1)
    # The headroom is read (and refused) before the limit is looked at.
    with pytest.raises(OverflowError):
        kw.Graph(memory_limit="nonsense", memory_headroom=-1)
    with pytest.raises(TypeError, match="memory_headroom"):
        kw.Graph(memory_headroom="1")


def test_subclasses(run):
    class Mine(kw.Graph):
        def __init__(self, name):  # never calls the base: construction is in __new__
            self.name = name

    with pytest.raises(TypeError):
        Mine("x")

    class Sub(kw.Graph):
        pass

    s = Sub()
    assert type(s) is Sub
    assert run(s, "element_counts") == [0, 0]
    assert type(Sub.tinkerpop_modern()) is kw.Graph

    class Skips(kw.Graph):
        def __new__(cls):
            return object.__new__(cls)

    with pytest.raises(TypeError):
        Skips()


@pytest.mark.parametrize("keywords,options", [
    ({}, {}),
    ({"memory_limit": "AUTO"}, {"memory.limit": "auto"}),
    ({"memory_limit": "aUtO", "memory_headroom": 1024},
     {"memory.limit": "auto", "memory.headroom": 1024}),
    ({"memory_limit": 1 << 20, "memory_headroom": 5},
     {"memory.limit": 1 << 20, "memory.headroom": 5}),
    ({"memory_limit": "auto", "memory_headroom": 2**64 - 1},
     {"memory.limit": "auto", "memory.headroom": 2**63 - 1}),
])
def test_memory_keywords(run, keywords, options):
    assert run(kw.Graph(**keywords), "memory_options") == options
    assert run(kw.Graph.tinkerpop_modern(**keywords), "memory_options") == options


@pytest.mark.parametrize("keywords,error,message", [
    ({"memory_limit": " auto"}, ValueError,
     'memory_limit must be a positive number of bytes or "auto", got " auto"'),
    ({"memory_limit": 'a"b\n'}, ValueError,
     'memory_limit must be a positive number of bytes or "auto", got "a\\"b\\n"'),
    ({"memory_limit": 0}, ValueError,
     'memory_limit must be a positive number of bytes or "auto", got 0'),
    ({"memory_limit": -1}, ValueError,
     'memory_limit must be a positive number of bytes or "auto", got -1'),
    ({"memory_limit": 1.5}, TypeError, 'memory_limit must be an int (bytes), "auto" or None'),
    ({"memory_limit": 2**63}, TypeError, 'memory_limit must be an int (bytes), "auto" or None'),
    ({"memory_headroom": 10}, ValueError, 'memory_headroom applies only to memory_limit="auto"'),
])
def test_refused_memory_keywords(keywords, error, message):
    with pytest.raises(error) as e:
        kw.Graph(**keywords)
    assert str(e.value) == message


def test_the_module_counts_what_it_allocates(modern):
    # Each step's memory figures come from the allocator's counts, not from
    # an estimate.
    metrics = modern.execute('g.v().out().values("name").fold().profile(ProfileType.Memory).to_map()')["metrics"]
    assert [m["memory"]["source"] for m in metrics] == ["tracked"] * 4
    assert all(m["memory"]["alloc_count"] > 0 for m in metrics)


def test_a_memory_limit_stops_runs_that_would_pass_it():
    g = kw.Graph.tinkerpop_modern(memory_limit=16 << 20)
    with pytest.raises(kw.KnotwardenError,
                       match=r"Resource limit 'memory.limit' exceeded \(limit 16777216, reached \d+\)"):
        g.execute('g.v().repeat(__.both()).times(12).path().fold().count(Scope.local).next()')
    # Every write is a unit of its own: those that fit stay, the first that
    # would pass the limit is rolled back and ends the script.
    with pytest.raises(kw.KnotwardenError, match="memory.limit"):
        g.execute('let s = "x"; for i in 0..17 { s += s; } '
                  'for i in 0..200 { g.add_v("blob").property("s", s + i).iterate(); }')
    kept = g.execute('g.v().has_label("blob").count().next()')
    assert 0 < kept < 128
    # What runs give back is counted too: small runs keep passing.
    for _ in range(100):
        assert g.execute('g.v().has_label("person").count().next()') == 4


def test_a_memory_limit_bounds_what_a_script_keeps():
    # 48 variables of 1 MiB each: every one is far below the per-value
    # limits; together they pass the room the graph's budget leaves.
    keep = ('let s = "x"; for i in 0..20 { s += s; } '
            + "".join(f"let s{i} = s + {i}; " for i in range(48)) + "s47.len()")
    assert kw.Graph().execute(keep) == (1 << 20) + 2
    g = kw.Graph(memory_limit=32 << 20)
    for atomic in (False, True):
        with pytest.raises(kw.KnotwardenError) as e:
            g.execute('g.add_v("x").iterate(); ' + keep, atomic=atomic)
        assert str(e.value) == "Error: Resource limit 'memory.limit' exceeded (limit 33554432)"
    # The plain run kept its first write; the atomic one rolled it back.
    assert g.execute('g.v().count().next()') == 1


SAFE = {"max_operations": 10_000_000, "max_string_size": 16_777_216, "max_array_size": 100_000,
        "max_map_size": 100_000, "max_call_levels": 32, "max_value_depth": 128}


def test_set_limits_replaces_the_whole_record(run):
    g = kw.Graph()
    assert run(g, "limits") == SAFE
    g.set_limits(max_operations=5)
    assert run(g, "limits") == {**SAFE, "max_operations": 5}
    g.set_limits(max_string_size=10)
    assert run(g, "limits") == {**SAFE, "max_string_size": 10}
    g.set_limits(unlimited=True)
    assert run(g, "limits") == {**SAFE, "max_operations": 0, "max_string_size": 0,
                                "max_array_size": 0, "max_map_size": 0}
    g.set_limits(unlimited=True, max_operations=1000, max_value_depth=64)
    assert run(g, "limits") == {**SAFE, "max_operations": 1000, "max_string_size": 0,
                                "max_array_size": 0, "max_map_size": 0, "max_value_depth": 64}
    assert g.set_limits() is None
    assert run(g, "limits") == SAFE
    # The limits belong to the Graph object: another one over another graph keeps its own.
    assert run(kw.Graph(), "limits") == SAFE


def test_set_limits_refusals_change_nothing(run):
    g = kw.Graph()
    g.set_limits(max_map_size=7)
    with pytest.raises(OverflowError):
        g.set_limits(max_operations=-1)
    with pytest.raises(TypeError, match="max_operations"):
        g.set_limits(max_operations="10")
    with pytest.raises(TypeError, match="unlimited"):
        g.set_limits(unlimited=1)
    with pytest.raises(TypeError):
        g.set_limits(5)
    assert run(g, "limits") == {**SAFE, "max_map_size": 7}


@pytest.mark.parametrize("call,message", [
    (lambda g: g.execute(1), "argument 'script' must be str, not int"),
    (lambda g: g.execute("x", ["a"]), "argument 'params' must be dict or None, not list"),
    (lambda g: g.execute("x", atomic=1), "argument 'atomic' must be bool, not int"),
    (lambda g: g.execute("x", policy="p"), "argument 'policy' must be AccessPolicy or None, not str"),
    (lambda g: g.execute(), "execute() missing required argument 'script'"),
    (lambda g: g.execute("x", {}, True), "execute() takes at most 2 positional arguments (3 given)"),
    (lambda g: g.query("x", atomc=True), "query() got an unexpected keyword argument 'atomc'"),
    (lambda g: g.dry_run("x", atomic=True), "dry_run() got an unexpected keyword argument 'atomic'"),
    (lambda g: g.execute("x", {1: 2}), "params keys must be strings"),
])
def test_argument_errors(modern, call, message):
    with pytest.raises(TypeError) as e:
        call(modern)
    assert str(e.value) == message


class Number:
    def __float__(self):
        return 2.5


class Index:
    def __index__(self):
        return 41


def test_parameters_become_scalar_values(run):
    u = uuid.UUID("12345678-1234-5678-1234-567812345678")
    params = {"none": None, "yes": True, "one": 1, "float": 1.0, "negzero": -0.0,
              "big": -2**63, "text": "grüß", "uuid": u, "dec": decimal.Decimal("1.25"),
              "index": Index(), "number": Number(), "inf": math.inf}
    back = run(kw.Graph(), "echo_params", params)
    assert list(back) == list(params)
    assert back["yes"] is True and back["one"] == 1 and type(back["one"]) is int
    assert type(back["float"]) is float and math.copysign(1, back["negzero"]) == 1
    assert back["big"] == -2**63 and back["text"] == "grüß" and back["uuid"] == u
    assert back["dec"] == 1.25 and back["index"] == 41 and type(back["index"]) is int
    assert back["number"] == 2.5 and back["inf"] == math.inf and back["none"] is None
    assert math.isnan(run(kw.Graph(), "echo_params", {"nan": math.nan})["nan"])


@pytest.mark.parametrize("value,reason", [
    (2**63, "int is outside the int64 range"),
    ([1], "unsupported parameter type 'list'; only int, float, str, bool, None and "
          "uuid.UUID are accepted"),
    (b"x", "unsupported parameter type 'bytes'; only int, float, str, bool, None and "
           "uuid.UUID are accepted"),
])
def test_refused_parameters(modern, value, reason):
    with pytest.raises(kw.KnotwardenError) as e:
        modern.execute("x", {"p": value})
    assert str(e.value) == f"params['p']: {reason}"
    assert e.value.help is None and e.value.cause is None


def test_a_conversion_hook_that_changes_the_dict_leaves_the_call_as_it_began(modern):
    params = {}

    class Sneaky:
        def __float__(self):
            params["more"] = 1
            return 1.0

    params["x"] = Sneaky()
    assert modern.execute("[x, is_def_var(\"more\")]", params) == [1.0, False]
    assert params["more"] == 1


def test_params_changed_by_another_thread_never_fault_the_call():
    # Each value's __index__ runs Python code, so the other thread gets the
    # interpreter in the middle of the conversion and reshapes the dict.
    g = kw.Graph()
    params = {f"p{i}": Index() for i in range(16)}
    stop = threading.Event()

    def churn():
        n = 0
        while not stop.is_set():
            params[f"extra{n % 64}"] = Index()
            params.pop(f"extra{(n + 32) % 64}", None)
            n += 1

    other = threading.Thread(target=churn)
    other.start()
    try:
        for _ in range(300):
            assert g.execute("p0 + p15", params) == 82
    finally:
        stop.set()
        other.join()
