"""Infinities and NaNs in the matrices users hand to tarquel, zorvat and the scaler: every call
ends with its result or a clear error, never a hang.

The calls run in one child process with a generous time limit (each takes well under a second),
so that a call that never returns fails its own case instead of stalling the suite.
"""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import non_finite_cases
from tovrak import tarquel, zorvat

LIMIT = 120  # seconds, for the whole batch


@pytest.fixture(scope="module")
def verdicts():
    script = Path(__file__).with_name("non_finite_cases.py")
    try:
        res = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                             timeout=LIMIT)
        stdout, note = res.stdout, f"ended the child process ({res.returncode}): {res.stderr[-800:]}"
    except subprocess.TimeoutExpired as e:
        out = e.stdout or b""
        stdout = out.decode() if isinstance(out, bytes) else out
        note = f"did not return within {LIMIT} s"
    got, running = {}, None
    for line in stdout.splitlines():
        rec = json.loads(line)
        if "start" in rec:
            running = rec["start"]
        else:
            got[rec["label"]] = rec["verdict"]
            running = None
    if running is not None:  # the call that hung or brought the process down
        got[running] = note
    return got, note


CASES = non_finite_cases.cases()


def test_labels_are_unique():
    labels = [c[0] for c in CASES]
    assert len(set(labels)) == len(labels)


@pytest.mark.parametrize("label", [c[0] for c in CASES])
def test_call_ends_with_result_or_clear_error(verdicts, label):
    got, note = verdicts
    assert got.get(label, f"not reached: an earlier call {note}") == "pass"


@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan])
@pytest.mark.parametrize("rebound", [False, True])
@pytest.mark.parametrize(
    "module, call",
    [
        (tarquel, lambda A: tarquel.sparse_det_bym(2 * np.eye(20), constr={"A": A})),
        (zorvat, lambda A: zorvat.zorvat(2 * np.eye(20), constr={"A": A})),
    ],
    ids=["sparse_det_bym", "zorvat"],
)
def test_constraints_refused_before_any_decomposition(monkeypatch, module, call, bad, rebound):
    # on the native road and on numpy's, which a rebound _nullspace takes, alike
    calls = []
    if rebound:
        monkeypatch.setattr(module, "_nullspace", lambda A, rtol=1e-12: calls.append(A))
    A = np.ones((2, 20))
    A[1, :10] = 0.0
    A[1, 3] = bad
    with pytest.raises(ValueError, match=r'^constr\["A"\] must not contain infs or NaNs$'):
        call(A)
    assert calls == []
