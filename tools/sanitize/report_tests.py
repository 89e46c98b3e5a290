"""pytest plugin of `make sanitize`: notes during which test each sanitizer report appeared.

tools/run_sanitized.py loads it (`-p report_tests`). Before and after each test it looks at the
sizes of the files in the report folder ($TOVRAK_SANITIZER_REPORTS); a report file that is new or
has grown in between is written to the log ($TOVRAK_SANITIZER_TESTLOG) with the test's id. The
sanitizer runtimes write unbuffered, so this also covers the child interpreters a test starts
and any thread it runs: what they report while the test runs is attributed to that test. What
appears between tests (collection, module set-up outside a test, the end of the session) is
attributed to no test. The log also notes the start and end of each test, so that when a report
stops the pytest process itself (halt_on_error) the runner can name the test it stopped in.

Log lines are tab-separated: `start <nodeid>`, `end <nodeid>`, `report <file> <nodeid>` (an
empty nodeid: outside any test).
"""

import os

import pytest


class _ReportWatch:
    def __init__(self, folder, log_path):
        self._folder = folder
        self._log = open(log_path, "a", buffering=1, encoding="utf-8", errors="backslashreplace")
        self._known = self._sizes()

    def _sizes(self):
        try:
            with os.scandir(self._folder) as entries:
                return {e.name: e.stat().st_size for e in entries}
        except OSError:
            return {}

    def _write(self, *fields):
        # a nodeid holds no tab or newline in practice; keep the line format whatever it holds
        self._log.write("\t".join(f.replace("\t", " ").replace("\n", " ") for f in fields) + "\n")

    def note_new_reports(self, nodeid):
        """Attribute the report files that are new or grew since the last look to `nodeid`."""
        now = self._sizes()
        for name, size in sorted(now.items()):
            if size > self._known.get(name, 0):
                self._write("report", name, nodeid)
        self._known = now

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(self, item):
        self.note_new_reports("")
        self._write("start", item.nodeid)
        yield  # the test's own failure comes back in the outcome, not raised here
        self.note_new_reports(item.nodeid)
        self._write("end", item.nodeid)

    @pytest.hookimpl(trylast=True)
    def pytest_unconfigure(self, config):
        self.note_new_reports("")
        self._log.close()


def pytest_configure(config):
    folder = os.environ.get("TOVRAK_SANITIZER_REPORTS")
    log_path = os.environ.get("TOVRAK_SANITIZER_TESTLOG")
    if folder and log_path:
        config.pluginmanager.register(_ReportWatch(folder, log_path), "tovrak-report-watch")
