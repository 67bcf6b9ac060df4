"""AccessPolicy: the presets, the rules, comparison and hashing, and a policy
refusing a run."""

import pathlib
import subprocess
import sys

import pytest

import knotwarden as kw

ACTIONS = "'read', 'create', 'update', 'delete', 'execute', 'custom'"
RESOURCES = "'data', 'schema', 'file', 'option', 'definition', 'custom'"


def test_presets():
    read_only = kw.AccessPolicy.read_only()
    assert read_only.rules == {("read", "data"), ("read", "schema"), ("read", "definition"),
                               ("execute", "definition")}
    assert read_only == kw.AccessPolicy(("read", "data"), ("read", "schema"),
                                        ("read", "definition"), ("execute", "definition"))
    assert read_only.allows("execute", "definition")
    assert not read_only.allows("read", "file")
    assert not read_only.allows("*", "data")
    assert len(kw.AccessPolicy.allow_all().rules) == 36
    assert kw.AccessPolicy.deny_all().rules == frozenset()
    assert kw.AccessPolicy() == kw.AccessPolicy.deny_all()
    assert repr(kw.AccessPolicy()) == "AccessPolicy()"


def test_read_only_mask_is_0x10000013():
    # Bit action*6 + resource for each rule.
    names_a = ["read", "create", "update", "delete", "execute", "custom"]
    names_r = ["data", "schema", "file", "option", "definition", "custom"]
    mask = sum(1 << (names_a.index(a) * 6 + names_r.index(r))
               for a, r in kw.AccessPolicy.read_only().rules)
    assert mask == 0x10000013


def test_values_are_immutable():
    allow_all = kw.AccessPolicy.allow_all()
    narrowed = allow_all.deny("*", "file")
    assert not narrowed.allows("read", "file")
    assert allow_all.allows("read", "file")
    widened = kw.AccessPolicy.read_only().allow("create", "data")
    assert widened.allows("create", "data")
    assert not kw.AccessPolicy.read_only().allows("create", "data")
    assert len(kw.AccessPolicy(("read", "*")).rules) == 6


def test_repr_orders_pairs_and_shows_the_root():
    p = kw.AccessPolicy(("read", "schema"), ("read", "data"), file_root="/tmp/a'b")
    assert repr(p) == "AccessPolicy(('read', 'data'), ('read', 'schema'), file_root=\"/tmp/a'b\")"
    assert p.file_root == "/tmp/a'b"
    assert p.with_file_root(None).file_root is None
    assert p.with_file_root(pathlib.Path("/srv")).file_root == "/srv"


@pytest.mark.parametrize("args,error,message", [
    ((["read", "data"],), ValueError,
     'a rule is an (action, resource) tuple, for example ("read", "data")'),
    ((("read",),), ValueError,
     'a rule is an (action, resource) tuple, for example ("read", "data")'),
    ((("Read", "data"),), ValueError,
     f"unknown action 'Read'; expected '*' or one of {ACTIONS}"),
    (((1, "data"),), ValueError, f"an action is a str, '*' or one of {ACTIONS}"),
    ((("read", "disk"),), ValueError,
     f"unknown resource 'disk'; expected '*' or one of {RESOURCES}"),
])
def test_refused_rules(args, error, message):
    with pytest.raises(error) as e:
        kw.AccessPolicy(*args)
    assert str(e.value) == message


def test_bad_file_root_and_keyword():
    with pytest.raises(TypeError, match="file_root"):
        kw.AccessPolicy(file_root=3)
    with pytest.raises(TypeError, match="unexpected keyword"):
        kw.AccessPolicy(root="/tmp")


def test_equality_and_hash():
    a = kw.AccessPolicy(("read", "data"), ("create", "data"), file_root="/srv//data/")
    b = kw.AccessPolicy(("create", "data"), ("read", "data"), file_root="/srv/data")
    assert a == b and not (a != b)
    assert hash(a) == hash(b)
    assert a != kw.AccessPolicy(("read", "data"), ("create", "data"))
    assert a != kw.AccessPolicy(("read", "data"), ("create", "data"), file_root="/srv/other")
    assert (a == "x") is False
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    assert len({a, b, kw.AccessPolicy()}) == 2


def test_hash_is_the_same_in_another_process():
    code = ("import knotwarden as kw; "
            "print(hash(kw.AccessPolicy(('read', 'data'), file_root='/srv')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.strip()
    assert int(out) == hash(kw.AccessPolicy(("read", "data"), file_root="/srv"))


def test_subclass_instances_are_policies(run):
    class Mine(kw.AccessPolicy):
        pass

    mine = Mine(("read", "data"))
    assert mine == kw.AccessPolicy(("read", "data"))
    g = kw.Graph.tinkerpop_modern()
    assert run(g, "person_names", policy=mine) == ["marko", "vadas", "josh", "peter"]
    with pytest.raises(TypeError, match="policy"):
        run(g, "person_names", policy="read_only")


def test_a_refused_write_stops_the_run_and_changes_nothing(run):
    g = kw.Graph.tinkerpop_modern()
    with pytest.raises(kw.PermissionDeniedError) as e:
        run(g, "add_person", {"name": "eve"}, policy=kw.AccessPolicy.read_only())
    text = str(e.value)
    assert text.startswith("Error: ")
    assert "Caused by: Permission denied for 'add_v' (Create Data(vertex \"person\")): " \
           "the host's access policy does not allow Create on Data" in text
    assert e.value.help.startswith("'add_v' needs Create Data")
    assert not e.value.help.startswith("Help: ")
    assert e.value.cause is None
    assert run(g, "element_counts") == [6, 6]
    assert run(g, "add_person", {"name": "eve"}, policy=kw.AccessPolicy.allow_all()) == ["7"]
    assert run(g, "element_counts") == [7, 6]


REFUSED_WRITES = [
    'g.add_v("p").property("n", 1).iterate()',
    'g.add_v("p").to_list()',
    'g.add_v("p").next()',
    'g.v().side_effect(__.add_v("q")).iterate()',
    'g.with("x", 1).add_v("p").iterate()',
    'let t = g.add_v("p"); t.iterate()',
]


@pytest.mark.parametrize("script", REFUSED_WRITES)
def test_a_refused_writing_traversal_is_refused_alike_on_every_road(tmp_path, script):
    # A traversal that takes the graph's write lock of its own is checked
    # before it takes it; one inside an atomic script or a dry run, under
    # the script's hold. Both answer the same refusal, every time the
    # script is run again (its recording kept from the second run on), and
    # nothing is written.
    policy = kw.AccessPolicy.read_only()
    roads = {
        "plain": lambda g: g.execute(script, policy=policy),
        "atomic": lambda g: g.execute(script, policy=policy, atomic=True),
        "dry run": lambda g: g.dry_run(script, policy=policy),
    }
    with kw.Store.create(str(tmp_path / "s")) as store:
        texts = set()
        for g in (kw.Graph(), store.graph):
            for name, road in roads.items():
                for _ in range(3):
                    with pytest.raises(kw.PermissionDeniedError) as e:
                        road(g)
                    texts.add(str(e.value))
            assert g.execute("g.v().count().next()") == 0
        assert len(texts) == 1, texts
        assert "Permission denied for '" in texts.pop()
    with kw.Store.open(str(tmp_path / "s")) as store:
        assert store.open_report()["commit_seq"] == 0
