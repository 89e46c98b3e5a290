"""A walk along tovrak's main roads, as a user would take them.

Run it with ``make demo``. Every file it writes goes below ``examples/output/``.
"""

import importlib
import pathlib

OUT = pathlib.Path(__file__).resolve().parent / "output"

# Each road is a module in this folder with a function ``run(outdir)``.
ROADS = ["road_velmora", "road_velmora_families", "road_brisel", "road_kessick", "road_ombrel", "road_tarquel", "road_zorvat"]


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    for name in ROADS:
        try:
            road = importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name != name:
                raise
            continue
        print(f"\n=== {name[5:]} ===")
        road.run(OUT)


if __name__ == "__main__":
    main()
