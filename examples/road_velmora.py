"""Writing a model's response into the engine's data files with tovrak.velmora."""

import os
import pathlib

import numpy as np
import pandas as pd

from tovrak.quillon import mirl_read_trelvan_file
from tovrak.velmora import velmora


def run(outdir: pathlib.Path) -> None:
    data_dir = outdir / "velmora-data"
    data_dir.mkdir(parents=True, exist_ok=True)

    # A gaussian response with one missing value, observation weights and a
    # linear-predictor scale (its missing and negative entries are written as 0).
    frame = pd.DataFrame({"height": [1.62, 1.75, np.nan, 1.80, 1.68]})
    weights = [1.0, 2.0, 1.0, 0.5, 1.0]
    lp_scale = [1.0, np.nan, 2.0, -1.0, 1.5]

    # Fixed file names, so that running this again replaces the files instead of adding new
    # temporary ones; without reuse_names every file gets a fresh temporary name.
    names = {"file.data": "response.dat", "file.weights": "weights.dat",
             "file.lp.scale": "lp_scale.dat", "file.attr": "attr.dat"}
    record = velmora(frame, family="gaussian", weights=weights, lp_scale=lp_scale,
                     data_dir=str(data_dir), reuse_names=names)

    def unmask(path: str) -> str:
        return path.replace("$mirldatadir", str(data_dir.resolve()), 1)

    print(f"Response: {len(frame)} observations (one missing), family 'gaussian'")
    print(f"Written files ($mirldatadir = {data_dir}):")
    for key, path in record.items():
        print(f"  {key:<14} {path:<28} {os.path.getsize(unmask(path))} bytes")

    data = mirl_read_trelvan_file(unmask(record["file.data"]))
    lp = mirl_read_trelvan_file(unmask(record["file.lp.scale"]))
    with np.printoptions(precision=3, suppress=True):
        print("Data matrix read back: columns IDX, scale, height (row 2 had no response)")
        print(data)
        print("Linear-predictor scale, one value per observation:", lp)


if __name__ == "__main__":
    here = pathlib.Path(__file__).resolve().parent / "output"
    here.mkdir(parents=True, exist_ok=True)
    run(here)
