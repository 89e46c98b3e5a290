"""Run the test suite under the address and undefined-behaviour sanitizers (`make sanitize`).

usage: python tools/run_sanitized.py PYTHON [pytest arguments ...]

PYTHON is the interpreter of the venv that holds the sanitizer build of the extension modules.
Python itself is not instrumented, so the sanitizer runtimes are preloaded into it and into every
interpreter the tests start. Each runtime writes its reports to files below
build/sanitize/reports (tools/sanitize/sitecustomize.py points them there): pytest would swallow
reports written to the standard error of a passing test. The run fails when pytest fails or when
any report was written, and every report is printed with the test(s) during which it appeared
(the pytest plugin tools/sanitize/report_tests.py notes them).
"""

import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPORTS = os.path.join(ROOT, "build", "sanitize", "reports")
SITE = os.path.join(ROOT, "tools", "sanitize")
TESTLOG = os.path.join(ROOT, "build", "sanitize", "report-tests.log")

ASAN_OPTIONS = [
    "detect_leaks=0",  # CPython keeps many objects until exit, by design
    "allocator_may_return_null=1",  # an impossible request fails as it does without ASan
    "detect_stack_use_after_return=1",
    "check_initialization_order=1",
    "strict_string_checks=1",
    "halt_on_error=1",  # memory is not to be trusted after an error: stop that process
]
UBSAN_OPTIONS = [
    "print_stacktrace=1",
    "halt_on_error=0",  # go on, so that one run lists every report
]


def runtime(name):
    """Full path of a sanitizer runtime of the C++ compiler that built the modules."""
    cxx = os.environ.get("CXX") or "c++"
    out = subprocess.run([cxx, f"-print-file-name={name}"], capture_output=True, text=True,
                         check=True).stdout.strip()
    if not os.path.isabs(out) or not os.path.exists(out):
        sys.exit(f"sanitize: {cxx} has no {name}")
    return os.path.realpath(out)


def environment():
    env = dict(os.environ)
    preload = [runtime("libasan.so"), runtime("libubsan.so")]  # ASan must come first
    if env.get("LD_PRELOAD"):
        preload.append(env["LD_PRELOAD"])
    env["LD_PRELOAD"] = ":".join(preload)
    env["ASAN_OPTIONS"] = ":".join(ASAN_OPTIONS + [env.get("ASAN_OPTIONS", "")]).rstrip(":")
    env["UBSAN_OPTIONS"] = ":".join(UBSAN_OPTIONS + [env.get("UBSAN_OPTIONS", "")]).rstrip(":")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (SITE, env.get("PYTHONPATH")) if p)
    env["TOVRAK_SANITIZER_REPORTS"] = REPORTS
    env["TOVRAK_SANITIZER_TESTLOG"] = TESTLOG
    return env


CHECK = """
import ctypes, sitecustomize
for name, rt, prefix in sitecustomize.RUNTIMES:
    rt.__sanitizer_get_report_path.restype = ctypes.c_char_p
    print(name, prefix, rt.__sanitizer_get_report_path().decode())
"""


def check_redirect(python, env):
    """Every preloaded runtime writes to the report folder, or the run would look clean."""
    out = subprocess.run([python, "-c", CHECK], env=env, capture_output=True, text=True)
    lines = [line.split() for line in out.stdout.splitlines()]
    seen = {name.split(".")[0] for name, prefix, path in lines if path.startswith(prefix + ".")}
    if out.returncode != 0 or seen != {"libasan", "libubsan"}:
        sys.exit(f"sanitize: reports are not redirected to files\n{out.stdout}{out.stderr}")


def attribution(log_path):
    """From the plugin's log: {report file: [test ids during which it appeared]} (an empty id:
    outside any test), and the test that was started and never ended, if any."""
    during, running = {}, None
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    for line in lines:
        fields = line.split("\t")
        if fields[0] == "start" and len(fields) == 2:
            running = fields[1]
        elif fields[0] == "end" and len(fields) == 2:
            running = None
        elif fields[0] == "report" and len(fields) == 3:
            tests = during.setdefault(fields[1], [])
            if fields[2] not in tests:
                tests.append(fields[2])
    return during, running


def describe(name, during, running):
    """The lines that say when report file `name` appeared."""
    tests = during.get(name)
    if tests:
        return [f"appeared during: {t}" if t else "appeared outside any test (collection, "
                "set-up between tests or the end of the session)" for t in tests]
    if running is not None:
        return [f"appeared when pytest stopped during: {running}"]
    return ["appeared after pytest's last look (at the end of the run)"]


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    python, pytest_args = argv[1], argv[2:]
    env = environment()
    shutil.rmtree(REPORTS, ignore_errors=True)
    os.makedirs(REPORTS)
    if os.path.exists(TESTLOG):
        os.remove(TESTLOG)
    check_redirect(python, env)
    for name in os.listdir(REPORTS):  # the check opens a report file of its own
        os.remove(os.path.join(REPORTS, name))

    rc = subprocess.run([python, "-m", "pytest", "-p", "report_tests", *pytest_args], cwd=ROOT,
                        env=env).returncode

    reports = sorted(name for name in os.listdir(REPORTS)
                     if os.path.getsize(os.path.join(REPORTS, name)) > 0)
    during, running = attribution(TESTLOG)
    for name in reports:
        with open(os.path.join(REPORTS, name), errors="replace") as f:
            text = f.read()
        when = "".join(f"----- {line}\n" for line in describe(name, during, running))
        print(f"\n===== sanitizer report {name} =====\n{when}{text}", end="")
    if reports:
        print(f"\nsanitize: {len(reports)} report file(s) in {os.path.relpath(REPORTS, ROOT)}/")
        return 1
    if rc != 0:
        print(f"\nsanitize: pytest failed (exit status {rc})")
        return rc or 1
    print("sanitize: no sanitizer report")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
