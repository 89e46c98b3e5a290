"""Hostile surroundings: a replaced numpy in the module namespace and broken host modules."""
import subprocess
import sys
import textwrap

import pytest


def run_python(code):
    """Run code in a fresh interpreter; a crash shows up as a negative return code."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


def test_replaced_numpy_whose_arrays_are_too_small(tmp_path):
    # np.empty in the module's namespace hands back a one-element array: the native column
    # binder and row drop must not write past its end, and the results stay numpy's.
    code = f"""
        import types, numpy
        from tovrak import velmora as vm
        from tovrak.quillon import mirl_read_trelvan_file as read
        fake = types.ModuleType("fakenp")
        fake.__dict__.update(numpy.__dict__)
        fake.empty = lambda shape, dtype=None: numpy.empty(1, dtype=dtype)
        vm.np = fake
        y = numpy.arange(60000.0).reshape(20000, 3)
        y[5, 0] = numpy.nan
        out = vm._drop_rows_on_first_y_nan(y, 0)
        assert out.shape == (19999, 3), out.shape
        for family, cols in (("sem", 4), ("gaussian", 5)):
            rec = vm.velmora(y, family=family, data_dir={str(tmp_path)!r})
            m = read(rec["file.data"].replace("$mirldatadir", {str(tmp_path)!r}))
            assert m.shape == (19999, cols), m.shape
            assert 5 not in m[:, 0] and m[5, 0] == 6
        print("ok")
    """
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok"


def test_replaced_numpy_whose_arrays_are_too_small_for_the_vectors(tmp_path):
    # The same replaced np.empty under the linear-predictor scale and a data frame response:
    # nothing is written past a one-element array, and the files hold what the real numpy gives.
    code = f"""
        import types, numpy, pandas
        from tovrak import velmora as vm
        from tovrak.quillon import mirl_read_trelvan_file as read
        y = numpy.arange(60000.0).reshape(20000, 3)
        y[5, 0] = numpy.nan
        lp = numpy.linspace(-1.0, 1.0, 40000)[::2]
        def run(sub):
            d = {str(tmp_path)!r} + "/" + sub
            out = []
            for family in ("gaussian", "sem"):
                rec = vm.velmora(pandas.DataFrame(y), family=family, lp_scale=lp,
                                 weights=lp, data_dir=d)
                out.append([read(rec[k].replace("$mirldatadir", d))
                            for k in ("file.data", "file.weights", "file.lp.scale")])
            return out
        expected = run("real")
        fake = types.ModuleType("fakenp")
        fake.__dict__.update(numpy.__dict__)
        fake.empty = lambda shape, dtype=None: numpy.empty(1, dtype=dtype)
        vm.np = fake
        for want, got in zip(expected, run("fake")):
            for a, b in zip(want, got):
                numpy.testing.assert_array_equal(a, b)
        print("ok")
    """
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok"


@pytest.mark.parametrize("setup, cause", [
    ("sys.modules['tovrak.quillon'] = types.ModuleType('tovrak.quillon')",
     "cannot import name 'mirl_write_trelvan_file' from 'tovrak.quillon'"),
    ("sys.modules['tovrak.quillon'] = None", "tovrak.quillon"),
    ("sys.modules['pandas'] = None", "pandas"),
])
def test_missing_host_or_library_stops_the_load(setup, cause):
    code = f"""
        import sys, types
        {setup}
        try:
            import tovrak.velmora
        except ImportError as e:
            err = e.__cause__ or e
            print(type(err).__name__, str(err))
            print("loaded" if "tovrak.velmora" in sys.modules else "not loaded")
    """
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    first, second = res.stdout.strip().splitlines()
    assert cause in first and first.split()[0].endswith("Error")
    assert second == "not loaded"


def test_functions_outlive_the_module_object(tmp_path):
    # The module is dropped from sys.modules and the package while its functions are kept.
    code = f"""
        import gc, sys
        import tovrak, tovrak.velmora
        write, as_frame = tovrak.velmora.velmora, tovrak.velmora._as_dataframe
        del sys.modules["tovrak.velmora"]
        del tovrak.velmora
        gc.collect()
        assert list(as_frame([1.0, 2.0]).columns) == ["Y"]
        rec = write([1.0, 2.0], family="gaussian", data_dir={str(tmp_path)!r})
        assert list(rec) == ["file.data", "file.weights", "file.attr", "file.lp.scale"]
        print("ok")
    """
    res = run_python(code)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok"


def test_refused_array_layout_leaves_no_buffer_behind(restore_module, tmp_path):
    # np.float64 rebound to float32: the nmix blocks made by numpy's astype have 4-byte
    # elements, which the native reader refuses. Each refusal must release the array it looked
    # at; a held buffer kept every refused block alive.
    import tracemalloc
    import types

    import numpy as np
    import pandas as pd

    fake = types.ModuleType("fakenp")
    fake.__dict__.update(np.__dict__)
    fake.float64 = np.float32
    n = 100_000
    y = pd.DataFrame({"Y1": pd.array(np.arange(n), dtype="Int64"),
                      "X1": pd.array(np.arange(n), dtype="Int64")})
    restore_module.np = fake

    def refused():
        with pytest.raises(TypeError, match="unexpected array layout"):
            restore_module.velmora(y, family="nmix", data_dir=str(tmp_path))

    tracemalloc.start()
    try:
        refused()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(5):
            refused()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < n * 4  # less than one refused block
