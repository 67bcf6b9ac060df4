"""Chains of moves with filters between them and edge steps with their far
ends, from scripts: the same answers, in the same order, as the same chain
under a sack, which runs it one traverser at a time."""

import pytest

import knotwarden as kw

CHAINS = [
    'v("1", "4", "6", "4").out_e().in_v().out().values("name").to_list()',
    'v("1", "2", "3", "4", "5", "6").out().has("age", P.gt(27)).in_e("knows").out_v().dedup().values("name").to_list()',
    'v().out_e("created").has("weight", P.gte(0.4)).in_v().in().count().next()',
    'v().both().has_label("person").both().has_not("lang").both().dedup().count().next()',
    'v("4", "1", "6").in_e().out_v().out_e("knows", "created").in_v().in().to_list().map(|v| v.id)',
]


@pytest.mark.parametrize("chain", CHAINS)
def test_chains_answer_as_one_traverser_at_a_time(chain):
    g = kw.Graph.tinkerpop_modern()
    got = g.execute("g." + chain)
    assert got == g.execute("g.with_sack(0)." + chain)
    assert got not in (0, [])
