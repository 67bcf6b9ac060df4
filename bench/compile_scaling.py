"""How the compile of a long script grows with its length (nothing asserted).

Each shape is a script of N lines built from four dimensions, run through
graph.execute as a user meets it; the table gives, at each N, the CPU time
a line (the median of the rounds, and the min) and the peak memory a line,
and the ratio of the last N's median to the first's. A shape that compiles
in linear time keeps both figures flat as N grows.

The dimensions:
  - the statement kind on each line: `let`, `const`, an assignment, an
    `if`/`else`, a `while`, a `for .. in` over an array, a `switch`, a
    `try`, a function definition, a capturing closure, closures nested in
    closures, a call with 0 to 6 arguments, map and array literals, and a
    string built of pieces;
  - the nesting depth (1, 4, 16): the kinds that nest (`if`, `while`,
    `for .. in`, `switch`, `try`, nested closures) nest in themselves, the
    function definitions nest `if`s in their bodies, the other kinds stand
    inside that many `for` loops run once (depth 1 is no loop);
  - the number of distinct names the lines use: few (8) or many (a tenth
    of the lines, at most 10^4: 10^4 from 10^5 lines on): the variables
    read and written, the constants, or the functions called. Every one is
    declared (defined) in a prelude, one line a name, that counts among the
    lines;
  - or, in place of a statement kind, an element kind: one construct whose
    elements are the lines (the arms of one `switch`, literal or guarded
    on a few keys, the items of one array or map literal, the lines of one
    text literal), or constructs held to the depth limit whose pieces are
    the lines (`&&` chains of 48 operands, blocks nested 24 deep, which a
    function body takes too); these
    take no depth;
  - where the lines stand: at the top level (compiled and run once; the
    run of each line is a few instructions, and the loops run at most
    once), or in a function no one calls (the compile alone: parser,
    optimizer, binder and the emitter of every function and loop).

Each shape and length runs in a process of its own (its own heap, the
module loaded and one small untimed script run first), its rounds one
after another; the peak memory is the growth of the process's maximum
resident size over the first round.

    python3 bench/compile_scaling.py [--rounds N] [--lines 1000,10000,100000]
        [--only WORD[,WORD..]] [--kinds K,..] [--depths 1,4,16] [--names few,many]
        [--places top,uncalled]
    python3 bench/compile_scaling.py --instructions [the same selection]
    python3 bench/compile_scaling.py --print KIND DEPTH NAMES PLACE N   # the script

--instructions counts, under valgrind's callgrind, the instructions a line
of the compile alone (knotwarden::engine::compile) and of the whole
execute (one round), less those of a script of one line, in place of the
times: a count that is load- and cache-independent, so that a count a
line that grows with N is work that grows (a scan of a growing table, a
copy), where a flat count with a growing time is the caches.

Run it with the release module on the import path
(PYTHONPATH=build/release/python).
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

FEW = 8
MANY = 10_000
BODY_PER_NEST = 8  # statements of the kind in each innermost body


class Names:
    """The names of one script: `count` variables (v), constants (c) and
    functions of each arity (h<k>_)."""

    def __init__(self, names, n):
        # (Many is a tenth of the lines, at most MANY, so that the prelude
        # is the same share of every length up to 10^5 lines.)
        self.count = FEW if names == "few" else max(FEW, min(MANY, n // 10))

    # Names and numbers are written at one width at every length, so that
    # a longer script's lines are no longer to read.
    def v(self, i):
        return f"v{i % self.count:04d}"

    def c(self, i):
        return f"c{i % self.count:04d}"


def num(i):
    """A number of the line, four digits at any length."""
    return 1000 + i % 9000


def call_args(k, y, i):
    return ", ".join([y] + [str(num(i + a)) for a in range(1, k)]) if k else ""


def prelude(kind, names):
    """The declarations every line may read: one line each."""
    out = []
    if kind == "const":
        out += [f"const {names.c(j)} = {num(j)};" for j in range(names.count)]
    elif kind.startswith("call "):
        k = int(kind.split()[1])
        params = ", ".join(f"a{a}" for a in range(k))
        total = " + ".join([f"a{a}" for a in range(k)] + ["1"])
        out += [f"fn h{k}_{j:04d}({params}) {{ {total} }}" for j in range(names.count)]
    elif kind == "fn definition":
        out += [f"fn g{j:04d}(a) {{ a + {num(j)} }}" for j in range(names.count)]
    if kind == "string building":
        out += [f"let {names.v(j)} = {num(j)}; let w{names.v(j)[1:]} = \"\";" for j in range(names.count)]
    elif kind not in ("const", "fn definition"):
        out += [f"let {names.v(j)} = {num(j)};" for j in range(names.count)]
    return out


# Each kind: (a line i of it, given its names x and y), and for the kinds
# that nest in themselves, (the opening, the closing) of a level around an
# inner body.
def line(kind, nm, i):
    x, y, n = nm.v(i), nm.v(i + 1), num(i)
    if kind == "let":
        return f"let {x} = {y} + {n};"
    if kind == "const":
        return f"const {nm.c(i)} = {nm.c(i + 1)} + 1;"
    if kind == "assign":
        return f"{x} = {y} + {n};"
    if kind == "if/else":
        return f"if {x} > {n} {{ {x} = {y} + 1; }} else {{ {y} = {x} - 1; }}"
    if kind == "while":
        return f"while {x} < 0 {{ {x} = {x} + 1; }}"
    if kind == "for in":
        return f"for e in [{n}] {{ {x} = {y} + e; }}"
    if kind == "switch":
        return f"switch {x} % 3 {{ 0 => {x} = {y} + 1, 1 => {y} = {x}, _ => {x} = {n} }}"
    if kind == "try":
        return f"try {{ {x} = {y} + {n}; }} catch (e) {{ {x} = 0; }}"
    if kind == "fn definition":
        callee = f"g{i % nm.count:04d}"
        return f"fn f{i:07d}(a) {{ {callee}(a) + {n} }}"
    if kind == "capturing closure":
        return f"let {x} = |p| p + {y};"
    if kind == "nested closure":
        return f"let {x} = |p| |q| p + q + {y};"
    if kind.startswith("call "):
        k = int(kind.split()[1])
        return f"{x} = h{k}_{i % nm.count:04d}({call_args(k, y, i)});"
    if kind == "map/array literal":
        return f"let {x}m = #{{a: {y}, b: [{y}, {n}, \"s\"], c: #{{d: [{n}]}}}};"
    if kind == "string building":
        return f"w{x[1:]} = \"a\" + {y} + `b${{{y}}}c` + {n};"
    raise ValueError(kind)


def level(kind, nm, i, depth):
    """(open, close) of one nesting level for the kinds that nest in
    themselves; None for the others."""
    x, y, n = nm.v(i), nm.v(i + 1), num(i)
    if kind == "if/else":
        return f"if {x} > {n} {{", f"}} else {{ {y} = {x} - 1; }}"
    if kind == "while":
        return f"while {x} < 0 {{ {x} = {x} + 1;", "}"
    if kind == "for in":
        return f"for e{depth} in [{n}] {{", "}"
    if kind == "switch":
        return f"switch {x} % 3 {{ 0 => {{", f"}}, _ => {x} = {n} }}"
    if kind == "try":
        return "try {", "} catch (e) { " + f"{x} = 0; }}"
    if kind == "fn definition":
        return f"if a > {depth} {{", "}"
    return None


ELEMENT_KINDS = ["switch arms", "guarded arms", "array items", "map entries", "text lines", "and chains",
                 "nested blocks"]
KINDS = ["let", "const", "assign", "if/else", "while", "for in", "switch", "try", "fn definition",
         "capturing closure", "nested closure"] + [f"call {k}" for k in range(7)] + \
        ["map/array literal", "string building"] + ELEMENT_KINDS
DEPTHS = [1, 4, 16]
NAMES = ["few", "many"]
PLACES = ["top", "uncalled"]


def nested_closure_line(nm, i, depth):
    # depth + 1 closures, each the one before's body, the last reading x.
    params = [f"p{d}" for d in range(depth + 1)]
    return f"let {nm.v(i)} = " + " ".join(f"|{p}|" for p in params) + " " + " + ".join(params + [nm.v(i + 1)]) + ";"


def element_lines(kind, nm, out, n):
    """The lines of an element kind after the prelude `out`, up to n."""
    one = {"switch arms": (f"let r = switch {nm.v(0)} {{", lambda i: f"{i} => {num(i)},", "_ => 0 };"),
           "guarded arms": (f"let r = switch {nm.v(0)} {{", lambda i: f"{i % 8} if {nm.v(i)} > {num(i)} => {i},",
                            "_ => 0 };"),
           "array items": ("let a = [", lambda i: f"{nm.v(i)},", "0];"),
           "map entries": ("let m = #{", lambda i: f"k{i}: {nm.v(i)},", "z: 0};"),
           "text lines": ("let t = `", lambda i: f"line {num(i)} of the text", "`;")}
    if kind in one:
        opening, item, closing = one[kind]
        out.append(opening)
        out += [item(i) for i in range(max(0, n - len(out) - 1))]
        out.append(closing)
        return out
    i = 0
    while len(out) < n:
        if kind == "and chains":
            out.append(f"let b = {nm.v(i)} > 0")
            out += [f"&& {nm.v(i + k)} > {num(i + k)}" for k in range(1, 48)]
            out.append(";")
            i += 48
        else:
            out += ["{"] * 24 + ["1"] + ["}"] * 24
    return out


def script_lines(kind, depth, names, place, n):
    nm = Names(names, n)
    out = prelude(kind, nm)
    if kind in ELEMENT_KINDS:
        out = element_lines(kind, nm, out, n)
    i = 0
    while kind not in ELEMENT_KINDS and len(out) < n:
        if kind == "nested closure":
            out.append(nested_closure_line(nm, i, depth))
            i += 1
            continue
        if kind == "fn definition":
            # Functions stand at the top level: the nesting is in their bodies.
            opens = [level(kind, nm, i, d) for d in range(depth - 1)]
            out.append(f"fn f{i:07d}(a) {{ let s = a;")
            out += [o for o, _ in opens]
            for _ in range(BODY_PER_NEST):
                out.append(f"s = g{i % nm.count:04d}(s) + {num(i)};")
                i += 1
            out += [c for _, c in reversed(opens)]
            out.append("s }")
            continue
        if depth == 1:
            out.append(line(kind, nm, i))
            i += 1
            continue
        lv = level(kind, nm, i, 0)
        if lv is None:
            opens = [(f"for o{d} in 0..1 {{", "}") for d in range(depth - 1)]
        else:
            opens = [level(kind, nm, i + d, d) for d in range(depth - 1)]
        out += [o for o, _ in opens]
        for _ in range(BODY_PER_NEST):
            out.append(line(kind, nm, i))
            i += 1
        out += [c for _, c in reversed(opens)]
    if place == "uncalled" and kind != "fn definition":
        # A function's lines are compiled, never run; its prelude goes in
        # with them (the functions of the call kinds stay outside).
        fns = [s for s in out if s.startswith("fn ")]
        rest = [s for s in out if not s.startswith("fn ")]
        out = fns + ["fn lines() {"] + rest + ["0 }"]
    out.append("0")
    return out


def script(kind, depth, names, place, n):
    return "\n".join(script_lines(kind, depth, names, place, n))


def child(kind, depth, names, place, n, rounds):
    """Runs one shape at one length in this process: its own heap, so that
    what an earlier, longer script left to free is not charged to it."""
    import knotwarden

    graph = knotwarden.Graph()
    # (The run of 10^6 lines of calls takes more operations than the
    # default limit lets a script; the compile's limits stay.)
    graph.set_limits(unlimited=True)
    graph.execute(script("capturing closure", 1, "few", "top", 100))  # the first run's set-up, untimed
    text = script(kind, depth, names, place, n)
    lines = text.count("\n") + 1
    times = []
    peak = 0
    for r in range(rounds):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.process_time()
        try:
            # (Each round's text its own: a short text compiled once is
            # kept, and the rounds after would time the kept tree.)
            graph.execute(text + f"\n// round {r}")
        except knotwarden.KnotwardenError as e:
            # (Nested deeper than the default limits let a function body.)
            print("refused", str(e).replace(" ", "_")[:120])
            return
        times.append(time.process_time() - start)
        if r == 0:
            peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    print(lines, min(times), statistics.median(times), peak)


def instructions_child(path):
    import knotwarden

    graph = knotwarden.Graph()
    graph.execute(script("capturing closure", 1, "few", "top", 100))
    with open(path) as f:
        text = f.read()
    try:
        graph.execute(text)
    except knotwarden.KnotwardenError:
        pass


def compile_instructions(text, work):
    """The instructions of one script: of its compile and of its whole
    execute (the compile, the run, the answer), and its lines; None where a
    default limit refuses it."""
    src = os.path.join(work, "script.vesk")
    out = os.path.join(work, "callgrind.out")
    with open(src, "w") as f:
        f.write(text)
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
                    "--toggle-collect=knotwarden::python::*graph_execute_method(*", sys.executable, __file__,
                    "--instructions-child", src], check=True, capture_output=True)
    listing = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out], check=True,
                             capture_output=True, text=True).stdout
    os.unlink(out)
    total = compile_total = None
    for row in listing.splitlines():
        if "PROGRAM TOTALS" in row:
            total = int(row.split()[0].replace(",", ""))
        elif "knotwarden::engine::compile(" in row and compile_total is None:
            compile_total = int(row.split()[0].replace(",", ""))
    return compile_total, total, text.count("\n") + 1


def selected(only, kinds, depths, names, places):
    words = [w for w in only.split(",") if w]
    for kind in kinds:
        for depth in depths if kind not in ELEMENT_KINDS else [1]:
            for nm in names:
                for place in places:
                    name = f"{kind}, depth {depth}, {nm} names, {place}"
                    if words and not any(w in name for w in words):
                        continue
                    yield name, kind, depth, nm, place


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--lines", default="1000,10000,100000")
    ap.add_argument("--only", default="", help="comma-separated words; a shape whose name holds any is run")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--depths", default=",".join(map(str, DEPTHS)))
    ap.add_argument("--names", default=",".join(NAMES))
    ap.add_argument("--places", default=",".join(PLACES))
    ap.add_argument("--instructions", action="store_true")
    ap.add_argument("--instructions-child")
    ap.add_argument("--child", nargs=5)
    ap.add_argument("--print", nargs=5)
    args = ap.parse_args()
    if args.instructions_child:
        instructions_child(args.instructions_child)
        return
    if args.child or args.print:
        kind, depth, names, place, n = args.child or args.print
        if args.print:
            print(script(kind, int(depth), names, place, int(n)))
        else:
            child(kind, int(depth), names, place, int(n), args.rounds)
        return

    sizes = [int(x) for x in args.lines.split(",")]
    shapes = list(selected(args.only, args.kinds.split(","), [int(d) for d in args.depths.split(",")],
                           args.names.split(","), args.places.split(",")))
    if args.instructions:
        import tempfile

        print("| shape | " + " | ".join(f"{n:,} lines instructions/line compile, execute" for n in sizes) +
              " | ratio to first (compile, execute) |")
        print("|---|" + "---|" * (len(sizes) + 1), flush=True)
        with tempfile.TemporaryDirectory() as work:
            # What every execute costs (the untimed first run, a script of
            # one line, the answer), taken off each count.
            base_compile, base_total, _ = compile_instructions("0", work)
            for name, kind, depth, nm, place in shapes:
                cells = []
                for n in sizes:
                    comp, total, lines = compile_instructions(script(kind, depth, nm, place, n), work)
                    cells.append(((comp - base_compile) / lines, (total - base_total) / lines) if comp else None)
                if None in cells:
                    print(f"| {name} | " + " | ".join("refused (a default limit)" for _ in cells) + " | |", flush=True)
                    continue
                print(f"| {name} | " + " | ".join(f"{c:,.0f}, {t:,.0f}" for c, t in cells) +
                      f" | {cells[-1][0] / cells[0][0]:.3f}, {cells[-1][1] / cells[0][1]:.3f} |", flush=True)
        return
    load = os.getloadavg()[0]
    header = ("| shape | " + " | ".join(f"{n:,} lines µs/line median (min), bytes/line" for n in sizes) +
              " | ratio to first (median) |")
    print(header)
    print("|---|" + "---|" * (len(sizes) + 1), flush=True)
    for name, kind, depth, nm, place in shapes:
        cells = []
        for n in sizes:
            out = subprocess.run([sys.executable, __file__, "--rounds", str(args.rounds), "--child", kind,
                                  str(depth), nm, place, str(n)], check=True, capture_output=True,
                                 text=True).stdout.split()
            if out[0] == "refused":
                print(f"{name}, {n} lines: {' '.join(out[1:])}", file=sys.stderr)
                cells.append(None)
                continue
            lines = int(out[0])
            cells.append((float(out[2]) / lines * 1e6, float(out[1]) / lines * 1e6, int(out[3]) / lines))
        if cells[0] is None or cells[-1] is None:
            print(f"| {name} | " + " | ".join("refused (a default limit)" for _ in cells) + " | |", flush=True)
            continue
        grow = cells[-1][0] / cells[0][0] if cells[0][0] > 0 else float("nan")
        print(f"| {name} | " + " | ".join(f"{med:.2f} ({mn:.2f}), {mem:,.0f}" for med, mn, mem in cells) +
              f" | {grow:.2f} |", flush=True)
    print(f"\nrounds {args.rounds}, load average {load:.2f} at the start, {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()
