"""The package as a whole: where its functions say they live, and its type stubs."""

import builtins
import importlib
import os
import re
import subprocess
import symtable
import sys
import types
import warnings
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]

EXTENSIONS = ["velmora", "brisel", "kessick", "tarquel", "zorvat", "ombrel"]


def own_functions(mod):
    return {
        name: fn
        for name, fn in vars(mod).items()
        if isinstance(fn, types.FunctionType) and fn.__module__ == mod.__name__
    }


@pytest.mark.parametrize("name", EXTENSIONS)
def test_functions_name_their_module_as_their_file(name):
    mod = importlib.import_module(f"tovrak.{name}")
    functions = own_functions(mod)
    assert functions
    assert {fn.__code__.co_filename for fn in functions.values()} == {f"<tovrak.{name}>"}


# help(module) opens with a paragraph that says what the module is for.
@pytest.mark.parametrize("name", [*EXTENSIONS, "quillon", "orvick", "pellock", "trimvel"])
def test_modules_say_what_they_are_for(name):
    import pydoc

    mod = importlib.import_module(f"tovrak.{name}")
    first = (mod.__doc__ or "").strip().split("\n\n")[0]
    assert len(first.split()) >= 4
    text = pydoc.render_doc(mod, renderer=pydoc.plaintext)
    assert " ".join(first.split()) in " ".join(text.split())


def frames(excinfo):
    return [(str(entry.path), entry.name) for entry in excinfo.traceback][1:]


def test_traceback_through_a_public_function():
    import tovrak.tarquel as tarquel

    with pytest.raises(Exception) as err:
        tarquel.tarquel_Q("abc")
    assert frames(err)[0] == ("<tovrak.tarquel>", "tarquel_Q")


@pytest.mark.parametrize("takes_context", [True, False])
def test_traceback_through_a_user_prior(takes_context):
    from tovrak.ombrel import mirl_ombrel_define

    def bad(theta, **ctx):
        raise RuntimeError("from the user's prior")

    def bad_plain(theta):
        raise RuntimeError("from the user's prior")

    prior = mirl_ombrel_define(bad if takes_context else bad_plain, a=1)
    with pytest.raises(RuntimeError) as err:
        prior(0.5)
    got = frames(err)
    assert got[:2] == [("<tovrak.ombrel>", "__call__"), ("<tovrak.ombrel>", "wrapped")]
    assert got[-1] == (__file__, "bad" if takes_context else "bad_plain")


def test_stubs_and_marker_are_installed():
    from importlib.resources import files

    folder = files("tovrak")
    assert folder.joinpath("py.typed").is_file()
    for name in EXTENSIONS:
        assert folder.joinpath(f"{name}.pyi").is_file(), name


def mypy_config(folder):
    """A mypy configuration of its own, so that no configuration file around applies. scipy's and
    pandas's names are typed by their stub packages (scipy-stubs, pandas-stubs: test extras);
    matplotlib's by matplotlib itself from 3.8 on, and as Any before."""
    config = folder / "mypy.ini"
    config.write_text("[mypy]\n\n[mypy-matplotlib.*]\nignore_missing_imports = True\n")
    return config


def test_stubs_match_the_installed_modules(tmp_path):
    modules = [f"tovrak.{name}" for name in EXTENSIONS]
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(mypy_config(tmp_path)),
         *modules],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr


# --- Code that uses the package, checked with `mypy --strict` against the installed stubs -----

# "file:line: error: message  [code]", as mypy prints an error.
ERROR_LINE = re.compile(
    r"^(?P<file>.+?):(?P<line>\d+): error: (?P<text>.*?)(?:  \[(?P<code>[a-z-]+)\])?$")


def names(source):
    """The names that `source` binds at module level, and those it uses (at module level or in
    its functions) without binding them."""
    top = symtable.symtable(source, "<block>", "exec")
    bound = {s.get_name() for s in top.get_symbols() if s.is_assigned() or s.is_imported()}
    used, tables = set(), [top]
    while tables:
        table = tables.pop()
        tables.extend(table.get_children())
        used |= {s.get_name() for s in table.get_symbols()
                 if s.is_referenced() and (table is top or s.is_global())}
    return bound, used - bound - set(dir(builtins))


def readme_blocks():
    """The README's Python blocks as modules, keyed by the block's first line. A block that uses
    names it does not define continues the nearest block above that defines them."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = {}
    for match in re.finditer(r"^```python\n(.*?)^```", text, flags=re.S | re.M):
        source = match.group(1)
        free = names(source)[1]
        if free:
            source = next((earlier + source for earlier in reversed(blocks.values())
                           if free <= names(earlier)[0]), source)
        blocks[f"README.md:{text.count(chr(10), 0, match.start()) + 2}"] = source
    return blocks


README_BLOCKS = readme_blocks()
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))

# Each case below runs after this preamble, both under the checker and at run time.
PREAMBLE = """\
import pathlib

import numpy as np
import pandas as pd
import scipy.sparse as sp
from numpy.typing import NDArray
from typing_extensions import assert_type

import tovrak.brisel as brisel
import tovrak.tarquel as tarquel
from tovrak.ombrel import Ombrel, mirl_ombrel_define
from tovrak.velmora import velmora
from tovrak.zorvat import zorvat

Q = np.array([[2.0, -1.0], [-1.0, 2.0]])
flag = len(Q) > 2  # a bool whose value the checker does not know


def log_prior(theta: float, **ctx: float) -> float:
    return -0.5 * (theta / ctx["sd"]) ** 2
"""

# Correct uses: the stubs accept them, and they run. The types that assert_type compares are
# quoted: before scipy 1.11, scipy's sparse classes cannot be subscripted at run time.
GOOD = {
    "dense inverse is an ndarray": (
        "d: NDArray[np.float64] = zorvat(Q)\n"
        "np.linalg.eigvalsh(zorvat(Q, constr={'A': [[1.0, 1.0]]}))"),
    "sparse inverse on request": (
        "assert_type(zorvat(Q, return_sparse=True), 'sp.csr_matrix[np.float64]').toarray()\n"
        "zorvat(Q, None, None, True).toarray()"),
    "either result for a flag": "r = zorvat(Q, return_sparse=flag)\nr.shape",
    "sparse arrays and matrices into zorvat": (
        "zorvat(sp.csr_array(Q)).sum()\n"
        "zorvat(sp.coo_matrix(Q), constr={'A': sp.csr_array(np.ones((1, 2)))}).sum()"),
    "data frames and lists into tarquel": (
        "tarquel.tarquel_Q(pd.DataFrame(Q)).sum()\ntarquel.sparse_det_bym(Q.tolist())"),
    "prior of a scalar and of an array": (
        "prior = tarquel.pc_rw2diid_phi(4, alpha=0.5)\n"
        "assert_type(prior(0.5), 'NDArray[np.float64] | np.float64')\n"
        "assert_type(prior(np.array([0.2, 0.7])), 'NDArray[np.float64]').sum()\n"
        "prior([0.2, 0.7]).sum()"),
    "context of a defined prior": "mirl_ombrel_define(log_prior, sd=1.0).context['sd']",
    "missing values in a survival response": "brisel.mirl_brisel([1.0, None], event=[1, None])",
    "data frame tagged as a survival response": (
        "brisel.as_mirl_brisel(pd.DataFrame({'time': [1.0]}))"),
    "host scaler of a structure matrix": (
        "from tovrak.trimvel import trimvel_internal\n"
        "rec = trimvel_internal(Q, constr={'A': np.ones((1, 2)), 'e': np.zeros(1)}, eps=1e-8)\n"
        "assert_type(rec['var'], 'NDArray[np.float64]').sum()\n"
        "trimvel_internal(Q.tolist())['Q'].shape"),
}

# Wrong uses: the checker flags each with the error code given, and each fails at run time.
BAD = {
    "sparse graph into tarquel_Q": (
        "tarquel.tarquel_Q(sp.csr_array(Q))", "arg-type", ValueError),
    "sparse matrix into sparse_det_bym": (
        "tarquel.sparse_det_bym(sp.csc_matrix(Q))", "arg-type", ValueError),
    "sparse Q into tarquel_phi": (
        "tarquel.tarquel_phi(Q=sp.coo_array(Q), alpha=0.5)", "call-overload", ValueError),
    "sparse result used as an ndarray": (
        "np.linalg.eigvalsh(zorvat(Q, return_sparse=True))", "call-overload",
        np.linalg.LinAlgError),
    "sparse result taken for an ndarray": (
        "d: NDArray[np.float64] = zorvat(Q, return_sparse=True)\nd.ravel()", "assignment",
        AttributeError),
    "toarray on the default dense result": ("zorvat(Q).toarray()", "attr-defined", AttributeError),
    "toarray on a result that may be dense": (
        "zorvat(Q, return_sparse=flag).toarray()", "union-attr", AttributeError),
    "context of a record built directly": (
        "Ombrel(fn=log_prior).context['sd']", "index", TypeError),
    "prior of a scalar taken for an array": (
        "len(tarquel.pc_rw2diid_phi(4, alpha=0.5)(0.5))", "arg-type", TypeError),
    "list into as_mirl_brisel": ("brisel.as_mirl_brisel([1.0, 2.0])", "arg-type", TypeError),
    "list as the host scaler's constraint record": (
        "from tovrak.trimvel import trimvel_internal\n"
        "trimvel_internal(Q, constr=[np.ones((1, 2))])", "arg-type", TypeError),
    "path object as velmora's data_dir": (
        "velmora([1.0], family='gaussian', data_dir=pathlib.Path('out'))", "arg-type",
        TypeError),
}


def mypy_strict(sources, paths, folder, cache_dir):
    """One `mypy --strict` run over the modules `sources` (name: text, written into `folder`)
    and the files `paths`; returns the errors of each file, by file name: (line, code, text)."""
    for name, text in sources.items():
        (folder / name).write_text(text)
    files = [str(folder / name) for name in sources] + [str(path) for path in paths]
    env = {k: v for k, v in os.environ.items() if not k.startswith("MYPY")}
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--config-file", str(mypy_config(folder)),
         "--cache-dir", str(cache_dir), "--show-error-codes", "--no-color-output",
         "--no-error-summary", *files],
        cwd=folder, env=env, capture_output=True, text=True,
    )
    assert run.returncode in (0, 1), run.stdout + run.stderr
    errors = {}
    for line in run.stdout.splitlines():
        match = ERROR_LINE.match(line)
        if match:
            errors.setdefault(Path(match["file"]).name, []).append(
                (int(match["line"]), match["code"], match["text"]))
        else:
            assert ": note: " in line, run.stdout + run.stderr
    return errors


def module_name(label):
    return re.sub(r"\W+", "_", label).strip("_") + ".py"


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


@pytest.fixture(scope="module")
def errors_in_correct_code(tmp_path_factory, mypy_cache):
    sources = {module_name(label): text for label, text in README_BLOCKS.items()}
    sources.update({module_name(label): PREAMBLE + code for label, code in GOOD.items()})
    return mypy_strict(sources, EXAMPLES, tmp_path_factory.mktemp("correct"), mypy_cache)


@pytest.fixture(scope="module")
def errors_in_wrong_code(tmp_path_factory, mypy_cache):
    sources = {module_name(label): PREAMBLE + code for label, (code, _, _) in BAD.items()}
    return mypy_strict(sources, [], tmp_path_factory.mktemp("wrong"), mypy_cache)


@pytest.mark.parametrize(
    "name",
    [module_name(label) for label in [*README_BLOCKS, *GOOD]] + [p.name for p in EXAMPLES],
    ids=[*README_BLOCKS, *GOOD] + [f"examples/{p.name}" for p in EXAMPLES],
)
def test_correct_code_type_checks(errors_in_correct_code, name):
    assert errors_in_correct_code.get(name, []) == []


@pytest.mark.parametrize("label", BAD)
def test_wrong_code_is_flagged(errors_in_wrong_code, label):
    expected = BAD[label][1]
    errors = errors_in_wrong_code.get(module_name(label), [])
    assert errors, "not flagged"
    assert {kind for _, kind, _ in errors} == {expected}, errors
    assert min(line for line, _, _ in errors) > PREAMBLE.count("\n"), errors  # not the preamble


@pytest.mark.parametrize("label", [*GOOD, *BAD])
def test_table_cases_at_run_time(label, tmp_path, monkeypatch):
    # The tables hold what the package really accepts and refuses: good cases run, bad ones fail.
    monkeypatch.chdir(tmp_path)
    program = compile(PREAMBLE + (GOOD[label] if label in GOOD else BAD[label][0]), label, "exec")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if label in GOOD:
            exec(program, {})
        else:
            with pytest.raises(BAD[label][2]):
                exec(program, {})
    assert list(tmp_path.iterdir()) == []
