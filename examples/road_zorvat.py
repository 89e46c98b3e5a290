"""BYM structure matrices of a small map and their constrained inverse.

Six regions in two islands (a ring of four and a pair): the graph's Laplacian, its sum-to-zero
constraints (one per island), the log-determinant on the constrained space and the covariance of
the model under the constraints. Then a connected map of five regions: its structure matrix
scaled so that the marginal variances have geometric mean one.
"""

import pathlib

import numpy as np

import tovrak.tarquel as tarquel
import tovrak.zorvat as zorvat


def run(outdir: pathlib.Path) -> None:
    edges = [(0, 1), (1, 2), (2, 3), (3, 0), (4, 5)]
    adjacency = np.zeros((6, 6))
    for i, j in edges:
        adjacency[i, j] = adjacency[j, i] = 1.0

    Q = tarquel.tarquel_Q(adjacency)
    summary = tarquel.bym_constr_internal(Q)
    print("Laplacian of the map (6 regions, 2 islands):")
    print(Q)
    print(f"islands: sizes {summary['cc_n'].tolist()}, rank deficiency {summary['rankdef']}")
    print("sum-to-zero constraints, one row per island:")
    print(summary["constr"]["A"])

    logdet = tarquel.sparse_det_bym(Q, constr=summary["constr"])
    print(f"log-determinant on the constrained space: {logdet:.6f}")

    sigma = zorvat.zorvat(Q, constr=summary["constr"])
    with np.printoptions(precision=4, suppress=True):
        print("covariance under the constraints (zorvat):")
        print(sigma)
    print(f"largest |A @ Sigma|: {np.abs(summary['constr']['A'] @ sigma).max():.1e}")

    path = outdir / "zorvat_covariance.txt"
    np.savetxt(path, sigma, fmt="%.10f")
    print(f"covariance written to {path}")

    # A connected map: a ring of five regions with one chord.
    ring = np.zeros((5, 5))
    for i, j in [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0), (0, 2)]:
        ring[i, j] = ring[j, i] = 1.0
    scaled = tarquel.trimvel_bym_internal(tarquel.tarquel_Q(ring))
    with np.printoptions(precision=4, suppress=True):
        print("\nscaled structure matrix of a connected 5-region map:")
        print(scaled["Q"])
        print("marginal variances of the scaled model:", scaled["var"])
    gm = float(np.exp(np.mean(np.log(scaled["var"]))))
    print(f"their geometric mean: {gm:.6f}")


if __name__ == "__main__":
    out = pathlib.Path(__file__).resolve().parent / "output"
    out.mkdir(parents=True, exist_ok=True)
    run(out)
