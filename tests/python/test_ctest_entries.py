"""The order in which `make test` starts the C++ entries: ctest starts the
costliest first by what each took before, so the entries the seed of costs
cannot time rightly (a group of short suites, whose name is only its number
among its binary's groups; a suite newer than the seed) get a cost from the
lister itself. Run through the lister and ctest as `make test` runs them."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import plain_env

REPO = Path(__file__).resolve().parents[2]
LISTER = REPO / "cmake" / "KnotwardenListTests.cmake"

pytestmark = pytest.mark.skipif(shutil.which("ctest") is None or shutil.which("cmake") is None,
                                reason="needs cmake and ctest")


def fake_binary(folder: Path, suites: dict) -> Path:
    """A stand-in for a GoogleTest binary: lists `suites` (name -> test
    names) and passes whatever filter it is run with."""
    listing = "".join(f"{s}.\n" + "".join(f"  {t}\n" for t in tests) for s, tests in suites.items())
    binary = folder / "fake_test"
    binary.write_text("#!/bin/sh\n"
                      "if [ \"$1\" = --gtest_list_tests ]; then cat <<'EOF'\n" + listing + "EOF\nfi\n")
    binary.chmod(0o755)
    return binary


def start_order(tmp_path: Path, suites: dict, costs: list) -> list:
    """The entries of `suites` in the order `ctest -j 2` starts them on a
    fresh build seeded with `costs` (name, seconds)."""
    binary = fake_binary(tmp_path, suites)
    seed = tmp_path / "costs.txt"
    seed.write_text("".join(f"{name} 1 {seconds}\n" for name, seconds in costs) + "---\n")
    entries = tmp_path / "entries.cmake"
    script = tmp_path / "list.cmake"
    script.write_text(f"include([==[{LISTER}]==])\n"
                      f"kw_write_test_list([==[{binary}]==] [==[{tmp_path}]==] fake groups "
                      f"[==[{entries}]==] [==[{seed}]==])\n")
    subprocess.run(["cmake", "-P", str(script)], check=True, capture_output=True, env=plain_env())
    (tmp_path / "CTestTestfile.cmake").write_text(f"include([==[{entries}]==])\n")
    # What scripts/seed-ctest-costs gives a build that never ran its tests.
    record = tmp_path / "Testing" / "Temporary" / "CTestCostData.txt"
    record.parent.mkdir(parents=True)
    shutil.copy(seed, record)
    out = subprocess.run(["ctest", "-j", "2", "--test-dir", str(tmp_path)], capture_output=True, text=True,
                         env=plain_env())
    assert out.returncode == 0, out.stdout + out.stderr
    return re.findall(r"Start\s+\d+: (\S+)", out.stdout)


def test_a_suite_the_seed_never_timed_starts_before_the_timed_ones(tmp_path):
    suites = {"Timed": ["A"], "Newer": ["A", "B"], "Shards/Sweep": ["Each/0", "Each/1"], "AlsoTimed": ["A"]}
    order = start_order(tmp_path, suites, [("Timed", 12.5), ("AlsoTimed", 4.0), ("Shards/Sweep.Each/0", 2.0)])
    # The untimed ones (a whole suite, one parameter of a sweep) cost what
    # the longest timed one took, so they start with it; then the rest by
    # their record.
    assert set(order[:3]) == {"Newer", "Shards/Sweep.Each/1", "Timed"}
    assert order[3:] == ["AlsoTimed", "Shards/Sweep.Each/0"]


def test_a_group_costs_what_its_suites_took_whatever_its_number_recorded(tmp_path):
    # The seed timed a long group under the number the short suites' group
    # takes now: the group runs by its suites' costs, after the long suite.
    suites = {"Tiny1": ["A"], "Long": ["A"], "Tiny2": ["A", "B"], "Tiny3": ["A"]}
    costs = [("Tiny1", 0.4), ("Tiny2", 0.5), ("Tiny3", 0.25), ("Long", 6.0), ("fake_test.short.1", 30.0)]
    assert start_order(tmp_path, suites, costs) == ["Long", "fake_test.short.1"]


@pytest.mark.parametrize("timed", [0.0, 0.001, 0.999, 1.0, 2.5, 999.875])
def test_costs_read_from_the_seed_come_back_as_the_same_seconds(tmp_path, timed):
    # A suite at or over the second keeps its entry, and a new one beside it
    # costs what the longest recorded entry took, to the millisecond.
    suites = {"Recorded": ["A"], "Newer": ["A"]}
    binary = fake_binary(tmp_path, suites)
    seed = tmp_path / "costs.txt"
    seed.write_text(f"Recorded 1 {timed}\n---\n")
    entries = tmp_path / "entries.cmake"
    script = tmp_path / "list.cmake"
    script.write_text(f"include([==[{LISTER}]==])\n"
                      f"kw_write_test_list([==[{binary}]==] [==[{tmp_path}]==] fake groups "
                      f"[==[{entries}]==] [==[{seed}]==])\n")
    subprocess.run(["cmake", "-P", str(script)], check=True, capture_output=True, env=plain_env())
    text = entries.read_text()
    costs = dict(re.findall(r"set_tests_properties\(\[==\[(\S+)\]==\] PROPERTIES COST (\S+)\)", text))
    if timed >= 1.0:
        assert "[==[Recorded]==]" in text and "Recorded" not in costs
    if timed > 0.0005:
        assert float(costs["Newer"]) == pytest.approx(timed, abs=0.0006)
    else:
        # Nothing recorded takes any time: the new suite is left to ctest.
        assert "Newer" not in costs
