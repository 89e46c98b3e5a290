"""What the tests write into a temporary folder stays with pytest's own folders of the run."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from tovrak.velmora import velmora

ROOT = Path(__file__).resolve().parent.parent


def test_temporary_folder_is_the_tests_own(tmp_path):
    here = Path(tempfile.gettempdir())
    assert here.parent == tmp_path.parent and here != tmp_path
    assert list(here.iterdir()) == []
    # without a data folder the files go into a temporary one
    record = velmora([1.0, 2.0], family="gaussian")
    assert {Path(path).parent for path in record.values()} == {here}
    child = subprocess.run([sys.executable, "-c", "import tempfile; print(tempfile.gettempdir())"],
                           capture_output=True, text=True, check=True)
    assert child.stdout.strip() == str(here)


def test_private_temporary_folder_skips_with_the_reason(tmp_path, switch_to_nobody):
    # A private temporary folder (as mktemp -d makes it) keeps nobody out: the tests that run
    # code as nobody say so when they skip, whichever folder is the one that keeps nobody out.
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    env = {**os.environ, "TMPDIR": str(private)}
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
         "tests/velmora/test_write_stage.py::test_unwritable_data_dir"],
        cwd=ROOT, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    skipped = [line for line in run.stdout.splitlines() if line.startswith("SKIPPED")]
    assert len(skipped) == 1, run.stdout
    assert "running as root, and nobody cannot enter /" in skipped[0], skipped[0]
    left = os.listdir(private)
    assert len(left) == 1 and left[0].startswith("pytest-of-"), left
