"""The sanitizer run names the test during which each report appeared.

The reports are stood in for by files that the tests below write into the report folder, as the
sanitizer runtimes would (`<runtime>.<pid>`, unbuffered), so no sanitizer build is needed here.
"""

import os
import runpy
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
TOOLS = ROOT / "tools"


@pytest.fixture(scope="module")
def runner():
    # the runner's functions, loaded from its file without running its main()
    return types.SimpleNamespace(**runpy.run_path(str(TOOLS / "run_sanitized.py")))


# A report is appended to `asan.<pid of the writing process>`.
SUITE = '''
import os, subprocess, sys

def report(text="report\\n"):
    path = os.path.join(os.environ["TOVRAK_SANITIZER_REPORTS"], f"asan.{os.getpid()}")
    with open(path, "a") as f:
        f.write(text)

report("at collection\\n")

def test_clean():
    pass

def test_reports_in_pytest():
    report()

def test_child_reports():
    code = "import os; p = os.environ['TOVRAK_SANITIZER_REPORTS']; " \\
           "open(os.path.join(p, f'ubsan.{os.getpid()}'), 'w').write('child')"
    subprocess.run([sys.executable, "-c", code], check=True)

def test_fails_and_reports_again():
    report("again\\n")
    assert False

def test_last_clean():
    pass
'''

STOPS = '''
import os

def test_clean():
    pass

def test_stops_the_process():
    path = os.path.join(os.environ["TOVRAK_SANITIZER_REPORTS"], f"asan.{os.getpid()}")
    with open(path, "w") as f:
        f.write("fatal")
    os._exit(1)  # as halt_on_error does
'''


def run_suite(tmp_path, source):
    (tmp_path / "test_suite.py").write_text(textwrap.dedent(source))
    reports, log = tmp_path / "reports", tmp_path / "report-tests.log"
    reports.mkdir()
    env = {**os.environ, "TOVRAK_SANITIZER_REPORTS": str(reports),
           "TOVRAK_SANITIZER_TESTLOG": str(log),
           "PYTHONPATH": os.pathsep.join(filter(None, [str(TOOLS / "sanitize"),
                                                       os.environ.get("PYTHONPATH")]))}
    res = subprocess.run([sys.executable, "-m", "pytest", "-p", "report_tests", "-q",
                          "-p", "no:cacheprovider", "test_suite.py"],
                         cwd=tmp_path, env=env, capture_output=True, text=True)
    return res, sorted(os.listdir(reports)), log


def test_each_report_is_attributed_to_the_test_it_appeared_in(tmp_path, runner):
    res, names, log = run_suite(tmp_path, SUITE)
    assert res.returncode == 1, res.stdout + res.stderr  # one test fails, the run goes on
    assert len(names) == 2, names
    (parent,) = [n for n in names if n.startswith("asan.")]
    (child,) = [n for n in names if n.startswith("ubsan.")]
    during, running = runner.attribution(str(log))
    assert running is None
    assert during == {
        parent: ["", "test_suite.py::test_reports_in_pytest",
                 "test_suite.py::test_fails_and_reports_again"],
        child: ["test_suite.py::test_child_reports"],
    }
    assert runner.describe(child, during, running) == [
        "appeared during: test_suite.py::test_child_reports"]
    assert runner.describe(parent, during, running)[0].startswith("appeared outside any test")


def test_a_report_that_stops_pytest_names_the_running_test(tmp_path, runner):
    res, names, log = run_suite(tmp_path, STOPS)
    assert res.returncode == 1 and len(names) == 1
    during, running = runner.attribution(str(log))
    assert during == {} and running == "test_suite.py::test_stops_the_process"
    assert runner.describe(names[0], during, running) == [
        "appeared when pytest stopped during: test_suite.py::test_stops_the_process"]


def test_without_a_log_reports_are_still_printed(tmp_path, runner):
    during, running = runner.attribution(str(tmp_path / "missing.log"))
    assert (during, running) == ({}, None)
    assert runner.describe("asan.1", during, running) == [
        "appeared after pytest's last look (at the end of the run)"]
