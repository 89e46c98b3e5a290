"""A walk along tovrak's main roads, as a user would take them.

Run it with ``make demo``. Every file it writes goes below ``examples/output/``. Each road is a
module of this folder with a function ``run(outdir)``; read them in this order:

1. road_velmora: a gaussian response written into the engine's data files and read back;
2. road_velmora_families: a Poisson response with an exposure, and a survival response table;
3. road_brisel: survival responses built, printed, plotted, and strata coded;
4. road_tarquel: the BYM mixing-parameter prior of a small lattice graph, with a plot;
5. road_zorvat: BYM constraints, a scaled structure matrix and a constrained inverse;
6. road_kessick: where the engine, the mesh tool and the remote launcher are looked for;
7. road_ombrel: a user-defined prior wrapped, called and recognised.
"""

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "output"
ROADS = ["road_velmora", "road_velmora_families", "road_brisel", "road_tarquel", "road_zorvat",
         "road_kessick", "road_ombrel"]


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(HERE))
    for name in ROADS:
        road = __import__(name)
        print(f"\n=== {name[len('road_'):]} ===")
        road.run(OUT)


if __name__ == "__main__":
    main()
