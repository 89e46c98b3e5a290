"""Survival responses: tovrak.brisel against a plain numpy transcription of the same steps.

Single-event form with codes 0 to 4, time2, truncation and a two-column cure matrix at 10^6
rows: the builder ``mirl_brisel`` and the text form that ``print_mirl_brisel`` prints.
"""

import pathlib
import sys
import time as clock

import numpy as np

import tovrak.brisel as brisel

N = 1_000_000
REPEATS = 7


# ---- the numpy transcription: the one the tests check the module against --------------------

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "brisel"))
from brisel_reference import brisel_1 as np_brisel_1, text_1 as np_text_1  # noqa: E402


# ---- the run ----------------------------------------------------------------------------------


def best_of(fn, repeats=REPEATS):
    best = float("inf")
    for _ in range(repeats):
        t0 = clock.perf_counter()
        fn()
        best = min(best, clock.perf_counter() - t0)
    return best


def inputs(n, seed=1):
    rng = np.random.default_rng(seed)
    time = rng.exponential(5.0, n).round(3)
    event = rng.integers(0, 5, n)
    truncation = time * rng.uniform(0.0, 0.5, n)
    time2 = time + rng.exponential(2.0, n).round(3)
    cure = rng.normal(size=(n, 2))
    cure[rng.random((n, 2)) < 0.01] = np.nan
    return time, event, time2, truncation, cure


def main():
    args = inputs(N)
    ours = brisel.mirl_brisel(*args[:4], cure=args[4])
    ref = np_brisel_1(*args)
    for key in ("time", "lower", "upper", "event", "truncation", "cure"):
        np.testing.assert_array_equal(ours[key], ref[key])

    t_ours = best_of(lambda: brisel.mirl_brisel(*args[:4], cure=args[4]))
    t_np = best_of(lambda: np_brisel_1(*args))
    print(f"mirl_brisel, single-event form, n={N:,}: tovrak {t_ours * 1e3:8.2f} ms   "
          f"numpy {t_np * 1e3:8.2f} ms   ratio {t_np / t_ours:5.1f}x")

    assert brisel._as_character_mirl_brisel_1(ours) == np_text_1(ref)
    t_ours = best_of(lambda: brisel._as_character_mirl_brisel_1(ours), 3)
    t_np = best_of(lambda: np_text_1(ref), 3)
    print(f"text form (print_mirl_brisel), n={N:,}:  tovrak {t_ours * 1e3:8.2f} ms   "
          f"numpy {t_np * 1e3:8.2f} ms   ratio {t_np / t_ours:5.1f}x")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
