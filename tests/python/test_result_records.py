"""Records a script hands back (an execution, a profile, a rendered text)
reach Python in their plain forms; graph sources run inside scripts."""

import pytest

import knotwarden as kw


def test_an_execution_is_its_map(modern):
    x = modern.execute('g.v().has_label("person").count().execute()')
    assert list(x) == sorted(x) == ["changes", "error", "mutated", "profile", "results"]
    assert x["results"] == [4] and x["error"] is None and x["mutated"] is False
    failed = modern.execute('g.v().fail("stop").execute()')
    assert failed["results"] == []
    assert "stop" in failed["error"]["message"]


def test_a_profile_and_rendered_text(modern):
    profile = modern.execute('g.v().out().count().profile()')
    assert isinstance(profile, dict)
    text = modern.execute('g.v("1").values("name").to_json()')
    assert isinstance(text, str) and "marko" in text
    nested = modern.execute('[g.v("1").values("name").to_json(), g.v().count().execute()]')
    assert isinstance(nested[0], str) and nested[1]["results"] == [6]
    # A rendering that stands for a failure raises it.
    with pytest.raises(kw.KnotwardenError, match="stop"):
        modern.execute('g.v().fail("stop").visualize(V.Table)')


def test_graph_sources_in_scripts(modern):
    assert modern.execute('GraphSource::tinkerpop_modern().v().count().next()') == 6
    assert modern.execute('file_tree().v().count().next()') == 37
    # A private graph takes writes under a read-only policy; the host's does not.
    assert modern.execute('let s = GraphSource::empty(); s.add_v("x").iterate(); s.v().count().next()',
                          policy=kw.AccessPolicy.read_only()) == 1
    with pytest.raises(kw.PermissionDeniedError):
        modern.execute('g.add_v("x").iterate()', policy=kw.AccessPolicy.read_only())
    assert modern.execute('g.v().count().next()') == 6


# What one walk over a result settles, wherever the record lies: a failure's
# rendering outranks a value with no plain form found before it, records
# nested in lists and maps reach Python in their plain forms beside plain
# values, and a plain scalar comes back as it is.
SETTLED_RESULTS = [
    ('[blob(2), g.v().fail("stop").visualize(V.Table)]', kw.KnotwardenError, "stop"),
    ('#{a: [1, blob(2)], b: "x"}', kw.KnotwardenError, "unsupported script result value of type 'blob'"),
    ('[1, #{x: [g.v().count().execute()]}, "two"]',
     None, lambda r: r[0] == 1 and r[1]["x"][0]["results"] == [6] and r[2] == "two"),
    ('#{p: g.v().count().profile(), t: g.v("1").values("name").to_json()}',
     None, lambda r: isinstance(r["p"], dict) and "marko" in r["t"]),
    ('"plain"', None, lambda r: r == "plain"),
    ('4.5', None, lambda r: r == 4.5),
]


@pytest.mark.parametrize("road", ["plain", "atomic", "dry_run"])
@pytest.mark.parametrize("script,error,check", SETTLED_RESULTS)
def test_one_walk_settles_every_record_of_a_result(modern, road, script, error, check):
    def run():
        if road == "dry_run":
            return modern.dry_run(script).result
        return modern.execute(script, atomic=(road == "atomic"))
    if error is not None:
        with pytest.raises(error, match=check):
            run()
    else:
        assert check(run())
