"""Survival responses: build one of each form, print them, code strata and plot them."""

import pathlib

import numpy as np

import tovrak.brisel as brisel


def run(outdir: pathlib.Path) -> None:
    outdir = pathlib.Path(outdir)

    # Single-event form: one row per observation, event codes 0 to 4.
    single = brisel.mirl_brisel(
        time=[4.0, 3.0, 1.5, 2.0, 4.5, 6.0],
        event=[1, 0, 2, 3, 4, 1],
        time2=[0.0, 0.0, 0.0, 5.0, 5.5, 0.0],
        truncation=[0.5, 0.0, 0.0, 0.0, 2.0, 1.0],
        cure=np.array([[1.0, 0.2], [0.0, np.nan], [1.0, 0.7], [0.0, 0.1], [1.0, 0.9],
                       [0.0, 0.4]]),
    )
    print("single-event response (right-censored +, left-censored -, intervals [a,b]):")
    brisel.print_mirl_brisel(single)
    print("lower:", single["lower"], " upper:", single["upper"])

    # Subject form: repeated detections (1) and non-detections (0) of the same subjects.
    subjects = brisel.mirl_brisel(
        time=[1.0, 2.5, 4.0, 1.5, 3.0, 2.0, 3.5],
        event=[1, 0, 1, 0, 1, 1, 0],
        subject=[1, 1, 1, 2, 2, 4, 4],
    )
    print("\nsubject-form response, one line per row (detect, or time+ for not detect):")
    brisel.print_mirl_brisel(subjects)

    # Strata as codes 1..k with their levels.
    coded = brisel.mirl_strata(["north", "south", "north", "east", "south"])
    print("\nstrata:", coded["strata"].tolist(), "levels:", [str(v) for v in coded["coding"]])

    # One plot of each form, saved to a PNG. plot_mirl_brisel draws with matplotlib's pyplot.
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        print("\nmatplotlib is not installed: no plots")
        return
    plt.switch_backend("Agg")  # draw off-screen: show() returns at once
    for name, response in (("single", single), ("subject", subjects)):
        brisel.plot_mirl_brisel(response)
        path = outdir / f"brisel_{name}.png"
        plt.gcf().savefig(path, dpi=100)
        plt.close("all")
        print(f"plot of the {name} form: {path}")


if __name__ == "__main__":
    here = pathlib.Path(__file__).resolve().parent / "output"
    here.mkdir(parents=True, exist_ok=True)
    run(here)
