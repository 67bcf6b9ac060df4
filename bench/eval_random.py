"""The evaluator beside Lua 5.4 on programs generated at random (nothing
asserted): where bench/eval_neighbours.py measures one statement in a loop
at a time, each program here mixes several, drawn from these dimensions:

- the accumulator's type: integer, float or string;
- the outer loop: a range, a while loop, for ... in over an array or over a
  map's values;
- nested ifs, 1 to 6 deep, on conditions joined by && / || / !, with an
  else at some levels;
- the statements, each giving a term the accumulator takes: arithmetic, a
  named function, a closure through .call, Fn("name").call (made at the
  call or kept in a variable), call(f, ...), a closure capturing a local of
  its maker's with 0 to 6 arguments (through .call or call(f, ...)), switch,
  try with a throw at some passes, array and map element updates, string
  building, recursion.

Each program is written twice, as a vesk script run through graph.execute
and as a Lua function, and both must give the same value (an integer, a
float, or the string itself). The passes of each program are chosen so that
Lua takes about a third of a second (within 0.2-2 s), from a short timed
run of Lua first, rounded so that the same seed gives the same programs on
most machines. The measuring is bench/eval_neighbours.py's: CPU time of
graph.execute, Lua's os.clock in one Lua process, rounds alternating which
side goes first.

    python3 bench/eval_random.py [--seed S] [--programs N] [--rounds R] [--list]

Run it with the release module on the import path
(PYTHONPATH=build/release/python).
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

from eval_neighbours import Shape, list_or_measure, ratio

ACCUMULATORS = ["int", "float", "string"]
OUTER_LOOPS = ["range", "while", "for in array", "for in map"]
NESTING = range(1, 7)
STATEMENTS = [
    "arithmetic", "named call", "closure.call", "Fn.call", "Fn pointer.call", "call(f, ...)",
    "capturing closure", "switch", "try", "array element", "map element", "string building", "recursion",
]
CLOSURE_ARITIES = range(0, 7)
# Every integer term stays below this, and the integer accumulator is kept
# under MODULUS, so no program overflows on either side.
TERM = 1000
MODULUS = 1_000_003
LUA_TARGET_SECONDS = 0.35
# The outer passes are a multiple of the for ... in loops' length.
SIDE = 1000


class Program:
    """One generated program: vesk and Lua text growing side by side."""

    def __init__(self, rng, acc, outer, depth):
        self.rng = rng
        self.acc = acc
        self.outer = outer
        self.depth = depth
        self.head_v, self.head_l = [], []  # functions, closures, containers
        self.finals = []  # (vesk, Lua) integer terms read after the loop
        self.counter = 0
        self.kinds = []

    def fresh(self, stem):
        self.counter += 1
        return f"{stem}{self.counter}"

    def idx(self, k):
        """An index below k from the loop variable, the same on both sides."""
        return f"i % {k}"

    def condition(self):
        """A condition true at most passes, of one to three comparisons."""
        rng = self.rng

        def comparison():
            k = rng.choice([3, 5, 7, 11, 13])
            r = rng.randrange(k)
            op = rng.choice(["!=", "!=", ">=", "<="])
            if op == ">=":
                r = min(r, 1)
            if op == "<=":
                r = max(r, k - 2)
            return f"i % {k} {op} {r}", f"i % {k} {'~=' if op == '!=' else op} {r}"

        form = rng.choice(["one", "&&", "||", "!", "&& ||"])
        a_v, a_l = comparison()
        if form == "one":
            return a_v, a_l
        b_v, b_l = comparison()
        if form == "&&":
            return f"{a_v} && {b_v}", f"{a_l} and {b_l}"
        if form == "||":
            return f"{a_v} || i % 2 == 0", f"{a_l} or i % 2 == 0"
        if form == "!":
            k = rng.choice([5, 7, 11])
            return f"!(i % {k} == {k - 2})", f"not (i % {k} == {k - 2})"
        c_v, c_l = comparison()
        return f"({a_v} && {b_v}) || {c_v}", f"({a_l} and {b_l}) or {c_l}"

    def take(self, w):
        """The accumulator taking the integer local w (0 <= w < TERM)."""
        if self.acc == "int":
            return f"acc = (acc + {w}) % {MODULUS};", f"acc = (acc + {w}) % {MODULUS}"
        if self.acc == "float":
            return f"acc += {w} * 0.25;", f"acc = acc + {w} * 0.25"
        return (f"acc += {w} % 10; if acc.len() >= 24 {{ acc = \"s\"; }}",
                f"acc = acc .. ({w} % 10); if #acc >= 24 then acc = \"s\" end")

    def args(self, k):
        picks = [self.idx(TERM), "i % 100", "3", "i % 7", "11", "i % 13"]
        return [picks[j % len(picks)] for j in range(k)]

    def fn_body(self, params):
        if not params:
            return "7"
        return "(" + " + ".join(params) + f" * 3) % {TERM}"

    def statement(self, kind):
        """One statement: (vesk, Lua), leaving its term in a fresh local."""
        rng = self.rng
        w = self.fresh("w")
        if kind == "arithmetic":
            a, b = rng.choice([3, 5, 7]), rng.choice([11, 13, 17])
            e = rng.choice([f"(i * {a} + {b}) % {TERM}", f"(i % {b}) * (i % {a}) + {a}",
                            f"(i % {b} + {TERM} - i % {a}) % {TERM}"])
            return f"let {w} = {e};", f"local {w} = {e}", w
        if kind in ("named call", "Fn.call", "Fn pointer.call"):
            k = rng.choice([1, 2, 3])
            f = self.fresh("f")
            params = [f"p{j}" for j in range(k)]
            self.head_v.append(f"fn {f}({', '.join(params)}) {{ {self.fn_body(params)} }}")
            self.head_l.append(f"local function {f}({', '.join(params)}) return {self.fn_body(params)} end")
            args = ", ".join(self.args(k))
            if kind == "named call":
                call_v = f"{f}({args})"
            elif kind == "Fn.call":
                call_v = f"Fn(\"{f}\").call({args})"
            else:
                ptr = self.fresh("ptr")
                self.head_v.append(f"let {ptr} = Fn(\"{f}\");")
                call_v = f"{ptr}.call({args})"
            return f"let {w} = {call_v};", f"local {w} = {f}({args})", w
        if kind in ("closure.call", "call(f, ...)", "capturing closure"):
            k = rng.choice(CLOSURE_ARITIES) if kind == "capturing closure" else rng.choice([1, 2])
            c = self.fresh("c")
            params = [f"p{j}" for j in range(k)]
            body = self.fn_body(params)
            if kind == "capturing closure":
                cap, value = self.fresh("cap"), rng.randrange(1, 9)
                self.head_v.append(f"let {cap} = {value};")
                self.head_l.append(f"local {cap} = {value}")
                body = f"({body} + {cap}) % {TERM}"
            self.head_v.append(f"let {c} = |{', '.join(params)}| {body};")
            self.head_l.append(f"local function {c}({', '.join(params)}) return {body} end")
            args = self.args(k)
            if kind == "closure.call" or (kind == "capturing closure" and rng.random() < 0.5):
                call_v = f"{c}.call({', '.join(args)})"
            else:
                call_v = f"call({', '.join([c] + args)})"
            return f"let {w} = {call_v};", f"local {w} = {c}({', '.join(args)})", w
        if kind == "switch":
            k = rng.choice([3, 4, 5])
            arms = [rng.choice(["1", "i % 5", "7", "i % 9 + 2", "3"]) for _ in range(k)]
            vesk = ", ".join(f"{j} => {arms[j]}" for j in range(k - 1)) + f", _ => {arms[-1]}"
            lua = f"local {w}; local sw = i % {k}; " + " else".join(
                f"if sw == {j} then {w} = {arms[j]}" for j in range(k - 1)) + f" else {w} = {arms[-1]} end"
            return f"let {w} = switch i % {k} {{ {vesk} }};", lua, w
        if kind == "try":
            t = self.fresh("try")
            every = rng.choice([13, 97, 1000])
            self.head_l.append(f"local function {t}(i) if i % {every} == 0 then error(i) end; return i % 9 end")
            return (f"let {w} = 0; try {{ if i % {every} == 0 {{ throw i; }} {w} = i % 9; }} "
                    f"catch (e) {{ {w} = 2; }}",
                    f"local ok{w}, r{w} = pcall({t}, i); local {w} = ok{w} and r{w} or 2", w)
        if kind == "array element":
            a = self.fresh("arr")
            n = rng.choice([8, 16, 64])
            self.head_v.append(f"let {a} = []; for q in 0..{n} {{ {a}.push(q); }}")
            self.head_l.append(f"local {a} = {{}}; for q = 0, {n - 1} do {a}[q + 1] = q end")
            self.finals.append((f"{a}[3]", f"{a}[4]"))
            return (f"{a}[i % {n}] = ({a}[i % {n}] + i) % {TERM}; let {w} = {a}[(i + 1) % {n}];",
                    f"local k{w} = i % {n} + 1; {a}[k{w}] = ({a}[k{w}] + i) % {TERM}; "
                    f"local {w} = {a}[(i + 1) % {n} + 1]", w)
        if kind == "map element":
            m = self.fresh("map")
            self.head_v.append(f"let {m} = #{{k0: 0, k1: 1, k2: 2, k3: 3, hits: 0}};")
            self.head_l.append(f"local {m} = {{k0 = 0, k1 = 1, k2 = 2, k3 = 3, hits = 0}}")
            self.finals.append((f"{m}.hits % {TERM}", f"{m}.hits % {TERM}"))
            return (f"let key{w} = \"k\" + i % 4; {m}[key{w}] = ({m}[key{w}] + i) % {TERM}; {m}.hits += 1; "
                    f"let {w} = {m}.k1;",
                    f"local key{w} = \"k\" .. (i % 4); {m}[key{w}] = ({m}[key{w}] + i) % {TERM}; "
                    f"{m}.hits = {m}.hits + 1; local {w} = {m}.k1", w)
        if kind == "string building":
            k = rng.choice([3, 5, 8])
            return (f"let t{w} = \"\"; for j in 0..(i % {k} + 1) {{ t{w} += j; }} let {w} = t{w}.len();",
                    f"local t{w} = \"\"; for j = 0, i % {k} do t{w} = t{w} .. j end; local {w} = #t{w}", w)
        if kind == "recursion":
            r = self.fresh("rec")
            depth = rng.choice([6, 8, 10])
            if rng.random() < 0.5:
                self.head_v.append(f"fn {r}(n) {{ if n == 0 {{ 0 }} else {{ n + {r}(n - 1) }} }}")
                self.head_l.append(f"local function {r}(n) if n == 0 then return 0 else return n + {r}(n - 1) end end")
            else:
                depth = 6
                self.head_v.append(f"fn {r}(n) {{ if n < 2 {{ n }} else {{ {r}(n - 1) + {r}(n - 2) }} }}")
                self.head_l.append(f"local function {r}(n) if n < 2 then return n else return {r}(n - 1) + {r}(n - 2) end end")
            return f"let {w} = {r}(i % {depth});", f"local {w} = {r}(i % {depth})", w
        raise ValueError(kind)

    def block(self, level):
        """The statements of one nesting level and, below it, the next."""
        rng = self.rng
        out_v, out_l = [], []
        for _ in range(rng.choice([1, 1, 2])):
            kind = rng.choice(STATEMENTS)
            self.kinds.append(kind)
            s_v, s_l, w = self.statement(kind)
            t_v, t_l = self.take(w)
            out_v += [s_v, t_v]
            out_l += [s_l, t_l]
        if level < self.depth:
            c_v, c_l = self.condition()
            in_v, in_l = self.block(level + 1)
            out_v.append(f"if {c_v} {{ {in_v} }}")
            out_l.append(f"if {c_l} then {in_l}")
            if rng.random() < 0.4:
                s_v, s_l, w = self.statement("arithmetic")
                t_v, t_l = self.take(w)
                out_v[-1] += f" else {{ {s_v} {t_v} }}"
                out_l[-1] += f" else {s_l}; {t_l}"
            out_l[-1] += " end"
        return " ".join(out_v), "; ".join(out_l)

    def text(self, passes):
        body_v, body_l = self.block(1)
        init_v, init_l = {"int": ("0", "0"), "float": ("0.0", "0.0"), "string": ('"s"', '"s"')}[self.acc]
        rounds = passes // SIDE
        if self.outer == "range":
            loop_v = f"for i in 0..{passes} {{ {body_v} }}"
            loop_l = f"for i = 0, {passes - 1} do {body_l} end"
        elif self.outer == "while":
            loop_v = f"let i = 0; while i < {passes} {{ {body_v} i += 1; }}"
            loop_l = f"local i = 0; while i < {passes} do {body_l}; i = i + 1 end"
        elif self.outer == "for in array":
            loop_v = (f"let outer = []; for q in 0..{SIDE} {{ outer.push(q); }} "
                      f"for r in 0..{rounds} {{ for i in outer {{ {body_v} }} }}")
            loop_l = (f"local outer = {{}}; for q = 0, {SIDE - 1} do outer[q + 1] = q end; "
                      f"for r = 1, {rounds} do for _, i in ipairs(outer) do {body_l} end end")
        else:
            # Keys that sort as their numbers, so that vesk's map order (by
            # key) and Lua's walk of the same keys in that order agree.
            loop_v = (f"let outer = #{{}}; for q in 0..{SIDE} {{ outer[\"k\" + (10000 + q)] = q; }} "
                      f"for r in 0..{rounds} {{ for i in outer.values() {{ {body_v} }} }}")
            loop_l = (f"local outer, keys = {{}}, {{}}; for q = 0, {SIDE - 1} do keys[q + 1] = \"k\" .. (10000 + q); "
                      f"outer[keys[q + 1]] = q end; "
                      f"for r = 1, {rounds} do for _, key in ipairs(keys) do local i = outer[key]; {body_l} end end")
        # The containers' last state read into the value: the integer terms
        # added, or for a string accumulator appended after a colon each.
        if self.acc == "string":
            fin_v = "".join([" acc"] + [f" + \":\" + ({v})" for v, _ in self.finals])
            fin_l = "".join(["acc"] + [f" .. \":\" .. ({l})" for _, l in self.finals])
        else:
            fin_v = " + ".join(["acc"] + [f"({v})" for v, _ in self.finals])
            fin_l = " + ".join(["acc"] + [f"({l})" for _, l in self.finals])
        vesk = " ".join(self.head_v) + f" let acc = {init_v}; {loop_v} {fin_v}"
        lua = "; ".join(self.head_l + [f"local acc = {init_l}", loop_l, f"return {fin_l}"])
        return vesk, lua


def make_programs(seed, count):
    """The programs' specifications, in a fixed order: every accumulator and
    outer loop comes round in turn, the rest is drawn from each program's
    own generator, seeded from the seed and the program's number."""
    return [(k, ACCUMULATORS[k % len(ACCUMULATORS)],
             OUTER_LOOPS[(k // len(ACCUMULATORS)) % len(OUTER_LOOPS)], f"{seed}/{k}") for k in range(count)]


def build(spec, passes):
    k, acc, outer, seed = spec
    rng = random.Random(seed)
    p = Program(rng, acc, outer, rng.choice(NESTING))
    vesk, lua = p.text(passes)
    name = f"p{k:02d} {acc} {outer} d{p.depth}: " + ", ".join(dict.fromkeys(p.kinds))
    return Shape(name, vesk, lua, passes)


def lua_seconds(lua_body):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(f"local function prog() {lua_body} end\n"
                "local t0 = os.clock(); prog(); io.write(string.format('%.6f', os.clock() - t0))\n")
        path = f.name
    try:
        out = subprocess.run(["lua5.4", path], capture_output=True, text=True, check=True)
    except subprocess.CalledProcessError as e:
        sys.exit(f"Lua failed on a generated program: {e.stderr}\n{lua_body}")
    finally:
        os.unlink(path)
    return float(out.stdout)


# Passes are rounded to these steps (times a power of ten), so a run on a
# machine a little faster or slower makes the same programs.
NICE = [1, 1.5, 2, 3, 5, 7]


def nice(n):
    exp = 10 ** (len(str(int(n))) - 1)
    best = min((abs(n - m * e), int(m * e)) for e in (exp // 10 or 1, exp, exp * 10) for m in NICE)[1]
    return max(SIDE, best // SIDE * SIDE)


def calibrate(spec):
    """The passes that make Lua take about LUA_TARGET_SECONDS."""
    passes = 10 * SIDE
    for _ in range(4):
        secs = lua_seconds(build(spec, passes).lua)
        if secs >= 0.05:
            break
        passes *= 10
    return nice(passes * LUA_TARGET_SECONDS / max(secs, 1e-6))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=2027)
    ap.add_argument("--programs", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="", help="run only the programs whose name holds this")
    ap.add_argument("--list", action="store_true", help="print the programs and stop")
    a = ap.parse_args()

    specs = make_programs(a.seed, a.programs)
    todo = [build(spec, calibrate(spec)) for spec in specs]
    todo = [s for s in todo if a.only in s.name]
    times = list_or_measure(todo, a, lambda s: f"{s.name} ({s.n} passes)")
    if times is None:
        return
    lua_medians = [statistics.median(times[s.name][1]) for s in todo]
    outside = [s.name for s, t in zip(todo, lua_medians) if not 0.2 <= t <= 2.0]
    ratios = sorted(ratio(times, s) for s in todo)
    p90 = ratios[min(len(ratios) - 1, int(round(0.9 * (len(ratios) - 1))))]
    print(f"vesk ÷ Lua over {len(todo)} programs: min {ratios[0]:.2f}, median {statistics.median(ratios):.2f}, "
          f"p90 {p90:.2f}, max {ratios[-1]:.2f}; above 3×: {sum(r > 3 for r in ratios)}, "
          f"above 2×: {sum(r > 2 for r in ratios)}, above 1.5×: {sum(r > 1.5 for r in ratios)}")
    for acc in ACCUMULATORS:
        rs = [ratio(times, s) for s in todo if f" {acc} " in s.name]
        if rs:
            print(f"  accumulator {acc}: median {statistics.median(rs):.2f}, max {max(rs):.2f}")
    for outer in OUTER_LOOPS:
        rs = [ratio(times, s) for s in todo if f" {outer} d" in s.name]
        if rs:
            print(f"  outer loop {outer}: median {statistics.median(rs):.2f}, max {max(rs):.2f}")
    if outside:
        print(f"Lua outside 0.2-2 s: {', '.join(outside)}")
    print()
    print("The ten worst:")
    for s in sorted(todo, key=lambda s: -ratio(times, s))[:10]:
        print(f"- {ratio(times, s):.2f}× `{s.name}`")


if __name__ == "__main__":
    main()
