"""Settings and helpers shared by every test folder."""
import functools
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest
from hypothesis import HealthCheck, settings

# How fast examples are drawn depends on how busy the machine is, not on the code under test:
# no test may fail on it (every test also sets deadline=None for the same reason).
settings.register_profile("tovrak", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("tovrak")


def _switch_prefix():
    """The command prefix that runs a program as a user whom file permissions bind ([] when
    the tests do not run as root), or None and the reason why there is none."""
    if os.name != "posix":
        return None, "file permission bits are a POSIX matter"
    if os.geteuid() != 0:
        return [], None
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None, "running as root, and setpriv is not available to switch to nobody"
    import grp
    import pwd

    try:
        pwd.getpwnam("nobody")
    except KeyError:
        return None, "running as root, and there is no user nobody to switch to"
    for group in ("nogroup", "nobody"):
        try:
            grp.getgrnam(group)
            break
        except KeyError:
            continue
    else:
        return None, "running as root, and there is no group nogroup or nobody to switch to"
    return [setpriv, "--reuid=nobody", f"--regid={group}", "--clear-groups"], None


@pytest.fixture
def switch_to_nobody():
    """The command prefix that runs a program as nobody; skips unless the tests run as root on
    a system that has nobody and a way to switch to it."""
    prefix, reason = _switch_prefix()
    if not prefix:
        pytest.skip(reason or "only the superuser runs programs as another user")
    return prefix


@functools.lru_cache(maxsize=None)
def _unprivileged_prefix():
    """_switch_prefix, when the user it switches to can run this interpreter and import the
    package; otherwise None and the reason, naming the folder that keeps that user out."""
    prefix, reason = _switch_prefix()
    if not prefix:
        return prefix, reason
    # The children import numpy and the package. An interpreter whose files nobody may not
    # read (one installed in root's home, say), or a virtual environment in a folder that
    # nobody may not enter (a checkout in a private temporary folder or home), cannot run them.
    probe = subprocess.run(prefix + [sys.executable, "-c", "import numpy, pandas, tovrak.velmora"],
                           capture_output=True, text=True, cwd="/")
    if probe.returncode != 0:
        import numpy
        import tovrak

        packages = [os.path.dirname(numpy.__file__), os.path.dirname(tovrak.__file__)]
        where = [sys.prefix, *packages, os.path.dirname(os.path.realpath(sys.executable))]
        closed = _first_closed_folder(prefix, where, readable=packages)
        if closed is not None:
            return None, (f"running as root, and nobody cannot enter {closed}, which holds this "
                          f"interpreter ({sys.executable}) or the packages it imports")
        lines = probe.stderr.strip().splitlines() or [f"exit status {probe.returncode}"]
        return None, ("running as root, and nobody cannot import numpy, pandas and tovrak with "
                      f"this interpreter ({sys.executable}): {lines[-1]}")
    return prefix, None


def _first_closed_folder(prefix, paths, readable=()):
    """The first folder, from the root down along each of paths in turn, that the user of the
    command prefix may not enter (or may not list, for a path that is also in readable); None
    when there is none."""
    marked = []
    for path in paths:
        chain = [os.path.abspath(path)]
        while os.path.dirname(chain[-1]) != chain[-1]:
            chain.append(os.path.dirname(chain[-1]))
        marked.extend(reversed(chain))
        if path in readable:
            marked.append("r:" + chain[0])  # absolute paths never start with r:
    script = ('for d; do case $d in r:*) d=${d#r:}; [ -r "$d" ] || { printf %s "$d"; exit 0; };;'
              ' *) [ -x "$d" ] || { printf %s "$d"; exit 0; };; esac; done')
    found = subprocess.run(prefix + ["sh", "-c", script, "sh", *marked],
                           capture_output=True, text=True, cwd="/")
    return found.stdout or None


# The system's temporary folder as the run found it. Each test has its own in place of it (see
# _temporary_folder_of_the_test); only the folders that another user must reach are made here.
SYSTEM_TMP = tempfile.gettempdir()


@pytest.fixture(autouse=True)
def _temporary_folder_of_the_test(request, tmp_path_factory, monkeypatch):
    """Point the temporary folder of Python's tempfile, and of every child process the test
    starts, at a fresh folder of the test's own in pytest's temporary folder: whatever the code
    under test leaves in a temporary folder (files written without a data folder, say) goes
    with pytest's folders. It lies beside tmp_path, not in it, so that a test that finds
    tmp_path as it left it still does."""
    # named as pytest names tmp_path, which is made only for the tests that ask for it
    folder = tmp_path_factory.mktemp(re.sub(r"\W", "_", request.node.name)[:30] + "-tmp")
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    for name in ("TMPDIR", "TEMP", "TMP"):
        monkeypatch.setenv(name, str(folder))
    return folder


@pytest.fixture
def umask():
    """Yields os.umask, to set the process umask for one test; the umask is restored afterwards."""
    saved = os.umask(0o022)
    try:
        yield os.umask
    finally:
        os.umask(saved)


@pytest.fixture
def unprivileged(tmp_path):
    """Run Python code in a child process as a user who is not the superuser (``nobody`` when
    the tests run as root), in a fresh folder that user may write to.

    Yields ``(folder, run)``; ``run(code)`` runs ``code`` with the folder as ``sys.argv[1]``,
    and as the child's working and temporary folder, and fails the test with the child's error
    output when the child fails.
    """
    prefix, reason = _unprivileged_prefix()
    if prefix is None:
        pytest.skip(reason)
    if prefix:
        # As root the child is nobody, who cannot enter pytest's folders (they are for their
        # owner's eyes only): the folder goes into the system's temporary folder, open to
        # everyone unless it is a private one, and is removed afterwards.
        closed = _first_closed_folder(prefix, [SYSTEM_TMP])
        if closed is not None:
            where = "" if closed == SYSTEM_TMP else f", which holds {SYSTEM_TMP}"
            pytest.skip(f"running as root, and nobody cannot enter {closed}{where}, the "
                        "temporary folder of this run")
        folder = tempfile.mkdtemp(prefix="tovrak-perm-", dir=SYSTEM_TMP)
    else:
        folder = str(tmp_path / "unprivileged")
        os.mkdir(folder)
    os.chmod(folder, 0o777)  # the other user works in here

    def run(code):
        env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
        env.update(dict.fromkeys(("TMPDIR", "TEMP", "TMP"), folder))
        child = subprocess.run(prefix + [sys.executable, "-c", textwrap.dedent(code), folder],
                               capture_output=True, text=True, cwd=folder, env=env)
        assert child.returncode == 0, child.stdout + child.stderr

    try:
        yield folder, run
    finally:
        if prefix:
            shutil.rmtree(folder)


@pytest.fixture
def null_device(tmp_path):
    """A character device that takes and discards whatever is written to it: a node of the
    null device of its own in the test's folder when the tests may make one (as root), or else
    /dev/null itself, which an ordinary user could not replace even by mistake."""
    if not hasattr(os, "mknod"):
        pytest.skip("no device files here")
    node = tmp_path / "null"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.stat(os.devnull).st_rdev)
        with open(node, "wb"):
            pass  # a folder on a file system mounted without devices refuses to open it
    except OSError as exc:
        if os.geteuid() == 0:
            pytest.skip(f"cannot use a device node of our own ({exc}), and {os.devnull} "
                        "is the system's")
        return os.devnull
    return str(node)


@pytest.fixture(scope="session")
def unaligned():
    """Return an unaligned copy of an array: the same values, shape and element type, in C order,
    starting one byte past an aligned address (so no element of more than one byte is aligned)."""
    import numpy as np

    def copy(a):
        a = np.asarray(a)
        raw = bytearray(a.nbytes + 1)
        out = np.frombuffer(raw, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
        out[...] = a
        assert a.itemsize == 1 or not out.flags.aligned
        return out

    return copy
