"""Survival responses: tovrak.brisel against a plain numpy transcription of the same steps.

Single-event form with codes 0 to 4, time2, truncation and a two-column cure matrix at 10^6
rows: the builder ``mirl_brisel`` and the text form that ``print_mirl_brisel`` prints.
"""

import sys
import time as clock
import warnings

import numpy as np

import tovrak.brisel as brisel

N = 1_000_000
REPEATS = 7


# ---- the numpy transcription ----------------------------------------------------------------


def np_as_numeric(x, name):
    try:
        out = np.asarray(x, dtype=float)
        if out.ndim != 1:
            raise ValueError
    except Exception:
        raise TypeError(f"'{name}' variable is not numeric")
    return out


def np_as_cure_matrix(cure, nn):
    cure = np.asarray(cure)
    if cure.ndim == 1:
        if cure.size != nn:
            raise ValueError("cure has incompatible length")
        cure = cure.reshape(nn, 1)
    elif cure.ndim == 2:
        if cure.shape[0] != nn:
            raise ValueError("cure has incompatible number of rows")
    else:
        raise ValueError("cure must be 1D or 2D array-like")
    cure = cure.astype(float, copy=True)
    cure[np.isnan(cure)] = 0.0
    return cure


def np_brisel_1(time, event, time2, truncation, cure):
    if time is None:
        raise ValueError("Must have a 'time' argument")
    time = np_as_numeric(time, "time")
    nn = len(time)
    idx = np.isnan(time)
    if idx.any():
        if event is not None:
            event = np.array(event, dtype=float)
            event[idx] = 1
        if time2 is not None:
            time2 = np.array(time2, dtype=float)
            time2[idx] = 0.0
        if truncation is not None:
            truncation = np.array(truncation, dtype=float)
            truncation[idx] = 0.0
    if np.any(time[~idx] < 0):
        raise ValueError("Negative times are not allowed")
    if time2 is not None:
        t2 = np_as_numeric(time2, "time2")
        if np.any(t2[~np.isnan(t2)] < 0):
            raise ValueError("Negative times2 are not allowed")
    if truncation is not None:
        tr = np_as_numeric(truncation, "truncation")
        if np.any(np.isnan(tr)):
            raise ValueError("Non valid values for 'truncation'")
        if np.any(tr < 0):
            raise ValueError("Negative truncation times are not allowed")
    if event is None:
        event = np.ones(nn, dtype=int)
        warnings.warn("'event' is missing: assuming all are observed failures")
    else:
        event = np.asarray(event, dtype=float)
        if np.any(np.isnan(event)):
            event = event.copy()
            event[np.isnan(event)] = 1
            warnings.warn("Some elements in `event` are NA: set them to observed failures.")
        event = event.astype(int)
    if not np.isin(event, np.array([0, 1, 2, 3, 4])).all():
        raise ValueError("Invalid value for event")
    interval_mask = (event == 3) | (event == 4)
    if interval_mask.sum() > 0 and time2 is None:
        raise ValueError(
            "'time2' has to be present for interval censored data or in-interval events")
    if interval_mask.sum() == 0 and time2 is not None:
        warnings.warn("'time2' is ignored for data that are not interval censored")
    if time2 is None:
        time2 = np.zeros(nn)
    if truncation is None:
        truncation = np.zeros(nn)
    else:
        truncation = np.asarray(truncation, dtype=float)
        if len(truncation) != nn:
            raise ValueError("'truncation' is of the wrong dimension")
    if cure is not None:
        cure = np_as_cure_matrix(cure, nn)
    out_time, upper, lower = np.zeros(nn), np.zeros(nn), np.zeros(nn)
    observed, right, left = event == 1, event == 0, event == 2
    interval, ininterval = event == 3, event == 4
    t2 = np.asarray(time2)
    out_time[observed] = time[observed]
    lower[right] = time[right]
    upper[left] = time[left]
    lower[interval] = time[interval]
    upper[interval] = t2[interval]
    out_time[ininterval] = time[ininterval]
    lower[ininterval] = truncation[ininterval]
    upper[ininterval] = t2[ininterval]
    truncation = truncation.copy()
    truncation[ininterval] = 0.0
    return {"time": out_time, "lower": lower, "upper": upper, "event": event,
            "truncation": truncation, "cure": cure, "_class": "mirl.brisel"}


def np_text_1(x):
    n = len(x["event"])
    out = np.array([""] * n, dtype=object)
    m4, m3, m0, m2, m1 = (x["event"] == c for c in (4, 3, 0, 2, 1))
    add = np.char.add
    out[m4] = add(add(add(add(add("[", x["lower"][m4].astype(str)), ","),
                          x["upper"][m4].astype(str)), "] "), x["time"][m4].astype(str))
    out[m3] = add(add(add(add("[", x["lower"][m3].astype(str)), ","),
                      x["upper"][m3].astype(str)), "]")
    out[m0] = add(x["lower"][m0].astype(str), "+")
    out[m2] = add(x["upper"][m2].astype(str), "-")
    out[m1] = x["time"][m1].astype(str)
    return out.tolist()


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
