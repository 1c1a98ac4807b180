"""The module describes itself truly: docstrings, runtime signatures, and the
type stub beside it, checked against each other and with mypy's stubtest."""

import ast
import importlib.util
import os
import pydoc
import subprocess
import sys

import pytest

import motorcal

PUBLIC = ["Calibrator", "Calculator", "FitResult", "LineResult", "LinearTerms", "Records", "fit",
          "perspective_transform", "three_point"]
ARRAY_ARGUMENTS = {"points", "xy", "src", "dst", "p0", "p1", "p2", "rows", "columns", "x", "y",
                   "motor"}
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("name", PUBLIC)
def test_everything_public_is_documented(name):
    obj = getattr(motorcal, name)
    assert len(obj.__doc__ or "") > 40, name
    if isinstance(obj, type):
        for member, value in vars(obj).items():
            if not member.startswith("_"):
                assert (value.__doc__ or "").strip(), f"{name}.{member}"


def _stub():
    path = os.path.join(os.path.dirname(motorcal.__file__), "motorcal.pyi")
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read())


def _public(names):
    return {n for n in names if not n.startswith("_") or n in ("__version__",)}


def _top(tree):
    top = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            top[node.target.id] = node
    return top


def test_stub_lists_what_the_module_has():
    """The type stub beside the module names exactly the module's public members."""
    top = _top(_stub())
    assert _public(top) == _public(vars(motorcal))
    for name in ("Calibrator", "Calculator", "FitResult"):
        stubbed = {n.name for n in top[name].body if isinstance(n, ast.FunctionDef)}
        assert _public(stubbed) == _public(vars(getattr(motorcal, name))), name
    for name in ("LineResult", "Records", "LinearTerms"):
        fields = [n.target.id for n in top[name].body if isinstance(n, ast.AnnAssign)]
        assert tuple(fields) == getattr(motorcal, name)._fields


def _is_property(node):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def _stubbed_functions():
    """(qualified name, runtime object, stub FunctionDef) of every checked callable."""
    top = _top(_stub())
    for name, node in top.items():
        if isinstance(node, ast.FunctionDef):
            yield name, getattr(motorcal, name), node
    for cls in ("Calibrator", "Calculator", "FitResult"):
        for node in top[cls].body:
            if (isinstance(node, ast.FunctionDef) and not _is_property(node)
                    and (not node.name.startswith("_") or node.name in ("__init__", "__call__"))):
                yield f"{cls}.{node.name}", getattr(getattr(motorcal, cls), node.name), node


def _parameters(args, skip_self):
    """[(name, keyword_only, default)], default a value or ... when none is stated."""
    positional = args.posonlyargs + args.args
    defaults = [...] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [(a.arg, False, d) for a, d in zip(positional, defaults)]
    out += [(a.arg, True, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if skip_self and out and out[0][0] == "self":
        out = out[1:]
    return [(n, kw, ... if d is ... or d is None else _literal(d)) for n, kw, d in out]


def _literal(node):
    try:
        return ast.literal_eval(node)
    except ValueError:
        return ...  # `...` in a stub: no default stated


def _runtime_signature(obj):
    """The signature line pybind11 (or the binding by hand) puts first in the docstring."""
    line = obj.__doc__.splitlines()[0]
    return ast.parse(f"def {line}: pass").body[0]


CHECKED = list(_stubbed_functions())


@pytest.mark.parametrize("name, runtime, stub", CHECKED, ids=[c[0] for c in CHECKED])
def test_runtime_signature_matches_the_stub(name, runtime, stub):
    runtime_def = _runtime_signature(runtime)
    assert runtime_def.name == stub.name
    got = _parameters(runtime_def.args, skip_self=True)
    want = _parameters(stub.args, skip_self=True)
    assert [(n, kw) for n, kw, _ in got] == [(n, kw) for n, kw, _ in want], name
    for (n, _, runtime_default), (_, _, stub_default) in zip(got, want):
        if stub_default is not ...:
            assert runtime_default == stub_default, f"{name}({n}=)"
    # Arrays are named as numpy types, not as pybind11's untyped handles.
    for arg in runtime_def.args.args + runtime_def.args.kwonlyargs:
        text = ast.unparse(arg.annotation) if arg.annotation else ""
        assert "handle" not in text, f"{name}({arg.arg}: {text})"
        if arg.arg in ARRAY_ARGUMENTS:
            assert text == "numpy.ndarray[numpy.float64]", f"{name}({arg.arg}: {text})"


def test_help_shows_parameters_and_return_shapes():
    text = pydoc.render_doc(motorcal.Calibrator, renderer=pydoc.plaintext)
    for expected in ["forward(self: motorcal.Calibrator, points: numpy.ndarray[numpy.float64], "
                     "*, return_cell: bool = False, threads: int = 1, outside: str = 'pass')",
                     "from_grid(*, x: numpy.ndarray[numpy.float64]",
                     "set_design_grid(self: motorcal.Calibrator, *, rows:",
                     "(..., 2)", "(n, 3, 3)", "(n, 2, 2)", "(n, 4, 2)", "fill_value"]:
        assert expected in text, expected


def test_stubtest_finds_no_difference(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed for this Python (Debian: python3-mypy)")
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache"),
               MYPYPATH=os.path.dirname(motorcal.__file__))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "motorcal",
         "--allowlist", os.path.join(HERE, "stubtest_allowlist.txt")],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
