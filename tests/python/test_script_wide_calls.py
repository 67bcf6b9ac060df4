"""Calls and expressions wider than most programs' register windows (a call of
a thousand arguments and more, from literals and from a function's locals, a
text of as many parts, calls nested in their last argument) through every way
a script runs: the values Python computes for the same, and a failure in the
last argument caught where the script catches it; calls as wide as the widest
register window, and one past it; texts and calls past it, whose values spill;
and a piece at the window's end at every level of a recursion under a memory
limit."""

import pytest

import knotwarden as kw
from every_way import assert_value_every_way, failure_messages

MIB = 1 << 20


def numbered(stem, n):
    return ", ".join(f"{stem}{k}" for k in range(n))


def wide_call(n):
    params = numbered("p", n)
    args = ", ".join(str(k * 2) for k in range(n))
    return f"fn f({params}) {{ [p0, p{n - 1}, {' + '.join(f'p{k}' for k in range(0, n, 97))}] }} f({args})", [
        0, 2 * (n - 1), sum(2 * k for k in range(0, n, 97))]


def wide_locals(n):
    params = numbered("p", n)
    lets = " ".join(f"let v{k} = {k};" for k in range(n))
    return (f"fn f({params}) {{ p{n - 1} - p0 }} fn g() {{ {lets} let s = 0; for i in 0..3 {{ s += f({numbered('v', n)}); }} s }} g()",
            3 * (n - 1))


def wide_text(n):
    return "let s = 0; for i in 0..2 { s += `" + "".join("${i}" for _ in range(n)) + "`.len(); } s", 2 * n


def nested_calls(levels):
    inner = "h(" + ", ".join("1" for _ in range(32)) + ")"
    for _ in range(levels):
        inner = "h(" + ", ".join("1" for _ in range(31)) + ", " + inner + ")"
    return "fn h(" + numbered("a", 32) + ") { a0 + a31 } " + inner, levels + 2


@pytest.mark.parametrize("n", [1023, 1024, 1025, 3000])
def test_wide_calls_and_texts_give_their_values_in_every_way_a_script_runs(n):
    for script, expected in (wide_call(n), wide_locals(n), wide_text(n)):
        assert_value_every_way(script, {}, expected)


@pytest.mark.parametrize("levels", [30, 33, 40])
def test_calls_nested_in_their_last_argument_give_their_values_in_every_way_a_script_runs(levels):
    script, expected = nested_calls(levels)
    assert_value_every_way(script, {}, expected)


def test_a_failure_in_the_last_of_a_thousand_arguments_is_caught_where_the_script_catches_it():
    n = 1500
    args = ", ".join(str(k) for k in range(n - 1))
    script = (f"fn f({numbered('p', n)}) {{ p0 }} let out = []; for d in [1, 0] {{ "
              f"try {{ out.push(f({args}, 10 / d)); }} catch (e) {{ out.push(\"caught\"); }} }} out")
    assert_value_every_way(script, {}, [0, "caught"])


@pytest.mark.parametrize("n", [4095, 4096, 4097, 40000])
def test_calls_as_wide_as_the_widest_window_and_past_it_fail_where_the_script_catches_them(n):
    # (A function nobody has: its failure comes once every argument is made,
    # the last of them a text that counts them.)
    args = ", ".join(str(k) for k in range(n - 1))
    script = (f"let out = []; try {{ nothing({args}, `${{out.len()}}`); }} catch (e) {{ out.push(\"caught\"); }} "
              f"out.push([{args}].len()); out")
    assert_value_every_way(script, {}, ["caught", n - 1])


@pytest.mark.parametrize("n", [4097, 3 * 4096 + 5])
def test_texts_and_calls_past_the_widest_window_give_their_values_in_every_way_a_script_runs(n):
    # A text of n parts, and a call of n arguments whose last is a call of a
    # function of a hundred parameters: past the window at n - 100 registers
    # where the outer call fits in it, which throws what it was given.
    text = "`" + "${i}" * n + "`"
    firsts = ", ".join(str(k) for k in range(n - 100))
    script = (f"fn f({numbered('p', 100)}) {{ throw p0 * 1000 + p99 }} let out = []; "
              f"for i in 0..2 {{ out.push({text}.len()); }} "
              f"try {{ nothing({firsts}, f({', '.join(str(k) for k in range(1, 101))})) }} catch (e) {{ out.push(e); }} out")
    assert_value_every_way(script, {}, [n, n, 1100])


@pytest.mark.parametrize("at", [4091, 4094, 4095])
def test_pieces_at_the_windows_end_and_pointer_calls_past_it_give_their_values_in_every_way_a_script_runs(at):
    # Pieces that start a few registers short of the widest window's end, as
    # the last argument of a call nobody has (an operator, a text, a literal,
    # a closure's call, a block that declares and breaks out of the loop
    # around it), each pushing its value before the call fails: made where
    # they have room. Then a pointer's call and a curry of more values than
    # the window holds, and a closure that captures as many.
    firsts = ", ".join(str(k % 10) for k in range(at))
    pieces = [("a + b", [9] * 4), ("`${a}-${b}`", ["4-5"] * 4), ("#{p: [a, b]}", [{"p": [4, 5]}] * 4),
              ("(|z| z + a).call(b)", [9] * 4), ("{ let t = a * 3; if i == 2 { break; } t + i }", [12, 13])]
    script = "let a = 4; let b = 5; let s = []; "
    expected = []
    for piece, values in pieces:
        script += f"for i in 0..4 {{ try {{ nothing({firsts}, {{ s.push({piece}); 0 }}); }} catch (e) {{ s.push(\"x\"); }} }} "
        for v in values:
            expected += [v, "x"]
    n = 4097
    wide = ", ".join(str(k % 10) for k in range(n))
    lets = " ".join(f"let c{k} = {k};" for k in range(n))
    script += (f"let f = |x, y| x + y; try {{ call(f, a, {wide}); }} catch (e) {{ s.push(1); }} "
               f"s.push(type_of(curry(f, {wide}))); "
               f"{lets} let g = || [{numbered('c', n)}]; c0 = 9; let r = g.call(); s.push([r.len(), r[0], r[{n - 1}]]); s")
    expected += [1, "Fn", n, 9, n - 1]
    assert_value_every_way(script, {}, expected)


def test_a_piece_at_the_windows_end_at_every_level_of_a_recursion_takes_the_registers_it_uses():
    # A function whose body is a call of 4096 arguments nobody has, its last
    # the piece that recurses, made on a frame of its own at every level:
    # that frame holds the few registers the piece uses, not the function's
    # 4096 (64 KiB a level). Under a limit that frames as wide as the
    # function's pass at 25 levels, the run meets the failure at the
    # deepest call in every way a script runs; far under it, the limit.
    firsts = ", ".join(str(k % 10) for k in range(4095))
    script = f"fn f(n) {{ nothing({firsts}, if n > 0 {{ f(n - 1) }} else {{ 0 }}) }} f(25)"
    for limit, expected in ((3 * MIB, "Function not found: nothing"), (MIB, "'memory.limit' exceeded")):
        messages = failure_messages(kw.Graph(memory_limit=limit), script, query=True)
        assert all(expected in m for m in messages), (limit, [m[:200] for m in messages])


# Calls of every form whose callee takes none of the arguments it is given:
# `{a}` stands for the arguments. Each fails as it fails with a few of them,
# whatever their number (the message then lists as many types).
MISSING_CALLEES = {
    "a native by name": "max({a})",
    "a script function": "fn h(x) { x } h({a})",
    "a function nobody has": "nothing({a})",
    "a name the run answers": "type_of({a})",
    "a local's method": "let x = [1]; x.push({a})",
    "a local's `?.` method": "let x = [1]; x?.push({a})",
    "a literal's method": "[1].push({a})",
    "a text's method": '"abc".len({a})',
    "a map entry's method": "let x = #{y: [1]}; x.y.push({a})",
    "an element's method": "let x = [[1]]; x[0].push({a})",
    "a method of a method's value": "let x = [1]; x.len().abs({a})",
    "a method whose value is read on": "let x = [1]; x.push({a}).len()",
    "`this`'s method": "let x = [1]; x.q(); fn q() { this.push({a}) }",
    "a closure's call": "let f = |x| x; f.call({a})",
    "a bracketed closure's call": "let f = |x| x; (f).call({a})",
    "a made closure's call": "fn mk() { |x| x } mk().call({a})",
    "a closure's body": "mk().call(); fn mk() { || [1].push({a}) }",
    "an element's pointer's call": 'fn h(x) { x } let p = Fn("h"); [p][0].call({a})',
    "a named pointer's call": 'fn h(x) { x } Fn("h").call({a})',
    "a pointer's call by `call`": "let f = |x| x; call(f, {a})",
    "a named pointer's call by `call`": 'fn h(x) { x } call(Fn("h"), {a})',
    "the host's native": "g.v({a})",
    "the host's native in a chain": "g.v({a}).count()",
    "a function's body": "w(); fn w() { [1].push({a}) }",
    "an operand": "let s = 0; s + [1].push({a})",
    "an operand past the window's end": "nothing(" + "0, " * 4090 + "[1].push({a}))",
    "a pointer's call past the window's end": 'fn h(x) { x } nothing(' + "0, " * 4093 + 'Fn("h").call({a}))',
}

NARROW = 12


def _around(bound, below, above):
    return range(bound - below, bound + above + 1)


# Around the widest register window (where a call's arguments, with its
# receiver or its root's and an element's index, stop fitting), and around
# the widths an instruction's counts of values hold.
WIDE_COUNTS = [*_around(1 << 8, 1, 0), *_around(1 << 12, 4, 1), *_around(1 << 16, 1, 0)]


@pytest.mark.parametrize("form", MISSING_CALLEES)
def test_calls_of_every_form_fail_alike_at_every_width_in_every_way_a_script_runs(form):
    g = kw.Graph()

    def messages(n):
        script = MISSING_CALLEES[form].replace("{a}", ", ".join(str(k % 10) for k in range(n)))
        return failure_messages(g, script, query=True)

    narrow = messages(NARROW)
    listed = ", ".join(["int64"] * NARROW) + ")"
    assert len(set(narrow)) == 1 and narrow[0].count(listed) == 1, narrow
    for n in WIDE_COUNTS:
        expected = narrow[0].replace(listed, ", ".join(["int64"] * n) + ")")
        assert messages(n) == [expected] * len(narrow), (form, n)


# Chains whose root the program makes, calling a function of n parameters
# with n arguments: `{a}` stands for them.
CHAIN_CALLS = {
    "a named pointer's call": 'Fn("f").call({a})',
    "an element's pointer's call": "[p][0].call({a})",
    "a made pointer's call": "mk().call({a})",
    "a pointer's `?.` call": "p?.call({a})",
    "an operand": '[] + Fn("f").call({a})',
    "past the window's end": "last(" + "0, " * 4093 + 'Fn("f").call({a}))',
}


@pytest.mark.parametrize("n", [4093, 4094, 4095, 4096, 4097, 9000])
def test_wide_chain_calls_take_each_argument_as_it_was_made_in_every_way_a_script_runs(n):
    # The first argument a captured variable, the second a call that changes
    # it, the third the variable again: each is its value as it was made.
    # The rest log their making, which runs once each and in order.
    args = "c, inc.call(), c, " + ", ".join(f"{{ log.push({k}); {k} }}" for k in range(3, n))
    head = (f"fn f({numbered('p', n)}) {{ [p0, p1, p2, p{n - 1}] }} fn mk() {{ Fn(\"f\") }} "
            f"fn last({numbered('q', 4094)}) {{ q4093 }} let p = Fn(\"f\"); let log = []; let c = 1; let inc = || {{ c += 10; c }}; ")
    for form, call in CHAIN_CALLS.items():
        script = head + "let r = " + call.replace("{a}", args) + "; r + [log.len(), log[0], log[log.len() - 1]]"
        assert_value_every_way(script, {}, [1, 11, 11, n - 1, n - 3, 3, n - 1])
