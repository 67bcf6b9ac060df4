"""knotwarden.pyi against the module: every public name, class member and
parameter list (names, kinds and defaults) of the stub is the module's own (read from the text
signatures the module gives each callable)."""

import ast
import inspect
import os

import knotwarden as kw

STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "src", "knotwarden", "python", "knotwarden.pyi")


def stub_tree():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read())


NO_DEFAULT = "(none)"


def stub_default(node):
    if node is None:
        return NO_DEFAULT
    try:
        return ast.literal_eval(node)
    except ValueError:
        return ast.unparse(node)


def stub_params(fn):
    """(name, kind, default) triples of a stub function, without self/cls."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    kinds = ["POSITIONAL_ONLY"] * len(a.posonlyargs) + ["POSITIONAL_OR_KEYWORD"] * len(a.args)
    out = [(p.arg, kind, stub_default(d)) for p, kind, d in zip(positional, kinds, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, "VAR_POSITIONAL", NO_DEFAULT))
    out += [(p.arg, "KEYWORD_ONLY", stub_default(d)) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, "VAR_KEYWORD", NO_DEFAULT))
    return [p for p in out if p[0] not in ("self", "cls")]


def real_params(obj):
    sig = inspect.signature(obj)
    return [(n, p.kind.name, NO_DEFAULT if p.default is inspect.Parameter.empty else p.default)
            for n, p in sig.parameters.items() if n not in ("self", "cls", "$self")]


def public_members(cls):
    return {n for n in dir(cls) if not n.startswith("_")}


def test_stub_names_are_the_modules():
    tree = stub_tree()
    declared = {n.name for n in tree.body if isinstance(n, ast.ClassDef)}
    assert set(kw.__all__) == declared


def test_stub_members_and_signatures_match():
    for node in stub_tree().body:
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(kw, node.name)
        if issubclass(cls, BaseException):
            continue
        methods = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        members = {n for n in methods if not n.startswith("_")}
        assert members == public_members(cls), node.name
        for name, fn in methods.items():
            if name == "__init__":
                if cls.__text_signature__ is None:
                    continue
                real = real_params(cls)
            else:
                attr = inspect.getattr_static(cls, name)
                if isinstance(attr, property) or type(attr).__name__ == "getset_descriptor":
                    continue
                real = real_params(getattr(cls, name))
            assert stub_params(fn) == real, f"{node.name}.{name}"
