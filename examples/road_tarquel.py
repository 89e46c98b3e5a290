"""The BYM mixing-parameter prior of a small lattice graph, and the RW2D-IID prior of a lattice.

Called by quickstart.py as ``run(outdir)``; can also be run on its own.
"""

import pathlib

import numpy as np
from numpy.typing import NDArray

import tovrak.tarquel as tarquel


def lattice_adjacency(rows: int, cols: int) -> NDArray[np.float64]:
    """Adjacency matrix of a rows x cols lattice with 4-neighbour links."""
    n = rows * cols
    A = np.zeros((n, n))
    idx = np.arange(n).reshape(rows, cols)
    for a, b in ((idx[:, :-1], idx[:, 1:]), (idx[:-1, :], idx[1:, :])):
        A[a.ravel(), b.ravel()] = A[b.ravel(), a.ravel()] = 1.0
    return A


def run(outdir: pathlib.Path) -> None:
    outdir = pathlib.Path(outdir)
    graph = lattice_adjacency(8, 10)

    # alpha = 2/3 and u = 0.5 set the rate; on this graph P(phi < 0.5) comes out at 0.750, not 2/3.
    # The log density of phi, as a function and as a table on logit(phi):
    prior = tarquel.tarquel_phi(graph=graph, alpha=2 / 3, u=0.5)
    table = tarquel.tarquel_phi(graph=graph, alpha=2 / 3, u=0.5, return_as_table=True)
    phis = np.array([0.05, 0.25, 0.5, 0.75, 0.95])
    print(f"BYM prior of phi on an 8 x 10 lattice ({graph.shape[0]} nodes):")
    for p, lp in zip(phis, prior(phis)):
        print(f"  log density at phi = {p:.2f}: {lp:8.4f}")
    theta, density = table["theta"], np.exp(table["logprior"])
    integral = np.sum(np.diff(theta) * (density[1:] + density[:-1]) / 2)  # the trapezoid rule
    print(f"  table: {theta.size} points of logit(phi) from {theta[0]:.2f} to {theta[-1]:.2f}, "
          f"integral {integral:.6f}")

    rw2 = tarquel.pc_rw2diid_phi((8, 10), alpha=2 / 3, u=0.5)
    print(f"RW2D-IID prior, 8 x 10 lattice: log density at phi = 0.5: {float(rw2(0.5)):.4f}")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    grid = np.linspace(0.002, 0.998, 499)
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(grid, np.exp(prior(grid)), label="BYM, 8 x 10 lattice graph")
    ax.plot(grid, np.exp(rw2(grid)), label="RW2D-IID, 8 x 10 lattice", linestyle="--")
    ax.set_xlabel("phi")
    ax.set_ylabel("density")
    ax.set_title("PC priors of the mixing parameter, alpha = 2/3, u = 0.5")
    ax.set_ylim(bottom=0)
    ax.legend()
    fig.tight_layout()
    path = outdir / "tarquel_phi_prior.png"
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"density of phi plotted to {path}")


if __name__ == "__main__":
    out = pathlib.Path(__file__).resolve().parent / "output"
    out.mkdir(parents=True, exist_ok=True)
    run(out)
