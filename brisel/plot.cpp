// Plotting of survival responses through matplotlib.pyplot (the module's `plt`).
#include "brisel/brisel.hpp"
#include "common/pyutil.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace brisel {

using tovrak::raise_py;

namespace {

using tovrak::get_item;

nb::object item(nb::handle seq, Py_ssize_t i) {
    PyObject *v = PyObject_GetItem(seq.ptr(), nb::int_(i).ptr());
    if (!v)
        throw nb::python_error();
    return nb::steal(v);
}

bool equals(nb::handle a, long long code) {
    int r = PyObject_RichCompareBool(a.ptr(), nb::int_(code).ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object eq(nb::handle a, long long code) {
    PyObject *r = PyObject_RichCompare(a.ptr(), nb::int_(code).ptr(), Py_EQ);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

double as_double(nb::handle v) {
    nb::object f = nb::steal(PyNumber_Float(v.ptr()));
    if (!f.is_valid())
        throw nb::python_error();
    return PyFloat_AS_DOUBLE(f.ptr());
}

// A value as a float, or NaN when it has none (a row whose span is unknown is left where it
// is drawn).
double value_or_nan(nb::handle v) {
    PyObject *f = PyNumber_Float(v.ptr());
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw nb::python_error();
        PyErr_Clear();
        return NAN;
    }
    const double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

nb::object pair(nb::handle a, nb::handle b) {
    nb::list l;
    l.append(a);
    l.append(b);
    return l;
}

nb::object limits(double lo, double hi) { return nb::make_tuple(lo, hi); }

// Opens the figure and sets limits and labels, in the order both forms use. Rows sit at whole
// heights, so the y axis gets whole-number ticks. Returns the axes.
nb::object frame(nb::handle plt, double x0, double x1, double y1) {
    nb::object fig = plt.attr("figure")();
    plt.attr("xlim")(limits(x0, x1));
    plt.attr("ylim")(limits(0.0, y1));
    plt.attr("xlabel")("time");
    plt.attr("ylabel")("");
    nb::object ax = fig.attr("gca")();
    ax.attr("yaxis").attr("set_major_locator")(
        tovrak::import("matplotlib.ticker").attr("MaxNLocator")(nb::arg("integer") = true));
    return ax;
}

nb::object pyplot_or_raise() {
    if (!truth(mod_attr("_HAVE_MPL")))
        raise_py(PyExc_ImportError, "matplotlib is required for plotting.");
    return mod_attr("plt");
}

// A legend entry's symbol: the marker alone, no line, in the colour of the row symbols' text.
nb::object legend_handle(nb::handle marker, double size, double edge) {
    nb::object rc = tovrak::import("matplotlib").attr("rcParams");
    return tovrak::import("matplotlib.lines")
        .attr("Line2D")(nb::list(), nb::list(), nb::arg("linestyle") = "none",
                        nb::arg("marker") = marker, nb::arg("color") = rc["text.color"],
                        nb::arg("markersize") = size, nb::arg("markeredgewidth") = edge);
}

// The legend symbol of a text symbol drawn on the rows: the same glyph in the text font, at
// the size it has on the rows (a text marker is scaled to fill `markersize` points, so the
// size is the glyph's larger extent at the font size), unstroked like text.
nb::object text_handle(const char *glyph) {
    nb::object rc = tovrak::import("matplotlib").attr("rcParams");
    nb::str marker((std::string("$\\mathregular{") + glyph + "}$").c_str());
    nb::object ink = tovrak::import("matplotlib.textpath")
                         .attr("TextPath")(nb::make_tuple(0, 0), marker,
                                           nb::arg("size") = rc["font.size"])
                         .attr("get_extents")();
    const double size = std::max(as_double(ink.attr("width")), as_double(ink.attr("height")));
    return legend_handle(marker, size, 0.0);
}

nb::object draw_legend(nb::handle plt, nb::handle handles, nb::handle labels) {
    return plt.attr("legend")(handles, labels, nb::arg("loc") = "upper right");
}

double attr_double(nb::handle obj, const char *name) { return as_double(obj.attr(name)); }

// A drawn row: its height and the x span of its line and symbol anchors, in data units (NaN
// when unknown).
struct Row {
    double h, x0, x1;
};
// How far the rows' symbols reach beyond a row's span to the left, to the right and above the
// row, in pixels.
struct Reach {
    double left = 0.0, right = 0.0, top = 0.0;
};

// The renderer the figure will be drawn with, for measuring text and the legend before the
// figure is drawn (None where the canvas does not offer one: the library then finds its own).
nb::object renderer_of(nb::handle fig) {
    nb::object canvas = fig.attr("canvas");
    if (nb::hasattr(canvas, "get_renderer"))
        return canvas.attr("get_renderer")();
    return nb::none();
}

// The legend keeps its place in the upper right corner; when a row runs under it, the upper
// y limit is raised until every such row, symbols included, passes below the legend's box.
void clear_legend(nb::handle plt, nb::handle legend, nb::handle renderer, double xlo, double xhi,
                  double ytop, const std::vector<Row> &rows, const Reach &reach) {
    nb::object ax = legend.attr("axes");
    nb::object abox = ax.attr("get_window_extent")(renderer);
    nb::object lbox = legend.attr("get_window_extent")(renderer);
    const double ax_x0 = attr_double(abox, "x0"), ax_y0 = attr_double(abox, "y0");
    const double ax_w = attr_double(abox, "width");
    const double ax_h = attr_double(abox, "height");
    const double lx0 = attr_double(lbox, "x0"), lx1 = attr_double(lbox, "x1");
    const double gap = 2.0 * as_double(legend.attr("figure").attr("dpi")) / 72.0; // 2 points
    // the height above the axes' bottom that a row's symbols may reach under the legend
    const double room = attr_double(lbox, "y0") - ax_y0 - gap - reach.top;
    if (!(room > 0.0) || !(xhi > xlo))
        return;
    const double px_per_x = ax_w / (xhi - xlo);
    double top = ytop;
    for (const Row &r : rows) {
        const double p0 = ax_x0 + (r.x0 - xlo) * px_per_x - reach.left;
        const double p1 = ax_x0 + (r.x1 - xlo) * px_per_x + reach.right;
        if (!(p1 >= lx0 && p0 <= lx1))
            continue;
        // row at r.h under the limits (0, t) stands r.h / t * ax_h above the bottom
        top = std::max(top, r.h * ax_h / room);
    }
    if (top > ytop)
        plt.attr("ylim")(limits(0.0, top));
}

// How far a text symbol reaches beyond its anchor point, in pixels.
void reach_of_text(Reach &reach, nb::handle ax, nb::handle text, nb::handle renderer) {
    nb::object box = text.attr("get_window_extent")(renderer);
    nb::object at = ax.attr("transData").attr("transform")(text.attr("get_position")());
    const double ax_ = as_double(at[nb::int_(0)]), ay = as_double(at[nb::int_(1)]);
    reach.left = std::max(reach.left, ax_ - attr_double(box, "x0"));
    reach.right = std::max(reach.right, attr_double(box, "x1") - ax_);
    reach.top = std::max(reach.top, attr_double(box, "y1") - ay);
}

} // namespace

nb::object impl_plot_1(nb::handle obj, nb::handle legend, nb::handle /*kwargs*/) {
    tovrak::require_exact_dict(obj, "obj");
    nb::object plt = pyplot_or_raise();
    nb::object np = mod_attr("np");

    nb::object time = get_item(obj, "time"), upper = get_item(obj, "upper"),
               lower = get_item(obj, "lower"), event = get_item(obj, "event"),
               truncation = get_item(obj, "truncation");
    const Py_ssize_t n = nb::len(time);

    // The largest value drawn on the x axis; a NaN anywhere makes it NaN.
    double xmax = -INFINITY;
    for (nb::handle col : {time.ptr(), upper.ptr(), lower.ptr(), truncation.ptr()}) {
        const double v = as_double(np.attr("max")(col));
        xmax = (std::isnan(v) || std::isnan(xmax)) ? NAN : std::max(xmax, v);
    }
    // one unit of room above the last row as below the first, so that every row stands
    // inside the frame
    const double xhi = xmax + 0.125 * xmax, ytop = static_cast<double>(n) + 1.0;
    nb::object ax = frame(plt, 0.0, xhi, ytop);

    nb::object plot = plt.attr("plot"), text = plt.attr("text");
    std::vector<Row> rows;
    // the first text of each kind of symbol drawn, to measure how far symbols reach
    std::vector<std::pair<std::string, nb::object>> symbols;
    auto seen = [&](nb::object t, const char *sym) {
        for (auto &kv : symbols)
            if (kv.first == sym)
                return;
        symbols.emplace_back(sym, std::move(t));
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::int_ h(i + 1);
        nb::object hh = pair(h, h);
        nb::object code = item(event, i);
        // segment ends and symbol anchors, in drawing order
        nb::object a, b, s1, s2;
        const char *sym = nullptr;
        if (equals(code, 1)) {
            a = item(truncation, i), b = item(time, i), s1 = b, sym = "*";
        } else if (equals(code, 0)) {
            a = item(truncation, i), b = item(lower, i), s1 = b, sym = ">";
        } else if (equals(code, 2)) {
            a = item(truncation, i), b = item(upper, i), s1 = b, sym = "<";
        } else if (equals(code, 3)) {
            a = item(lower, i), b = item(upper, i), s1 = b, s2 = a, sym = "|";
        } else if (equals(code, 4)) {
            a = item(lower, i), b = item(upper, i), s1 = item(time, i), sym = "*";
        } else {
            continue;
        }
        plot(pair(a, b), hh);
        seen(text(s1, h, sym), sym);
        if (s2.is_valid())
            text(s2, h, sym);
        const double xa = value_or_nan(a), xb = value_or_nan(b), xs = value_or_nan(s1);
        const bool known = !std::isnan(xa) && !std::isnan(xb) && !std::isnan(xs);
        rows.push_back({static_cast<double>(i + 1), known ? std::min({xa, xb, xs}) : NAN,
                        known ? std::max({xa, xb, xs}) : NAN});
    }

    if (truth(legend)) {
        // each entry shows the symbol its rows carry
        nb::list labels, handles;
        labels.append("failure");
        handles.append(text_handle("*"));
        const std::tuple<long, const char *, const char *> optional[] = {
            {0, "right cens", ">"},
            {2, "left cens", "<"},
            {3, "interval cens", "|"},
            {4, "in-interval failure", "*"}};
        for (auto &[code, label, glyph] : optional)
            if (truth(np.attr("any")(eq(event, code)))) {
                labels.append(label);
                handles.append(text_handle(glyph));
            }
        nb::object box = draw_legend(plt, handles, labels);
        nb::object renderer = renderer_of(box.attr("figure"));
        Reach reach;
        for (auto &kv : symbols)
            reach_of_text(reach, ax, kv.second, renderer);
        clear_legend(plt, box, renderer, 0.0, xhi, ytop, rows, reach);
    }
    plt.attr("show")();
    return nb::none();
}

// The subject ids, in increasing order, that can have rows: every s in 1..nn that some element
// of `subject` may equal. Ids without rows draw nothing, so they need no visit (and a large id
// does not mean a long loop); the mask `subject == s` still decides what each visit draws, so
// a candidate too many is harmless. 1 is always visited (when nn >= 1), so that a comparison
// of `subject` with an id that fails, fails as it would on the first id. An element that is no
// number at all (an object that only compares equal to ids) leaves `every` set: then each id
// from 1 to nn is visited.
static std::vector<long long> subject_ids(nb::handle np, nb::handle subject, long long nn,
                                          bool &every) {
    std::vector<long long> ids;
    every = false;
    if (nn < 1)
        return ids;
    nb::object arr = np.attr("asarray")(subject);
    const std::string kind = dtype_kind(arr);
    nb::object values = (kind == "i" || kind == "u" || kind == "f")
                            ? np.attr("unique")(arr.attr("ravel")()).attr("tolist")()
                            : arr.attr("ravel")().attr("tolist")();
    std::set<long long> seen{1};
    auto add_double = [&](double d) {
        if (d >= 1.0 && d <= static_cast<double>(nn) && d < 9.2e18 && std::floor(d) == d)
            seen.insert(static_cast<long long>(d));
    };
    auto add_long = [&](nb::handle v) {
        int overflow = 0;
        const long long s = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (s == -1 && PyErr_Occurred())
            throw nb::python_error();
        if (!overflow && s >= 1 && s <= nn)
            seen.insert(s);
    };
    for (nb::handle v : values) {
        PyObject *p = v.ptr();
        if (PyLong_Check(p)) {
            add_long(v);
        } else if (PyFloat_Check(p)) {
            add_double(PyFloat_AS_DOUBLE(p));
        } else if (PyComplex_Check(p)) {
            if (PyComplex_ImagAsDouble(p) == 0.0)
                add_double(PyComplex_RealAsDouble(p));
        } else {
            // other numbers held as objects (numpy scalars, decimals, fractions): by their
            // integer index when they have one, else by their float value; anything that is
            // neither equals no whole number
            nb::object num = nb::steal(PyIndex_Check(p) ? PyNumber_Index(p) : PyNumber_Float(p));
            if (!num.is_valid()) {
                if (!PyErr_ExceptionMatches(PyExc_Exception))
                    throw nb::python_error();
                PyErr_Clear();
                every = true;
                continue;
            }
            if (PyLong_Check(num.ptr()))
                add_long(num);
            else
                add_double(PyFloat_AsDouble(num.ptr()));
        }
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    ids.assign(seen.begin(), seen.end());
    return ids;
}

nb::object impl_plot_2(nb::handle obj, nb::handle legend, nb::handle /*kwargs*/) {
    tovrak::require_exact_dict(obj, "obj");
    nb::object plt = pyplot_or_raise();
    nb::object np = mod_attr("np");

    nb::object time = get_item(obj, "time"), event = get_item(obj, "event"),
               subject = get_item(obj, "subject");
    nb::object nn_obj = nb::steal(PyNumber_Long(np.attr("max")(subject).ptr()));
    if (!nn_obj.is_valid())
        throw nb::python_error();
    const double xmax = as_double(np.attr("max")(time));
    const double xmin = as_double(np.attr("min")(time));
    int overflow = 0;
    long long nn = PyLong_AsLongLongAndOverflow(nn_obj.ptr(), &overflow);
    if (overflow)
        nn = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    const double xhi = xmax + 0.125 * xmax, ytop = as_double(nn_obj) + 0.5;
    frame(plt, xmin, xhi, ytop);
    std::vector<Row> rows;

    nb::object failures = eq(event, 1), censored = eq(event, 0);
    nb::object plot = plt.attr("plot"), scatter = plt.attr("scatter");
    nb::object full = np.attr("full");
    auto visit = [&](long long s) {
        const double sf = static_cast<double>(s);
        nb::object mask = eq(subject, s);
        nb::object times = time[mask];
        const size_t k = nb::len(times);
        if (k > 0) {
            plot(times, full(k, sf));
            rows.push_back({sf, value_or_nan(np.attr("min")(times)),
                            value_or_nan(np.attr("max")(times))});
        }
        nb::object fail = nb::steal(PyNumber_And(mask.ptr(), failures.ptr()));
        if (!fail.is_valid())
            throw nb::python_error();
        if (truth(np.attr("any")(fail))) {
            nb::object ft = time[fail];
            scatter(ft, full(nb::len(ft), sf), nb::arg("marker") = "x");
        }
        nb::object cens = nb::steal(PyNumber_And(mask.ptr(), censored.ptr()));
        if (!cens.is_valid())
            throw nb::python_error();
        if (truth(np.attr("any")(cens))) {
            nb::object ct = time[cens];
            scatter(ct, full(nb::len(ct), sf), nb::arg("marker") = "o");
        }
    };
    bool every = false;
    const std::vector<long long> ids = subject_ids(np, subject, nn, every);
    if (every) {
        for (long long s = 1; s >= 1 && s <= nn; ++s) {
            visit(s);
            if (s == LLONG_MAX)
                break;
        }
    } else {
        for (long long s : ids)
            visit(s);
    }

    if (truth(legend)) {
        // the entries show the markers of the rows they name, not the colour of any one subject
        nb::object rc = tovrak::import("matplotlib").attr("rcParams");
        const double size = as_double(rc["lines.markersize"]);
        nb::list labels, handles;
        labels.append("detect");
        const double edge = as_double(rc["lines.markeredgewidth"]);
        handles.append(legend_handle(nb::str("x"), size, edge));
        labels.append("not detect");
        handles.append(legend_handle(nb::str("o"), size, edge));
        nb::object box = draw_legend(plt, handles, labels);
        // a marker (scatter's default size) reaches half its size beyond its time and row
        Reach reach;
        reach.left = reach.right = reach.top =
            0.5 * size * as_double(box.attr("figure").attr("dpi")) / 72.0;
        clear_legend(plt, box, renderer_of(box.attr("figure")), xmin, xhi, ytop, rows, reach);
    }
    plt.attr("show")();
    return nb::none();
}

nb::object impl_plot(nb::handle x, nb::handle /*y*/, nb::handle kwargs) {
    tovrak::require_exact_dict(x, "x");
    if (!truth(call_sibling("is_mirl_brisel", x)))
        raise_py(PyExc_TypeError, "x is not an mirl.brisel object");
    PyObject *sub = PyDict_GetItemWithError(x.ptr(), nb::str("subject").ptr());
    if (!sub && PyErr_Occurred())
        throw nb::python_error();
    nb::object fn = (!sub || sub == Py_None) ? mod_attr("_plot_mirl_brisel_1")
                                             : mod_attr("_plot_mirl_brisel_2");
    nb::object args = nb::make_tuple(x);
    PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
    return nb::none();
}

} // namespace brisel
