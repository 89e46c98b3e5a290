// Plotting of survival responses through matplotlib.pyplot (the module's `plt`).
#include "brisel/brisel.hpp"
#include "common/pyutil.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <string>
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

nb::object pair(nb::handle a, nb::handle b) {
    nb::list l;
    l.append(a);
    l.append(b);
    return l;
}

nb::object limits(double lo, double hi) { return nb::make_tuple(lo, hi); }

// Opens the figure and sets limits and labels, in the order both forms use.
void frame(nb::handle plt, double x0, double x1, double y1) {
    plt.attr("figure")();
    plt.attr("xlim")(limits(x0, x1));
    plt.attr("ylim")(limits(0.0, y1));
    plt.attr("xlabel")("time");
    plt.attr("ylabel")("");
}

nb::object pyplot_or_raise() {
    if (!truth(mod_attr("_HAVE_MPL")))
        raise_py(PyExc_ImportError, "matplotlib is required for plotting.");
    return mod_attr("plt");
}

void draw_legend(nb::handle plt, nb::handle labels) {
    plt.attr("legend")(labels, nb::arg("loc") = "upper right");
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
    frame(plt, 0.0, xmax + 0.125 * xmax, static_cast<double>(n));

    nb::object plot = plt.attr("plot"), text = plt.attr("text");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::int_ h(i + 1);
        nb::object hh = pair(h, h);
        nb::object code = item(event, i);
        if (equals(code, 1)) {
            plot(pair(item(truncation, i), item(time, i)), hh);
            text(item(time, i), h, "*");
        } else if (equals(code, 0)) {
            plot(pair(item(truncation, i), item(lower, i)), hh);
            text(item(lower, i), h, ">");
        } else if (equals(code, 2)) {
            plot(pair(item(truncation, i), item(upper, i)), hh);
            text(item(upper, i), h, "<");
        } else if (equals(code, 3)) {
            plot(pair(item(lower, i), item(upper, i)), hh);
            text(item(upper, i), h, "|");
            text(item(lower, i), h, "|");
        } else if (equals(code, 4)) {
            plot(pair(item(lower, i), item(upper, i)), hh);
            text(item(time, i), h, "*");
        }
    }

    if (truth(legend)) {
        nb::list labels;
        labels.append("failure");
        const std::pair<long, const char *> optional[] = {
            {0, "right cens"}, {2, "left cens"}, {3, "interval cens"}, {4, "in-interval failure"}};
        for (auto &[code, label] : optional)
            if (truth(np.attr("any")(eq(event, code))))
                labels.append(label);
        draw_legend(plt, labels);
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
    frame(plt, xmin, xmax + 0.125 * xmax, as_double(nn_obj) + 0.5);

    nb::object failures = eq(event, 1), censored = eq(event, 0);
    nb::object plot = plt.attr("plot"), scatter = plt.attr("scatter");
    nb::object full = np.attr("full");
    auto visit = [&](long long s) {
        const double sf = static_cast<double>(s);
        nb::object mask = eq(subject, s);
        nb::object times = time[mask];
        const size_t k = nb::len(times);
        if (k > 0)
            plot(times, full(k, sf));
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
        nb::list labels;
        labels.append("detect");
        labels.append("not detect");
        draw_legend(plt, labels);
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
