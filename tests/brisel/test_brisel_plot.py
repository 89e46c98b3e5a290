"""Plotting survival responses: the pyplot calls made and the figure they leave."""

import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import tovrak.brisel as brisel

pyplot = pytest.importorskip("matplotlib.pyplot")
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.markers import MarkerStyle  # noqa: E402
from matplotlib.textpath import TextPath  # noqa: E402
from matplotlib.transforms import Bbox  # noqa: E402

nan = float("nan")


@pytest.fixture
def plt():
    pyplot.switch_backend("Agg")
    pyplot.close("all")
    yield pyplot
    pyplot.close("all")


class Recorder:
    """Stands in for the module's `plt`: records each call, then makes it."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def __getattr__(self, name):
        fn = getattr(self.real, name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return fn(*args, **kwargs)

        return call


@pytest.fixture
def recorder(plt, monkeypatch):
    rec = Recorder(plt)
    monkeypatch.setattr(brisel, "plt", rec)
    return rec


def plain(v):
    """Call arguments in comparable form: sequences of numbers as lists of floats, legend
    handles as their markers."""
    if isinstance(v, list) and v and all(isinstance(e, Line2D) for e in v):
        return [("marker", e.get_marker()) for e in v]
    if isinstance(v, (list, np.ndarray)) and not any(isinstance(e, str) for e in v):
        return [float(e) for e in v]
    if isinstance(v, (np.floating, np.integer)):
        return float(v)
    return v


def calls_of(rec):
    return [(name, tuple(plain(a) for a in args), kwargs) for name, args, kwargs in rec.calls]


def single_response():
    return brisel.as_mirl_brisel({
        "time": np.array([4.0, 0.0, 0.0, 0.0, 4.5]),
        "lower": np.array([0.0, 3.0, 0.0, 2.0, 2.0]),
        "upper": np.array([0.0, 0.0, 1.5, 5.0, 5.0]),
        "event": np.array([1, 0, 2, 3, 4]),
        "truncation": np.array([0.5, 0.5, 0.5, 0.5, 0.0]),
    })


def subject_response():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return brisel.mirl_brisel([1.0, 2.0, 4.0, 3.0, 0.5], [1, 0, 1, 2, 1],
                                  subject=[1, 1, 3, 3, 0])


def glyph_marker(glyph):
    return ("marker", f"$\\mathregular{{{glyph}}}$")


def split_tail(calls):
    """The calls up to the legend, and what follows it: `show`, after a `ylim` that raises the
    upper limit when a row would run under the legend."""
    at = [name for name, _, _ in calls].index("legend") + 1
    head, tail = calls[:at], calls[at:]
    assert [name for name, _, _ in tail] in (["show"], ["ylim", "show"])
    return head, tail


def test_single_event_calls(recorder):
    assert brisel.plot_mirl_brisel(single_response()) is None
    head, tail = split_tail(calls_of(recorder))
    assert head == [
        ("figure", (), {}),
        ("xlim", ((0.0, 5.625),), {}),
        ("ylim", ((0.0, 6.0),), {}),
        ("xlabel", ("time",), {}),
        ("ylabel", ("",), {}),
        ("plot", ([0.5, 4.0], [1.0, 1.0]), {}),
        ("text", (4.0, 1, "*"), {}),
        ("plot", ([0.5, 3.0], [2.0, 2.0]), {}),
        ("text", (3.0, 2, ">"), {}),
        ("plot", ([0.5, 1.5], [3.0, 3.0]), {}),
        ("text", (1.5, 3, "<"), {}),
        ("plot", ([2.0, 5.0], [4.0, 4.0]), {}),
        ("text", (5.0, 4, "|"), {}),
        ("text", (2.0, 4, "|"), {}),
        ("plot", ([2.0, 5.0], [5.0, 5.0]), {}),
        ("text", (4.5, 5, "*"), {}),
        ("legend", ([glyph_marker(g) for g in "*><|*"],
                    ["failure", "right cens", "left cens", "interval cens",
                     "in-interval failure"]), {"loc": "upper right"}),
    ]
    if len(tail) == 2:
        (lo, hi), = tail[0][1]
        assert lo == 0.0 and hi > 6.0
    # segments are two-element lists; the limits one tuple each
    plot_args = [args for name, args, _ in recorder.calls if name == "plot"]
    assert all(type(x) is list and type(y) is list for x, y in plot_args)
    assert type(recorder.calls[1][1][0]) is tuple


def test_single_event_figure(plt):
    brisel.plot_mirl_brisel(single_response(), legend=False)
    ax = plt.gcf().axes[0]
    assert ax.get_xlim() == (0.0, 5.625) and ax.get_ylim() == (0.0, 6.0)
    assert ax.get_xlabel() == "time" and ax.get_ylabel() == ""
    segments = [(list(line.get_xdata()), list(line.get_ydata())) for line in ax.lines]
    assert segments == [([0.5, 4.0], [1, 1]), ([0.5, 3.0], [2, 2]), ([0.5, 1.5], [3, 3]),
                        ([2.0, 5.0], [4, 4]), ([2.0, 5.0], [5, 5])]
    texts = [(t.get_text(), tuple(float(v) for v in t.get_position())) for t in ax.texts]
    assert texts == [("*", (4.0, 1.0)), (">", (3.0, 2.0)), ("<", (1.5, 3.0)), ("|", (5.0, 4.0)),
                     ("|", (2.0, 4.0)), ("*", (4.5, 5.0))]
    plt.close("all")
    brisel.plot_mirl_brisel(single_response())
    legend = plt.gcf().axes[0].get_legend()
    assert legend is not None and legend._loc == 1  # "upper right"
    assert [t.get_text() for t in legend.get_texts()] == [
        "failure", "right cens", "left cens", "interval cens", "in-interval failure"]


def handles_of(legend):
    return getattr(legend, "legend_handles", None) or legend.legendHandles


LABEL_CODE = {"failure": 1, "right cens": 0, "left cens": 2, "interval cens": 3,
              "in-interval failure": 4}


def test_single_event_legend_shows_the_row_symbols(plt):
    x = single_response()
    brisel.plot_mirl_brisel(x)
    ax = plt.gcf().axes[0]
    legend = ax.get_legend()
    glyphs_by_row = {}
    for t in ax.texts:
        glyphs_by_row.setdefault(round(t.get_position()[1]), set()).add(t.get_text())
    for label, handle in zip([t.get_text() for t in legend.get_texts()], handles_of(legend)):
        rows = np.flatnonzero(x["event"] == LABEL_CODE[label]) + 1
        drawn = set().union(*(glyphs_by_row[r] for r in rows))
        assert len(drawn) == 1
        glyph, = drawn
        assert handle.get_marker() == f"$\\mathregular{{{glyph}}}$"
        assert handle.get_linestyle() == "None"  # a symbol, not one row's coloured line
        # the glyph at the size it has on the rows
        ink = TextPath((0, 0), handle.get_marker(), size=plt.rcParams["font.size"]).get_extents()
        assert handle.get_markersize() == pytest.approx(max(ink.width, ink.height))


def test_subject_legend_shows_the_row_markers(plt):
    x = subject_response()
    brisel.plot_mirl_brisel(x)
    ax = plt.gcf().axes[0]
    legend = ax.get_legend()
    by_label = dict(zip([t.get_text() for t in legend.get_texts()], handles_of(legend)))
    for label, code in (("detect", 1), ("not detect", 0)):
        handle = by_label[label]
        style = MarkerStyle(handle.get_marker())
        want = style.get_path().transformed(style.get_transform()).vertices
        points = {(float(t), float(s)) for t, s, e in zip(x["time"], x["subject"], x["event"])
                  if e == code and s >= 1}
        drawn = [c for c in ax.collections
                 if {tuple(p) for p in c.get_offsets().tolist()} <= points]
        assert drawn and sum(len(c.get_offsets()) for c in drawn) == len(points)
        for c in drawn:
            np.testing.assert_allclose(c.get_paths()[0].vertices, want)
        assert handle.get_linestyle() == "None"


def drawn_boxes(ax):
    """Display boxes of what the rows draw: segment ends, text symbols, scatter markers."""
    fig = ax.figure
    boxes = [t.get_window_extent() for t in ax.texts]
    for line in ax.lines:
        pts = ax.transData.transform(np.column_stack([line.get_xdata(), line.get_ydata()]))
        boxes.append(Bbox([pts.min(axis=0), pts.max(axis=0)]))
    radius = pyplot.rcParams["lines.markersize"] / 2 * fig.dpi / 72
    for c in ax.collections:
        for px, py in ax.transData.transform(c.get_offsets()):
            boxes.append(Bbox([[px - radius, py - radius], [px + radius, py + radius]]))
    return boxes


def demo_single():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return brisel.mirl_brisel(time=[4.0, 3.0, 1.5, 2.0, 4.5, 6.0], event=[1, 0, 2, 3, 4, 1],
                                  time2=[0.0, 0.0, 0.0, 5.0, 5.5, 0.0],
                                  truncation=[0.5, 0.0, 0.0, 0.0, 2.0, 1.0])


def long_rows(n):
    """n rows that all reach the right end, under where the legend stands."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return brisel.mirl_brisel(np.full(n, 8.0), np.arange(n) % 2)


def demo_subjects():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return brisel.mirl_brisel(time=[1.0, 2.5, 4.0, 1.5, 3.0, 2.0, 3.5],
                                  event=[1, 0, 1, 0, 1, 1, 0], subject=[1, 1, 1, 2, 2, 4, 4])


@pytest.mark.parametrize("make", [single_response, demo_single, lambda: long_rows(1),
                                  lambda: long_rows(12), subject_response, demo_subjects])
@pytest.mark.parametrize("legend", [True, False])
def test_rows_stand_inside_the_frame_and_clear_of_the_legend(plt, make, legend):
    brisel.plot_mirl_brisel(make(), legend=legend)
    fig = plt.gcf()
    ax = fig.axes[0]
    fig.canvas.draw()
    lo, hi = ax.get_ylim()
    heights = [y for line in ax.lines for y in line.get_ydata()]
    assert heights and all(lo < y < hi for y in heights)
    ticks = [t for t in ax.get_yticks() if lo <= t <= hi]
    assert ticks and all(float(t).is_integer() for t in ticks)
    if legend:
        box = ax.get_legend().get_window_extent()
        covered = [b for b in drawn_boxes(ax) if b.overlaps(box)]
        assert covered == []


@pytest.mark.parametrize(
    "codes, labels",
    [
        ([1, 1], ["failure"]),
        ([0, 2], ["failure", "right cens", "left cens"]),
        ([4, 0, 3], ["failure", "right cens", "interval cens", "in-interval failure"]),
        ([9, 1], ["failure"]),  # a code outside 0 to 4 adds nothing
    ],
)
def test_single_event_legend_entries(recorder, codes, labels):
    n = len(codes)
    x = brisel.as_mirl_brisel({k: np.full(n, 2.0) for k in ("time", "lower", "upper", "truncation")}
                              | {"event": np.array(codes)})
    brisel.plot_mirl_brisel(x)
    legends = [args[1] for name, args, _ in recorder.calls if name == "legend"]
    assert legends == [labels]
    ax = recorder.real.gcf().axes[0]
    assert ax.get_xlim() == (0.0, 2.25)


def test_row_with_unknown_code_leaves_its_height_empty(recorder):
    x = brisel.as_mirl_brisel({k: np.array([1.0, 1.0, 1.0]) for k in
                               ("time", "lower", "upper", "truncation")}
                              | {"event": np.array([1.0, 7.0, 0.0])})
    brisel.plot_mirl_brisel(x, legend=False)
    drawn = [args for name, args, _ in calls_of(recorder) if name in ("plot", "text")]
    assert [a[-1] for a in drawn] == [[1.0, 1.0], "*", [3.0, 3.0], ">"]


def test_one_row_stands_inside_the_frame(plt):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        brisel.plot_mirl_brisel(brisel.mirl_brisel([2.0]), legend=False)
    ax = plt.gcf().axes[0]
    assert ax.get_ylim() == (0.0, 2.0) and ax.get_xlim() == (0.0, 2.25)
    assert list(ax.lines[0].get_ydata()) == [1, 1]


def test_subject_form_calls(recorder):
    brisel.plot_mirl_brisel(subject_response())
    head, tail = split_tail(calls_of(recorder))
    assert head == [
        ("figure", (), {}),
        ("xlim", ((0.5, 4.5),), {}),
        ("ylim", ((0.0, 3.5),), {}),
        ("xlabel", ("time",), {}),
        ("ylabel", ("",), {}),
        ("plot", ([1.0, 2.0], [1.0, 1.0]), {}),
        ("scatter", ([1.0], [1.0]), {"marker": "x"}),
        ("scatter", ([2.0], [1.0]), {"marker": "o"}),
        ("plot", ([4.0, 3.0], [3.0, 3.0]), {}),  # code 2 lies on the line, without a marker
        ("scatter", ([4.0], [3.0]), {"marker": "x"}),
        ("legend", ([("marker", "x"), ("marker", "o")], ["detect", "not detect"]),
         {"loc": "upper right"}),
    ]
    if len(tail) == 2:
        (lo, hi), = tail[0][1]
        assert lo == 0.0 and hi > 3.5
    plot_y = [args[1] for name, args, _ in recorder.calls if name == "plot"]
    assert all(isinstance(y, np.ndarray) and y.dtype == np.float64 for y in plot_y)


def test_subject_form_figure(plt):
    brisel.plot_mirl_brisel(subject_response(), legend=False)
    ax = plt.gcf().axes[0]
    assert ax.get_xlim() == (0.5, 4.5) and ax.get_ylim() == (0.0, 3.5)
    assert [list(line.get_ydata()) for line in ax.lines] == [[1.0, 1.0], [3.0, 3.0]]
    offsets = [c.get_offsets().tolist() for c in ax.collections]
    assert offsets == [[[1.0, 1.0]], [[2.0, 1.0]], [[4.0, 3.0]]]


class Label:
    """A subject id that is no number: it only converts with int() and compares equal to one."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __eq__(self, other):
        return other == self.value

    def __lt__(self, other):
        return self.value < other.value

    def __ge__(self, other):
        return self.value >= other.value

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "subject, ids_drawn",
    [
        ([1, 3], [1.0, 3.0]),
        ([0, -2], []),  # largest id below 1: no subject drawn
        (np.array([2.0, 2.5]), [2.0]),  # a float id that is no whole number is never drawn
        (np.array([10**12, 1]), [1.0, 1e12]),  # sparse large ids
        ([True, True], [1.0]),
        (np.array([2, 10**20], dtype=object), [2.0]),  # a huge id does not mean a long loop
        (np.array([2.0, 3.5], dtype=object), [2.0]),
        # ids held as other kinds of number equal the whole numbers they stand for
        (np.array([Decimal(2), Decimal(1)], dtype=object), [1.0, 2.0]),
        (np.array([Fraction(3), Fraction(5, 2)], dtype=object), [3.0]),
        (np.array([np.float32(2), np.int8(1)], dtype=object), [1.0, 2.0]),
        (np.array([2 + 0j, 1 + 0j]), [1.0, 2.0]),
        (np.array([2, 1], dtype=np.longdouble), [1.0, 2.0]),
        (np.array([Label(2), Label(1)], dtype=object), [1.0, 2.0]),
    ],
)
@pytest.mark.filterwarnings("ignore:Casting complex values")  # numpy's, from int() of the largest id
def test_subject_ids_drawn(plt, subject, ids_drawn):
    x = brisel.as_mirl_brisel({"time": np.array([1.0, 2.0]), "event": np.array([1, 0]),
                               "subject": np.asarray(subject)})
    brisel.plot_mirl_brisel(x)
    ax = plt.gcf().axes[0]
    assert sorted({float(line.get_ydata()[0]) for line in ax.lines}) == ids_drawn


def test_legend_switch_and_ignored_arguments(recorder):
    brisel.plot_mirl_brisel(single_response(), legend=False)
    names = [name for name, _, _ in recorder.calls]
    assert "legend" not in names and names[-1] == "show"
    recorder.calls.clear()
    brisel.plot_mirl_brisel(single_response(), False)  # this is y: the legend is drawn
    assert "legend" in [name for name, _, _ in recorder.calls]
    first = calls_of(recorder)
    recorder.calls.clear()
    brisel.plot_mirl_brisel(single_response(), color="red", linewidth=9)
    assert calls_of(recorder) == first
    recorder.calls.clear()
    brisel.plot_mirl_brisel(subject_response(), legend=None)
    assert "legend" not in [name for name, _, _ in recorder.calls]


def test_subject_holding_none_draws_the_single_event_form(recorder):
    x = single_response()
    x = brisel.as_mirl_brisel({**{k: v for k, v in x.items() if k != "_class"}, "subject": None})
    brisel.plot_mirl_brisel(x)
    assert [name for name, _, _ in recorder.calls].count("text") == 6


class Sub(dict):
    pass


@pytest.mark.parametrize(
    "x, exc, message",
    [
        ({"time": np.array([1.0])}, TypeError, "x is not an mirl.brisel object"),
        (Sub(_class="mirl.brisel"), TypeError, None),
        (None, TypeError, None),
        (brisel.as_mirl_brisel({"time": np.array([1.0])}), KeyError, "'upper'"),
        (brisel.as_mirl_brisel({"time": np.array([1.0]), "subject": np.array([1])}), KeyError,
         "'event'"),
    ],
)
def test_plot_refusals(plt, x, exc, message):
    with pytest.raises(exc) as info:
        brisel.plot_mirl_brisel(x)
    if message is not None:
        assert str(info.value) == message
    else:
        assert "'x'" in str(info.value)
    assert plt.get_fignums() == []


def test_without_matplotlib(plt, monkeypatch):
    monkeypatch.setattr(brisel, "_HAVE_MPL", False)
    with pytest.raises(ImportError) as info:
        brisel.plot_mirl_brisel(single_response())
    assert str(info.value) == "matplotlib is required for plotting."
    with pytest.raises(ImportError):
        brisel._plot_mirl_brisel_2({})  # before any key is read
    with pytest.raises(TypeError, match="x is not an mirl.brisel object"):
        brisel.plot_mirl_brisel({})
    assert plt.get_fignums() == []


def test_empty_response_fails_before_a_figure(plt):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x = brisel.mirl_brisel([])
    with pytest.raises(ValueError):
        brisel.plot_mirl_brisel(x)
    assert plt.get_fignums() == []


def test_missing_time_fails_on_the_axis_limit_after_the_figure(plt):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x = brisel.mirl_brisel([1.0, nan], [0, 0])
    with pytest.raises(ValueError):
        brisel.plot_mirl_brisel(x)
    assert len(plt.get_fignums()) == 1


def test_each_call_opens_its_own_figure(plt):
    brisel.plot_mirl_brisel(single_response())
    brisel.plot_mirl_brisel(subject_response())
    assert len(plt.get_fignums()) == 2
