"""Writing a count response with an exposure and a survival response table with tovrak.velmora."""

import os
import pathlib

import numpy as np
import pandas as pd

from tovrak.quillon import mirl_read_trelvan_file
from tovrak.velmora import velmora


def _show(title: str, record: dict[str, str], data_dir: pathlib.Path, columns: str) -> None:
    def unmask(path: str) -> str:
        return path.replace("$mirldatadir", str(data_dir.resolve()), 1)

    print(title)
    print(f"  written files ($mirldatadir = {data_dir}):")
    for key, path in record.items():
        print(f"    {key:<14} {path:<28} {os.path.getsize(unmask(path))} bytes")
    data = mirl_read_trelvan_file(unmask(record["file.data"]))
    with np.printoptions(precision=3, suppress=True):
        print(f"  data matrix read back: columns {columns}")
        print(data)


def run(outdir: pathlib.Path) -> None:
    # A Poisson count per district, observed over a known exposure (person-years). The
    # district without a count is left out of the data matrix; IDX keeps the row numbers.
    data_dir = outdir / "velmora-poisson"
    data_dir.mkdir(parents=True, exist_ok=True)  # named files are written into an existing folder
    counts = np.array([3.0, 7.0, np.nan, 0.0, 12.0])
    exposure = [1.2, 2.5, 0.8, 0.4, 3.9]
    record = velmora(counts, E=exposure, family="poisson", data_dir=str(data_dir),
                     reuse_names={"file.data": "counts.dat", "file.weights": "weights.dat",
                                  "file.lp.scale": "lp_scale.dat", "file.attr": "attr.dat"})
    _show("Poisson counts with an exposure:", record, data_dir, "IDX, E, count")

    # A survival response table: follow-up time, event code (1 failure, 0 right-censored,
    # 3 interval-censored), the interval's bounds and two cure covariates. Columns are found by
    # name; an absent truncation column is written as 0, a missing cure value as 0.
    data_dir = outdir / "velmora-survival"
    data_dir.mkdir(parents=True, exist_ok=True)
    table = pd.DataFrame({
        "time": [2.5, 4.0, np.nan, 1.5, 6.0],
        "event": [1, 0, 1, 3, 1],
        "lower": [0.0, 0.0, 0.0, 1.0, 0.0],
        "upper": [0.0, 0.0, 0.0, 2.0, 0.0],
        "cure1": [0.3, np.nan, 0.1, 0.9, 0.5],
        "cure2": [1.0, 0.0, 1.0, 1.0, 0.0],
    })
    record = velmora(table, family="weibullsurv", data_dir=str(data_dir),
                     reuse_names={"file.data": "survival.dat", "file.weights": "weights.dat",
                                  "file.lp.scale": "lp_scale.dat", "file.attr": "attr.dat"})
    _show("Survival response table (weibullsurv):", record, data_dir,
          "IDX, event, truncation, lower, upper, cure1, cure2, time")


if __name__ == "__main__":
    here = pathlib.Path(__file__).resolve().parent / "output"
    here.mkdir(parents=True, exist_ok=True)
    run(here)
