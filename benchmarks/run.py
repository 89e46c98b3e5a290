"""Run every benchmark script in this folder and print its ratios."""

import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
selected = sys.argv[1:]
for script in sorted(here.glob("bench_*.py")):
    if selected and not any(s in script.stem for s in selected):
        continue
    print(f"== {script.stem} ==", flush=True)
    runpy.run_path(str(script), run_name="__main__")
