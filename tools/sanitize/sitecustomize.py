"""Sends sanitizer reports to files, for the test run of `make sanitize`.

Python itself is not instrumented, so the address and undefined-behaviour sanitizer runtimes are
preloaded (LD_PRELOAD) into every interpreter of that run, and this module, found on PYTHONPATH,
runs at each interpreter's start. It points every preloaded runtime's reports at
`$TOVRAK_SANITIZER_REPORTS/<runtime>.<pid>`: the undefined-behaviour runtime ignores
UBSAN_OPTIONS=log_path when the address runtime is loaded first, and pytest swallows the standard
error of passing tests, so a report written to standard error would go unseen.
"""

import ctypes
import os

# (runtime file name, ctypes handle, report path prefix) of each runtime now writing to files;
# the runner's start-up check reads it.
RUNTIMES = []


def _redirect_reports():
    folder = os.environ.get("TOVRAK_SANITIZER_REPORTS")
    if not folder:
        return
    for lib in os.environ.get("LD_PRELOAD", "").replace(" ", ":").split(":"):
        name = os.path.basename(lib)
        if not name.startswith(("libasan.", "libubsan.")):
            continue
        runtime = ctypes.CDLL(lib)  # already loaded: the same instance the extensions use
        prefix = os.path.join(folder, name.split(".")[0][3:])  # .../asan, .../ubsan
        runtime.__sanitizer_set_report_path(prefix.encode())
        RUNTIMES.append((name, runtime, prefix))


_redirect_reports()
