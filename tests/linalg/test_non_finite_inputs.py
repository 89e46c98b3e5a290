"""Infinities and NaNs in the matrices users hand to tarquel, zorvat and the scaler: every call
ends with its result or a clear error, never a hang.

The calls run in one child process with a generous time limit (each takes well under a second),
so that a call that never returns fails its own case instead of stalling the suite.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest

import non_finite_cases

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
