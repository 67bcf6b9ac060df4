"""The evaluator beside Lua 5.4 on shapes generated from dimensions (nothing
asserted): each shape is one loop written twice, as a vesk script run through
graph.execute and as a Lua function, and both must give the same value.

The dimensions: the accumulator's type (integer, float) crossed with the
statement (an arithmetic operator, a comparison, a condition of && / || / !),
the nesting of `if`s, of loops and of an expression, the call form (a named
function, a closure through .call, a function pointer through .call, a closure
capturing a local of its maker's through .call and through `call(f, ...)`)
crossed with 0 to 6 arguments, the loop kind (a range, while, loop with break, for ... in over an
array, with its counter too, and over a map's values), switch and try in a
loop, element updates of arrays (by index) and maps (by property and by
key) crossed with the element's type, chains as assignment targets (their
depth crossed with the last link and the element's type), string building
(with the length asked at every pass, and a long string read by index), and values built at
every pass (array, map and interpolated literals, closures) crossed with
their width, and the array functions' callbacks (map, filter, reduce, a
sort's comparer) crossed with the callback's form. The shapes are made from these lists;
add to a list and the shapes follow.

Times are CPU time: the Python process's (the script runs on the graph's
worker thread) around graph.execute, and Lua's os.clock around the call in
one Lua process kept open for the whole run. Each round runs every shape on
both sides, the side that goes first alternating from round to round; the
table gives the median and the min of the rounds in milliseconds and the
median ratio, with the load average at the start and the end:

    python3 bench/eval_neighbours.py [--rounds N] [--scale F] [--only WORD]

Run it with the release module on the import path
(PYTHONPATH=build/release/python). --scale multiplies every loop's passes.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

N = 1_000_000

ARITH = ["+", "-", "*", "/", "%"]
COMPARISONS = ["<", "<=", ">", ">=", "==", "!="]
CONDITIONS = {
    "&&": ("i % 3 == 0 && i % 5 != 0", "i % 3 == 0 and i % 5 ~= 0"),
    "||": ("i % 3 == 0 || i % 5 == 0", "i % 3 == 0 or i % 5 == 0"),
    "!": ("!(i % 3 == 0)", "not (i % 3 == 0)"),
    "&& ||": ("(i % 3 == 0 && i % 5 != 0) || i % 7 == 1", "(i % 3 == 0 and i % 5 ~= 0) or i % 7 == 1"),
}
IF_DEPTHS = range(1, 10)
LOOP_DEPTHS = [2, 3, 4]
CALL_FORMS = ["named", "closure.call", "Fn.call", "capturing closure.call", "call(capturing closure)"]
ARITIES = range(0, 7)
BUILT_WIDTHS = [1, 4]


class Shape:
    def __init__(self, name, vesk, lua, n):
        self.name = name
        self.vesk = vesk
        self.lua = lua
        self.n = n


def acc_init(acc):
    return ("0.0", "0.0") if acc == "float" else ("0", "0")


def arith_shapes(n):
    out = []
    for acc in ("int", "float"):
        for op in ARITH:
            k_v, k_l = ("1.5", "1.5") if acc == "float" else ("7", "7")
            lua_op = "//" if op == "/" and acc == "int" else op
            init_v, init_l = acc_init(acc)
            out.append(Shape(
                f"{acc} s += i {op} k",
                f"let s = {init_v}; for i in 0..{n} {{ s += i {op} {k_v}; }} s",
                f"local s = {init_l}; for i = 0, {n - 1} do s = s + (i {lua_op} {k_l}) end; return s",
                n))
    return out


def comparison_shapes(n):
    out = []
    for acc in ("int", "float"):
        step = "0.5" if acc == "float" else "1"
        init_v, init_l = acc_init(acc)
        for op in COMPARISONS:
            lua_op = "~=" if op == "!=" else op
            out.append(Shape(
                f"{acc} if i % 10 {op} 5",
                f"let s = {init_v}; for i in 0..{n} {{ if i % 10 {op} 5 {{ s += {step}; }} }} s",
                f"local s = {init_l}; for i = 0, {n - 1} do if i % 10 {lua_op} 5 then s = s + {step} end end; return s",
                n))
        for word, (cond_v, cond_l) in CONDITIONS.items():
            out.append(Shape(
                f"{acc} if {word}",
                f"let s = {init_v}; for i in 0..{n} {{ if {cond_v} {{ s += {step}; }} }} s",
                f"local s = {init_l}; for i = 0, {n - 1} do if {cond_l} then s = s + {step} end end; return s",
                n))
        out.append(Shape(
            f"{acc} while with &&",
            f"let s = {init_v}; let i = 0; while i < {n} && s >= 0 {{ s += {step}; i += 1; }} s",
            f"local s = {init_l}; local i = 0; while i < {n} and s >= 0 do s = s + {step}; i = i + 1 end; return s",
            n))
    return out


def nesting_shapes(n):
    out = []
    for acc in ("int", "float"):
        init_v, init_l = acc_init(acc)
        for d in IF_DEPTHS:
            out.append(Shape(
                f"{acc} {d} nested ifs",
                f"let s = {init_v}; for i in 0..{n} {{ " + "if i >= 0 { " * d + "s += i; " + "} " * d + "} s",
                f"local s = {init_l}; for i = 0, {n - 1} do " + "if i >= 0 then " * d + "s = s + i " + "end " * d
                + "end; return s",
                n))
    for d in LOOP_DEPTHS:
        side = round(n ** (1 / d))
        names = [f"i{k}" for k in range(d)]
        body_v = "s += " + " + ".join(names) + "; "
        body_l = "s = s + " + " + ".join(names) + " "
        v = "let s = 0; " + "".join(f"for {x} in 0..{side} {{ " for x in names) + body_v + "} " * d + "s"
        lua = ("local s = 0; " + "".join(f"for {x} = 0, {side - 1} do " for x in names) + body_l + "end " * d
               + "; return s")
        out.append(Shape(f"int {d} nested loops", v, lua, side ** d))
    # Right-nested sums: deeper than the registers an expression may hold
    # at once on the machine.
    for terms in (8, 10, 16):
        expr = "(i + " * (terms - 1) + "i" + ")" * (terms - 1)
        out.append(Shape(f"int {terms}-term nested sum",
                         f"let s = 0; for i in 0..{n} {{ s += {expr}; }} s",
                         f"local s = 0; for i = 0, {n - 1} do s = s + {expr} end; return s", n))
    return out


def call_shapes(n):
    out = []
    for form in CALL_FORMS:
        for k in ARITIES:
            params = [f"p{j}" for j in range(k)]
            args = ["i"] + [str(j) for j in range(1, k)] if k else []
            body = " + ".join(params) if k else "1"
            plist, alist = ", ".join(params), ", ".join(args)
            if form == "named":
                v = f"fn f({plist}) {{ {body} }} let s = 0; for i in 0..{n} {{ s += f({alist}); }} s"
            elif form == "closure.call":
                v = f"let f = |{plist}| {body}; let s = 0; for i in 0..{n} {{ s += f.call({alist}); }} s"
            elif form in ("capturing closure.call", "call(capturing closure)"):
                # A local of the maker's in the body: the closure's
                # capture, the call's first value.
                c_body = " + ".join(params + ["c"]) if k else "c"
                call = f"f.call({alist})" if form.endswith(".call") else f"call(f{', ' if k else ''}{alist})"
                v = f"let c = 1; let f = |{plist}| {c_body}; let s = 0; for i in 0..{n} {{ s += {call}; }} s"
            else:
                v = (f"fn g({plist}) {{ {body} }} let f = Fn(\"g\"); let s = 0; "
                     f"for i in 0..{n} {{ s += f.call({alist}); }} s")
            lua = (f"local function f({plist}) return {body} end; local s = 0; "
                   f"for i = 0, {n - 1} do s = s + f({alist}) end; return s")
            if form.startswith("capturing") or form.startswith("call("):
                c_body = " + ".join(params + ["c"]) if k else "c"
                lua = (f"local c = 1; local function f({plist}) return {c_body} end; local s = 0; "
                       f"for i = 0, {n - 1} do s = s + f({alist}) end; return s")
            out.append(Shape(f"call {form} {k} args", v, lua, n))
    return out


def loop_shapes(n):
    side = 1000
    rounds = n // side
    return [
        Shape("for range", f"let s = 0; for i in 0..{n} {{ s += i; }} s",
              f"local s = 0; for i = 0, {n - 1} do s = s + i end; return s", n),
        Shape("while", f"let s = 0; let i = 0; while i < {n} {{ s += i; i += 1; }} s",
              f"local s = 0; local i = 0; while i < {n} do s = s + i; i = i + 1 end; return s", n),
        Shape("loop with break",
              f"let s = 0; let i = 0; loop {{ if i >= {n} {{ break; }} s += i; i += 1; }} s",
              f"local s = 0; local i = 0; while true do if i >= {n} then break end; s = s + i; i = i + 1 end; "
              "return s", n),
        Shape("for in array",
              f"let a = []; for i in 0..{side} {{ a.push(i); }} let s = 0; "
              f"for r in 0..{rounds} {{ for x in a {{ s += x; }} }} s",
              f"local a = {{}}; for i = 0, {side - 1} do a[#a + 1] = i end; local s = 0; "
              f"for r = 1, {rounds} do for _, x in ipairs(a) do s = s + x end end; return s", n),
        Shape("for (x, i) in array",
              f"let a = []; for i in 0..{side} {{ a.push(i); }} let s = 0; "
              f"for r in 0..{rounds} {{ for (x, i) in a {{ s += x + i; }} }} s",
              f"local a = {{}}; for i = 0, {side - 1} do a[#a + 1] = i end; local s = 0; "
              f"for r = 1, {rounds} do for i, x in ipairs(a) do s = s + x + (i - 1) end end; return s", n),
        Shape("for in map values",
              f"let m = #{{}}; for i in 0..{side} {{ m[\"k\" + i] = i; }} let s = 0; "
              f"for r in 0..{rounds} {{ for x in m.values() {{ s += x; }} }} s",
              f"local m = {{}}; for i = 0, {side - 1} do m[\"k\" .. i] = i end; local s = 0; "
              f"for r = 1, {rounds} do for _, x in pairs(m) do s = s + x end end; return s", n),
    ]


def control_shapes(n):
    return [
        Shape("switch in a loop",
              f"let s = 0; for i in 0..{n} {{ switch i % 4 {{ 0 => s += 1, 1 => s += 2, 2 => s -= 1, _ => s += 3 }} }} s",
              f"local s = 0; for i = 0, {n - 1} do local k = i % 4; if k == 0 then s = s + 1 elseif k == 1 then "
              "s = s + 2 elseif k == 2 then s = s - 1 else s = s + 3 end end; return s", n),
        Shape("try in a loop",
              f"let s = 0; for i in 0..{n} {{ try {{ s += i; }} catch {{ s -= 1; }} }} s",
              f"local s = 0; local function step(i) s = s + i end; "
              f"for i = 0, {n - 1} do if not pcall(step, i) then s = s - 1 end end; return s", n),
        Shape("try with a throw",
              f"let s = 0; for i in 0..{n} {{ try {{ if i % 100 == 0 {{ throw i; }} s += 1; }} "
              "catch (e) { s += 2; } } s",
              f"local s = 0; local function step(i) if i % 100 == 0 then error(i) end; s = s + 1 end; "
              f"for i = 0, {n - 1} do if not pcall(step, i) then s = s + 2 end end; return s", n),
    ]


def element_shapes(n):
    out = []
    # The element's type, crossed with the container and how the element
    # is named.
    for acc in ("int", "float"):
        z_v, z_l = acc_init(acc)
        out += [
            Shape(f"{acc} array element +=",
                  f"let a = []; for i in 0..64 {{ a.push({z_v}); }} for i in 0..{n} {{ a[i % 64] += i; }} a[5]",
                  f"local a = {{}}; for i = 1, 64 do a[i] = {z_l} end; for i = 0, {n - 1} do local k = i % 64 + 1; "
                  "a[k] = a[k] + i end; return a[6]", n),
            Shape(f"{acc} map property +=",
                  f"let m = #{{a: {z_v}, b: 0}}; for i in 0..{n} {{ m.a += i; }} m.a",
                  f"local m = {{a = {z_l}, b = 0}}; for i = 0, {n - 1} do m.a = m.a + i end; return m.a", n),
            Shape(f"{acc} map index +=",
                  f"let m = #{{a: 0, b: {z_v}}}; let k = \"b\"; for i in 0..{n} {{ m[k] += i; }} m.b",
                  f"local m = {{a = 0, b = {z_l}}}; local k = \"b\"; for i = 0, {n - 1} do m[k] = m[k] + i end; "
                  "return m.b", n),
        ]
    return out + [
        Shape("array push",
              f"let a = []; for i in 0..{n} {{ a.push(i); }} a.len()",
              f"local a = {{}}; for i = 0, {n - 1} do a[#a + 1] = i end; return #a", n),
    ]


# Chains as assignment targets and as reads: the chain's depth crossed with
# its last link (an element by index, a property), the element's type and
# the statement (the element changed by its operator, or read into a sum);
# each reaches one element of a small table at every pass.
CHAIN_DEPTHS = [2, 3, 4]
CHAIN_STATEMENTS = ["+=", "read"]


def chain_shapes(n):
    out = []
    dims = [8, 4, 2, 2]
    for acc in ("int", "float"):
        z_v, z_l = acc_init(acc)
        for statement in CHAIN_STATEMENTS:
            for depth in CHAIN_DEPTHS:
                # By index at every link: a table of `depth` dimensions.
                build_v, build_l = z_v, z_l
                for k in reversed(range(depth)):
                    build_v = "[" + ", ".join([build_v] * dims[k]) + "]"
                    build_l = "{" + ", ".join([build_l] * dims[k]) + "}"
                idx_v = "".join(f"[i % {dims[k]}]" for k in range(depth))
                locals_l = " ".join(f"local x{k} = i % {dims[k]} + 1;" for k in range(depth))
                idx_l = "".join(f"[x{k}]" for k in range(depth))
                last_v = "".join("[1]" for _ in range(depth))
                last_l = "".join("[2]" for _ in range(depth))
                if statement == "+=":
                    name = f"{acc} chain of {depth} indexes +="
                    body_v, body_l = f"g{idx_v} += i;", f"{locals_l} g{idx_l} = g{idx_l} + i"
                    end_v, end_l = f"g{last_v}", f"g{last_l}"
                else:
                    name = f"{acc} chain of {depth} indexes read"
                    body_v, body_l = f"s += g{idx_v};", f"{locals_l} s = s + g{idx_l}"
                    end_v, end_l = "s", "s"
                out.append(Shape(name,
                                 f"let g = {build_v}; let s = {z_v}; for i in 0..{n} {{ {body_v} }} {end_v}",
                                 f"local g = {build_l}; local s = {z_l}; for i = 0, {n - 1} do {body_l} end; "
                                 f"return {end_l}", n))
                # Ending in a property: rows of maps, under maps' entries when deeper.
                heads = {2: ("m", "m"), 3: ("m.rows", "m.rows"), 4: ("m.t.rows", "m.t.rows")}
                head_v, head_l = heads[depth]
                inits_v = {2: "let m = [];", 3: "let m = #{rows: []};", 4: "let m = #{t: #{rows: []}};"}
                inits_l = {2: "local m = {};", 3: "local m = {rows = {}};", 4: "local m = {t = {rows = {}}};"}
                init_v = f"{inits_v[depth]} for q in 0..8 {{ {head_v}.push(#{{v: {z_v}}}); }}"
                init_l = f"{inits_l[depth]} for q = 1, 8 do {head_l}[q] = {{v = {z_l}}} end;"
                if statement == "+=":
                    name = f"{acc} chain of {depth} to a property +="
                    body_v = f"{head_v}[i % 8].v += i;"
                    body_l = f"local r = {head_l}[i % 8 + 1]; r.v = r.v + i"
                    end_v, end_l = f"{head_v}[5].v", f"{head_l}[6].v"
                else:
                    name = f"{acc} chain of {depth} to a property read"
                    body_v = f"s += {head_v}[i % 8].v;"
                    body_l = f"s = s + {head_l}[i % 8 + 1].v"
                    end_v, end_l = "s", "s"
                out.append(Shape(name,
                                 f"{init_v} let s = {z_v}; for i in 0..{n} {{ {body_v} }} {end_v}",
                                 f"{init_l} local s = {z_l}; for i = 0, {n - 1} do {body_l} end; return {end_l}", n))
    return out


def string_shapes(n):
    outer = n // 10
    # The append by op-assignment and by the operator.
    forms = {"": "t += j;", " by +": "t = t + j;"}
    return [
        Shape(f"string building{suffix}",
              f"let s = 0; for i in 0..{outer} {{ let t = \"\"; for j in 0..10 {{ {grow} }} s += t.len(); }} s",
              f"local s = 0; for i = 0, {outer - 1} do local t = \"\"; for j = 0, 9 do t = t .. j end; "
              "s = s + #t end; return s", n)
        for suffix, grow in forms.items()
    ] + [
        # The length asked at every pass of a string that grows by it, and
        # a character read by index from a long string (Lua's buffer is a
        # table joined once: `..` in a loop copies the whole string).
        Shape("string length in a loop",
              f"let h = \"\"; while h.len() < {n} {{ h += \"ab\"; }} h.len()",
              f"local parts, len = {{}}, 0; while len < {n} do parts[#parts + 1] = \"ab\"; len = len + 2 end; "
              "return #table.concat(parts)", n // 2),
        Shape("string index in a loop",
              f"let s = \"\"; for j in 0..1000 {{ s += \"x\"; }} let c = 0; "
              f"for i in 0..{n} {{ if s[i % 1000] == 'x' {{ c += 1; }} }} c",
              f"local t = {{}}; for j = 1, 1000 do t[j] = \"x\" end; local s = table.concat(t); local c = 0; "
              f"for i = 0, {n - 1} do local k = i % 1000 + 1; if string.sub(s, k, k) == \"x\" then c = c + 1 end end; "
              "return c", n),
    ]


def built_value_shapes(n):
    # A value built at every pass, crossed with how many items (or
    # captured locals) it has: an array literal, a map literal, an
    # interpolated string and a closure that is then called.
    out = []
    for w in BUILT_WIDTHS:
        items_v = ", ".join(f"i + {k}" for k in range(w))
        entries_v = ", ".join(f"k{k}: i + {k}" for k in range(w))
        entries_l = ", ".join(f"k{k} = i + {k}" for k in range(w))
        parts_v = "-".join(f"${{i + {k}}}" for k in range(w))
        parts_l = ' .. "-" .. '.join(f"tostring(i + {k})" for k in range(w))
        locals_v = " ".join(f"let c{k} = i + {k};" for k in range(w))
        locals_l = " ".join(f"local c{k} = i + {k};" for k in range(w))
        sum_c = " + ".join(f"c{k}" for k in range(w))
        out += [
            Shape(f"array literal of {w}",
                  f"let s = 0; for i in 0..{n} {{ let a = [{items_v}]; s += a.len(); }} s",
                  f"local s = 0; for i = 0, {n - 1} do local a = {{{items_v}}}; s = s + #a end; return s", n),
            Shape(f"map literal of {w}",
                  f"let s = 0; for i in 0..{n} {{ let m = #{{{entries_v}}}; s += m.len(); }} s",
                  f"local s = 0; for i = 0, {n - 1} do local m = {{{entries_l}}}; if m then s = s + {w} end end; "
                  "return s", n),
            Shape(f"interpolated string of {w}",
                  f"let s = 0; for i in 0..{n} {{ let t = `{parts_v}`; s += t.len(); }} s",
                  f"local s = 0; for i = 0, {n - 1} do local t = {parts_l}; s = s + #t end; return s", n),
            Shape(f"closure of {w} made and called",
                  f"let s = 0; for i in 0..{n} {{ {locals_v} let f = |x| x + {sum_c}; s += f.call(1); }} s",
                  f"local s = 0; for i = 0, {n - 1} do {locals_l} local f = function(x) return x + {sum_c} end; "
                  "s = s + f(1) end; return s", n),
        ]
    return out


def callback_shapes(n):
    # Callbacks of the array functions, crossed with the callback's form: a
    # closure, a closure capturing a local, a named function given by its
    # name (the older string form), by `Fn("name")` written at the call, and
    # by a function pointer kept in a variable.
    m = max(1000, n // 4)
    make_v = f"let a = []; for i in 0..{m} {{ a.push((i * 7919) % 1000); }}"
    make_l = f"local a = {{}}; for i = 0, {m - 1} do a[#a + 1] = (i * 7919) % 1000 end"
    natives = [
        # (name, params, vesk body, Lua body, vesk use, Lua use)
        ("map", "x", "x * k + 1", "return x * k + 1", "a.map($).len()",
         "local b = {}; for i = 1, #a do b[i] = f(a[i]) end; return #b"),
        ("filter", "x", "x % k == 0", "return x % k == 0", "a.filter($).len()",
         "local c = 0; for i = 1, #a do if f(a[i]) then c = c + 1 end end; return c"),
        ("reduce", "s, x", "s + x * k", "return s + x * k", "a.reduce($, 0)",
         "local s = 0; for i = 1, #a do s = f(s, a[i]) end; return s"),
        ("sort comparer", "x, y", "(x - y) * k", "return (x - y) * k < 0", "{ a.sort($); a[0] + a[a.len() - 1] }",
         "table.sort(a, f); return a[1] + a[#a]"),
    ]
    named = {"named function": '"cb"', "Fn": 'Fn("cb")', "function pointer": "f"}
    out = []
    for name, params, body_v, body_l, use_v, use_l in natives:
        for form in ("closure", "capturing closure") + tuple(named):
            k = "1" if form == "closure" else "2"
            body_v_k = body_v.replace("k", k) if form == "closure" else body_v
            body_l_k = body_l.replace("k", k) if form == "closure" else body_l
            if form in named:
                head_v = f"const k = 2; fn cb({params}) {{ {body_v_k.replace('k', 'global::k')} }} "
                if form == "function pointer":
                    head_v += 'let f = Fn("cb"); '
                callback = named[form]
            else:
                head_v = "let k = 2; " if form == "capturing closure" else ""
                callback = f"|{params}| {body_v_k}"
            head_l = "local k = 2; " if form != "closure" else ""
            out.append(Shape(f"callback {name} by {form}",
                             f"{head_v}{make_v} {use_v.replace('$', callback)}",
                             f"{head_l}{make_l}; local f = function({params}) {body_l_k} end; {use_l}", m))
    return out


def shapes(scale):
    n = max(1000, int(N * scale))
    return (arith_shapes(n) + comparison_shapes(n) + nesting_shapes(n) + call_shapes(n) + loop_shapes(n)
            + control_shapes(n) + element_shapes(n) + chain_shapes(n) + string_shapes(n) + built_value_shapes(n)
            + callback_shapes(n))


LUA_SERVER = r"""
local shapes = dofile(arg[1])
for name in io.lines() do
  local f = shapes[name]
  local t0 = os.clock()
  local v = f()
  local dt = os.clock() - t0
  if math.type(v) == "float" then v = string.format("%.17g", v) else v = tostring(v) end
  io.write(string.format("%.9f", dt), " ", v, "\n")
  io.flush()
end
"""


def same_value(a, b):
    try:
        x, y = float(a), float(b)
    except (TypeError, ValueError):
        return str(a) == str(b)
    return x == y or abs(x - y) <= 1e-9 * max(abs(x), abs(y))


def measure(todo, rounds):
    """Runs every shape of `todo` on both sides `rounds` times, the side that
    goes first alternating from round to round, and stops the run on the
    first shape whose two values differ. Returns {name: (vesk seconds, Lua
    seconds)} and the one-minute load average at the start and the end."""
    import knotwarden as kw

    g = kw.Graph.tinkerpop_modern()
    g.set_limits(unlimited=True)

    with tempfile.TemporaryDirectory() as tmp:
        chunk = os.path.join(tmp, "shapes.lua")
        with open(chunk, "w") as out:
            out.write("local shapes = {}\n")
            for s in todo:
                out.write(f"shapes[{s.name!r}] = function() {s.lua} end\n")
            out.write("return shapes\n")
        server = os.path.join(tmp, "server.lua")
        with open(server, "w") as out:
            out.write(LUA_SERVER)
        lua = subprocess.Popen(["lua5.4", server, chunk], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def run_lua(s):
            lua.stdin.write(s.name + "\n")
            lua.stdin.flush()
            secs, value = lua.stdout.readline().split(" ", 1)
            return float(secs), value.strip()

        def run_vesk(s):
            t0 = time.process_time()
            v = g.execute(s.vesk)
            return time.process_time() - t0, v

        load_start = os.getloadavg()[0]
        times = {s.name: ([], []) for s in todo}
        for r in range(rounds):
            for s in todo:
                sides = [(0, run_vesk), (1, run_lua)]
                if r % 2:
                    sides.reverse()
                values = {}
                for side, run in sides:
                    secs, v = run(s)
                    times[s.name][side].append(secs)
                    values[side] = v
                if not same_value(values[0], values[1]):
                    sys.exit(f"{s.name}: vesk gave {values[0]!r}, Lua {values[1]!r}\n  {s.vesk}")
        lua.stdin.close()
        lua.wait()
        load_end = os.getloadavg()[0]
    return times, load_start, load_end


def ratio(times, s):
    """vesk's median over Lua's median for one shape."""
    v, l = times[s.name]
    return statistics.median(v) / statistics.median(l)


def print_table(todo, times, rounds, load_start, load_end):
    print(f"rounds {rounds}, load average {load_start:.2f} at the start, {load_end:.2f} at the end")
    print()
    print("| shape | passes | vesk median / min ms | Lua median / min ms | ÷ Lua (median) |")
    print("|---|---|---|---|---|")
    for s in todo:
        v, l = times[s.name]
        print(f"| `{s.name}` | {s.n} | {statistics.median(v) * 1e3:.1f} / {min(v) * 1e3:.1f} | "
              f"{statistics.median(l) * 1e3:.1f} / {min(l) * 1e3:.1f} | {ratio(times, s):.2f}× |")
    print()


def list_or_measure(todo, args, label=lambda s: s.name):
    """The shapes' scripts printed where --list asks for them (None), else
    the shapes measured, their table printed and their times answered."""
    if args.list:
        for s in todo:
            print(f"{label(s)}\n  vesk: {s.vesk}\n  lua:  {s.lua}")
        return None
    times, load_start, load_end = measure(todo, args.rounds)
    print_table(todo, times, args.rounds, load_start, load_end)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", default="")
    ap.add_argument("--list", action="store_true", help="print the shapes' scripts and stop")
    a = ap.parse_args()

    todo = [s for s in shapes(a.scale) if a.only in s.name]
    times = list_or_measure(todo, a)
    if times is None:
        return
    worst = max(ratio(times, s) for s in todo)
    print(f"worst ratio {worst:.2f}× (shapes within 3×: {sum(ratio(times, s) <= 3 for s in todo)} of {len(todo)})")


if __name__ == "__main__":
    main()
