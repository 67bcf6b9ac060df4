"""Every form of a call reaches the same function the same way: a named
call, a pointer's `.call`, `call(pointer, ...)`, `Fn("name")` in either
form, an element's pointer, closures with and without captures and
curried pointers, generated for 0 to 6 values of every kind (a literal, an
operator's value, the loop's variable, a captured variable another closure
changes, a call, a value whose making changes that variable) and run every
way a script runs. Each gives the value its family's first form gives, and
fails as that form fails (a throw inside, one value too many or too few)
with the same text, at its own call's position. A `call` of a value that is
no function fails at that value before any later value is made."""

import pytest

import knotwarden as kw
from every_way import assert_value_every_way, failure_messages

# Each argument kind: its text, and its value from the loop's variable i and
# the captured k, with k after it (bump changes it as it is made).
KINDS = [
    ("7", lambda i, k: (7, k)),
    ("i % 7 + 1", lambda i, k: (i % 7 + 1, k)),
    ("i", lambda i, k: (i, k)),
    ("k", lambda i, k: (k, k)),
    ("twice(i)", lambda i, k: (i * 2, k)),
    ("bump.call()", lambda i, k: (k + 1, k + 1)),
]
PASSES = 5

# The families: the forms of one call (ARGS its values), the first the one
# the others are held to, and what the callee adds to h's value.
FAMILIES = {
    "named": (["h(ARGS)", "p.call(ARGS)", "call(p, ARGS)", "Fn(\"h\").call(ARGS)", "call(Fn(\"h\"), ARGS)",
               "[p][0].call(ARGS)"], 0),
    "closure": (["c.call(ARGS)", "call(c, ARGS)", "[c][0].call(ARGS)"], 0),
    "capturing": (["d.call(ARGS)", "call(d, ARGS)"], 0),
    "curried": (["q.call(ARGS)", "call(q, ARGS)"], 1000),
    "curried closure": (["e.call(ARGS)", "call(e, ARGS)"], 1000),
}


def _params(n):
    return ", ".join(f"p{j}" for j in range(n))


def _defs(n, throws):
    """The named functions (h and h1 of n values, g), then the locals the
    forms call through; h throws at its first value 3 where asked."""
    ps = _params(n)
    body = " + ".join([f"p{j} * {j + 1}" for j in range(n)] + ["1"])
    early = "if p0 == 3 { throw \"t\" + p0; } " if throws and n else ""
    named = (f"fn h({ps}) {{ {early}{body} }} fn h1({', '.join(['x'] + [f'p{j}' for j in range(n)])}) "
             f"{{ x + h({ps}) }} fn twice(v) {{ v * 2 }} ")
    lets = (f"let k = 5; let bump = || {{ k += 1; k }}; let p = Fn(\"h\"); let c = |{ps}| h({ps}); "
            f"let z = 0; let d = |{ps}| h({ps}) + z; let q = Fn(\"h1\").curry(1000); "
            f"let e = (|{', '.join(['x'] + [f'p{j}' for j in range(n)])}| x + h({ps})).curry(1000); let x = 5; ")
    return named, lets


def _script(n, form, args, throws=False, place="top"):
    named, lets = _defs(n, throws)
    call = form.replace("ARGS", args) if args else form.replace(", ARGS", "").replace("ARGS", "")
    loop = f"let s = 0; for i in 0..{PASSES} {{ s += {call}; }} [s, k]"
    if place == "top":
        return named + lets + loop, call
    return named + f"fn run() {{ {lets}{loop} }} run()", call


def _arg_lists(n):
    """Every rotation of the kinds over n values. Where a later value
    changes k, the forms read a bare k at different times by design (a
    function by name takes a variable first by reference, `call` of a
    closure takes a captured variable's cell), so k is read as `k + 0`
    before bump."""
    if n == 0:
        yield [], lambda i, k: ([], k)
        return
    for r in range(len(KINDS)):
        kinds = [KINDS[(j + r) % len(KINDS)] for j in range(n)]
        for j in range(n):
            if kinds[j][0] == "k" and any(t == "bump.call()" for t, _ in kinds[j + 1:]):
                kinds[j] = ("k + 0", lambda i, k: (k, k))

        def made(i, k, kinds=kinds):
            values = []
            for _, f in kinds:
                v, k = f(i, k)
                values.append(v)
            return values, k

        yield [t for t, _ in kinds], made


def _expected(n, made, extra):
    s, k = 0, 5
    for i in range(PASSES):
        values, k = made(i, k)
        s += extra + 1 + sum(v * (j + 1) for j, v in enumerate(values))
    return [s, k]


def _value_cases():
    for n in range(7):
        for texts, made in _arg_lists(n):
            for family, (forms, extra) in FAMILIES.items():
                for form in forms:
                    yield pytest.param(n, form, ", ".join(texts), _expected(n, made, extra),
                                       id=f"{n}-{form}-{'|'.join(texts)}")


@pytest.mark.parametrize("n,form,args,expected", list(_value_cases()))
@pytest.mark.parametrize("place", ["top", "function"])
def test_every_call_form_gives_its_familys_value_every_way(n, form, args, expected, place):
    script, _ = _script(n, form, args, place=place)
    assert_value_every_way(script, {}, expected)


def _own_position(script, call, form):
    """Where the form's call reports: its name, or the `call` it names."""
    start = script.index(call) + 1
    if form.startswith(("h(", "call(")):
        return start
    return start + call.index(".call(") + 1


def _messages(script):
    return failure_messages(kw.Graph(), script, query=True)


def _failures(n, args, throws, place):
    """For each family, each form's messages every way, with its own call's
    position put back to where the family's first form stands."""
    for family, (forms, _) in FAMILIES.items():
        first = None
        for form in forms:
            script, call = _script(n, form, args, throws, place)
            here = _own_position(script, call, form)
            messages = _messages(script)
            assert len(set(messages)) == 1, (script, messages)
            assert f"position {here})" in messages[0], (script, messages[0])
            # (Its own call's place, and that of run() after it, which its
            # text moves.)
            message = messages[0].replace(f"position {here})", "position CALL)")
            if place != "top":
                message = message.replace(f"position {script.rindex('run()') + 1})", "position RUN)")
            if first is None:
                first = message
            assert message == first, (script, messages)
        yield family, first


@pytest.mark.parametrize("n", range(1, 7))
@pytest.mark.parametrize("place", ["top", "function"])
def test_a_throw_inside_fails_alike_in_every_form(n, place):
    args = ", ".join(["i"] + ["i % 7 + 1", "k", "twice(i)", "7", "bump.call()"][: n - 1])
    for family, message in _failures(n, args, True, place):
        assert "t3" in message and "in call to function 'h'" in message, (family, message)


@pytest.mark.parametrize("n,delta", [(n, d) for n in range(7) for d in (1, -1) if n + d >= 0])
@pytest.mark.parametrize("place", ["top", "function"])
def test_one_value_too_many_or_too_few_fails_alike_in_every_form(n, delta, place):
    texts = ["i", "i % 7 + 1", "7", "k", "twice(i)", "bump.call()", "i * 3"][: n + delta]
    for family, message in _failures(n, ", ".join(texts), False, place):
        assert "Function not found" in message, (family, message)
        # (A function by name and a curried one name themselves, a
        # closure its made name; the types are those of the values.)
        if family in ("named", "curried"):
            assert ("h1 (" if family == "curried" else "h (") in message, message


# A value that is no function: a placed local, an entry, an element, and a
# closure the loop replaces by an integer at its third pass.
NOT_CALLABLE = ["call(x, ARGS)", "call(m.f, ARGS)", "call([x][0], ARGS)", "call(y, ARGS)"]


@pytest.mark.parametrize("n", range(7))
@pytest.mark.parametrize("form", NOT_CALLABLE)
@pytest.mark.parametrize("last", ["i % 7 + 1", "bump.call()", "twice(i)"])
def test_a_call_of_no_function_fails_at_it_before_its_values(n, form, last):
    # The values after it, the one that changes k too, are not made at the
    # pass it fails: k holds what the passes before made of it.
    texts = (["i", "7", "k", "i % 3", "twice(i)"][: n - 1] + [last]) if n else []
    call = form.replace("ARGS", ", ".join(texts)) if texts else form.replace(", ARGS", "")
    head = (f"fn twice(v) {{ v * 2 }} let k = 5; let bump = || {{ k += 1; k }}; let x = 5; "
            f"let y = |{_params(n)}| 1; let m = #{{f: 5}}; let s = 0; ")
    body = f"if i == 2 {{ y = 5; }} s += {call};"
    script = head + f"for i in 0..{PASSES} {{ {body} }} s"
    caught = head + f"let at = -1; for i in 0..{PASSES} {{ try {{ {body} }} catch (err) {{ at = i; break; }} }} [at, s, k]"
    replaced = form.startswith("call(y")
    made = 2 if replaced else 0
    expected = [made, made, 5 + (made if n and last == "bump.call()" else 0)]
    g = kw.Graph()
    for run in (g.execute, lambda t: g.execute(t, atomic=True), g.query, lambda t: g.dry_run(t).result):
        assert run(caught) == expected, caught
    messages = failure_messages(g, script, query=True)
    assert len(set(messages)) == 1, messages
    pointer_at = script.index(call) + len("call(") + 1
    assert messages[0].startswith("Data type incorrect: int64 (expecting Fn)"), messages
    assert f"position {pointer_at})" in messages[0], (script, messages)
