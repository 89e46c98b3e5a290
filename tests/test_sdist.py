"""The source distribution holds the tracked sources and nothing else, whatever lies in the tree."""

import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

# Leftovers a working tree collects: wheels, build folders, virtual environments of any name,
# the demo's output, caches and compiled files. Some are covered by .gitignore, some not.
LEFTOVERS = [
    "dist/tovrak-0.1.0-cp310-cp310-linux_x86_64.whl",
    "dist/tovrak-0.1.0.tar.gz",
    "wheelhouse/tovrak-0.1.0-cp313-cp313-linux_x86_64.whl",
    "build/release/CMakeCache.txt",
    "build/py3.10/venv/bin/python",
    ".venv/lib/site.py",
    ".venv-sanitize/lib/site.py",
    ".venv-3.10/lib/site.py",
    "venv/lib/site.py",
    "examples/output/response.dat",
    ".pytest_cache/v/cache/lastfailed",
    ".hypothesis/examples/abc",
    ".mypy_cache/3.10/tovrak.json",
    ".ccache/0/stats",
    "src/tovrak/__pycache__/quillon.cpython-310.pyc",
    "src/tovrak/velmora.cpython-310-x86_64-linux-gnu.so",
    "velmora/module.o",
    "notes.txt",
]


def tracked_files():
    try:
        out = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout: the tracked files are unknown")
    return {f for f in out.stdout.decode().split("\0") if f}


def test_sdist_holds_the_tracked_files_only(tmp_path):
    tracked = tracked_files()
    tree = tmp_path / "tree"
    for name in tracked:
        if (ROOT / name).is_file():  # a file deleted but not yet committed is gone
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, tree / name)
    for name in LEFTOVERS:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(b"\0" * 1024)

    out = tmp_path / "out"
    subprocess.run(
        [sys.executable, "-c",
         "import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])",
         str(out)],
        cwd=tree, check=True, capture_output=True,
    )
    (sdist,) = out.glob("tovrak-*.tar.gz")
    with tarfile.open(sdist) as tar:
        members = {m.name.split("/", 1)[1] for m in tar.getmembers() if m.isfile()}
    members.discard("PKG-INFO")  # written by the build backend

    expected = {name for name in tracked if (tree / name).is_file()}
    assert not members - expected, "files in the sdist that are not sources"
    assert not expected - members, (
        "sources missing from the sdist: a new top-level entry needs its place in "
        "pyproject.toml's sdist.exclude list")
