"""Plain numpy transcription of the survival response builders and text form.

The tests compare the module against it on generated inputs: same result, same exception
(kind and text), same warnings.
"""

import warnings

import numpy as np


def as_numeric(x, name):
    try:
        out = np.asarray(x, dtype=float)
        if out.ndim != 1:
            raise ValueError
    except Exception:
        raise TypeError(f"'{name}' variable is not numeric")
    return out


def as_cure_matrix(cure, nn):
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


def _checks(time, event, time2, truncation, cure):
    """Steps 1 to 10 and 12, 13 shared by both builders."""
    if time is None:
        raise ValueError("Must have a 'time' argument")
    time = as_numeric(time, "time")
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
        t2 = as_numeric(time2, "time2")
        if np.any(t2[~np.isnan(t2)] < 0):
            raise ValueError("Negative times2 are not allowed")
    if truncation is not None:
        tr = as_numeric(truncation, "truncation")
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
        with np.errstate(invalid="ignore"):
            event = event.astype(int)
    if not np.isin(event, np.array([0, 1, 2, 3, 4])).all():
        raise ValueError("Invalid value for event")
    interval_mask = (event == 3) | (event == 4)
    if interval_mask.sum() > 0 and time2 is None:
        raise ValueError(
            "'time2' has to be present for interval censored data or in-interval events")
    if interval_mask.sum() == 0 and time2 is not None:
        warnings.warn("'time2' is ignored for data that are not interval censored")
    return time, nn, event, time2, truncation


def brisel_1(time, event, time2, truncation, cure):
    time, nn, event, time2, truncation = _checks(time, event, time2, truncation, cure)
    if time2 is None:
        time2 = np.zeros(nn)
    if truncation is None:
        truncation = np.zeros(nn)
    else:
        truncation = np.asarray(truncation, dtype=float)
        if len(truncation) != nn:
            raise ValueError("'truncation' is of the wrong dimension")
    if cure is not None:
        cure = as_cure_matrix(cure, nn)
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


def brisel_2(time, event, time2, truncation, cure, subject):
    time, nn, event, time2, truncation = _checks(time, event, time2, truncation, cure)
    if truncation is None:
        truncation = np.zeros(nn)
    else:
        truncation = np.asarray(truncation, dtype=float)
        if len(truncation) != nn:
            raise ValueError("'truncation' is of the wrong dimension")
    if cure is not None:
        cure = as_cure_matrix(cure, nn)
    if subject is None:
        raise ValueError("'subject' is missing")
    subject = np.asarray(subject, dtype=int)
    return {"time": np.array(time, dtype=float), "lower": np.zeros(nn), "upper": np.zeros(nn),
            "event": event, "truncation": truncation, "cure": cure, "subject": subject,
            "_class": "mirl.brisel"}


def text_1(x):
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


def text_2(x):
    n = len(x["event"])
    out = np.empty(n, dtype=object)
    m1 = x["event"] == 1
    out[m1] = x["time"][m1].astype(str)
    m0 = x["event"] == 0
    out[m0] = np.char.add(x["time"][m0].astype(str), "+")
    return out.tolist()


def strata(obj):
    values = np.array(list(obj))
    try:
        levels = np.unique(values)
    except Exception:
        levels, seen = [], set()
        for v in values:
            if v not in seen:
                levels.append(v)
                seen.add(v)
    coding = list(levels)
    lookup = {level: i + 1 for i, level in enumerate(coding)}
    return {"strata": np.array([lookup[v] for v in values], dtype=int), "coding": coding}
