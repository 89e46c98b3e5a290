"""Write pip constraints that hold the package's dependencies at their declared floors.

usage: python tools/floor_constraints.py [--installed] [PYPROJECT]

Each `name>=X` of the runtime dependencies and of the `plot` extra in PYPROJECT (default: the
checkout's pyproject.toml) becomes `name==V`, V being the lowest release at or above X that pip
finds for the interpreter running this script: run it with the Python (the venv) that is to
install them, so that `make test-pythons` tests the oldest Python with the oldest versions the
package claims to support. The constraints are printed, one a line.

With --installed, the versions of the same packages installed for this interpreter are printed
instead, on one line.

It needs `packaging` (and `tomli` before Python 3.11), both installed with the build
requirements.
"""

import os
import re
import subprocess
import sys

from packaging.requirements import Requirement
from packaging.version import InvalidVersion, Version

try:
    import tomllib
except ImportError:  # Python 3.10
    import tomli as tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXTRAS = ("plot",)


def floors(pyproject):
    """The declared floors {name: Version} of the runtime dependencies and of EXTRAS."""
    with open(pyproject, "rb") as f:
        project = tomllib.load(f)["project"]
    reqs = list(project.get("dependencies", []))
    for extra in EXTRAS:
        reqs += project.get("optional-dependencies", {}).get(extra, [])
    out = {}
    for text in reqs:
        req = Requirement(text)
        if req.marker is not None and not req.marker.evaluate({"extra": ""}):
            continue
        lows = [Version(s.version) for s in req.specifier if s.operator == ">="]
        if lows:
            out[req.name] = max(out.get(req.name, lows[0]), *lows)
    return out


def releases(name):
    """The releases of `name` that pip finds for this interpreter (final releases only)."""
    res = subprocess.run([sys.executable, "-m", "pip", "index", "versions", name],
                         capture_output=True, text=True)
    m = re.search(r"^Available versions: (.*)$", res.stdout, re.MULTILINE)
    if res.returncode != 0 or m is None:
        sys.exit(f"pip found no release of {name}:\n{res.stdout}{res.stderr}")
    out = []
    for v in m.group(1).split(","):
        try:
            out.append(Version(v.strip()))
        except InvalidVersion:
            pass
    return out


def main(argv):
    args = argv[1:]
    installed = "--installed" in args
    args = [a for a in args if a != "--installed"]
    declared = floors(args[0] if args else os.path.join(ROOT, "pyproject.toml"))
    if installed:
        from importlib.metadata import version

        print(", ".join(f"{name} {version(name)}" for name in sorted(declared)))
        return
    for name, low in sorted(declared.items()):
        found = sorted(v for v in releases(name) if v >= low and not v.is_prerelease)
        if not found:
            sys.exit(f"no release of {name} at or above {low} for Python "
                     f"{sys.version.split()[0]}")
        print(f"{name}=={found[0]}")


if __name__ == "__main__":
    main(sys.argv)
