// Text form of survival responses and printing.
//
// Responses built by this module (integer or float codes, float64 columns) get their row texts
// natively; any other dict takes the same steps through numpy's elementwise string operations.
#include "brisel/brisel.hpp"
#include "brisel/kernels.hpp"
#include "common/pyutil.hpp"

#include <cstring>
#include <vector>

namespace brisel {

using tovrak::raise_py;

namespace {

using tovrak::get_item;

// A strong reference to a column of the exact dict `d`, or a null object when it is absent
// (the fallback path then raises the KeyError when it reads it).
nb::object column_or_null(nb::handle d, const char *key) {
    PyObject *v = PyDict_GetItemString(d.ptr(), key);
    return v ? nb::borrow(v) : nb::object();
}

// Python str objects from packed texts; rows without text get None (has_text given) or "".
nb::list make_list(const std::string &buf, const std::vector<std::size_t> &offsets,
                   const std::vector<char> *has_text) {
    const std::size_t n = offsets.empty() ? 0 : offsets.size() - 1;
    nb::object empty = nb::str("");
    PyObject *lst = PyList_New(static_cast<Py_ssize_t>(n));
    if (!lst)
        throw nb::python_error();
    nb::list out = nb::steal<nb::list>(lst);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *s;
        const std::size_t len = offsets[i + 1] - offsets[i];
        if (has_text && !(*has_text)[i]) {
            s = Py_NewRef(Py_None);
        } else if (len == 0) {
            s = Py_NewRef(empty.ptr());
        } else {
            s = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
            if (!s)
                throw nb::python_error();
            std::memcpy(PyUnicode_1BYTE_DATA(s), buf.data() + offsets[i], len);
        }
        PyList_SET_ITEM(lst, static_cast<Py_ssize_t>(i), s);
    }
    return out;
}

// The numeric view of an event column: i64, i32 or f64 vector of n values.
bool event_vector(nb::handle ev, Buf &b, Py_ssize_t n) {
    return is_ndarray(ev) && b.get(ev) && b.ndim() == 1 && b.len() == n &&
           (b.elem() == Elem::i64 || b.elem() == Elem::i32 || b.elem() == Elem::f64);
}

bool f64_column(nb::handle col, Buf &b, Py_ssize_t n) {
    return is_ndarray(col) && b.get(col) && b.ndim() == 1 && b.len() == n &&
           b.elem() == Elem::f64;
}

// True when numpy's float-to-text conversion gives the shortest round-trip text, as the
// native texts do: always, unless a legacy printing mode (which also changes that conversion)
// is in force.
bool numpy_floats_read_shortest() {
    PyObject *opts = PyObject_CallMethod(mod_attr("np").ptr(), "get_printoptions", nullptr);
    if (!opts) {
        PyErr_Clear();
        return false;
    }
    nb::object o = nb::steal(opts);
    PyObject *legacy = PyDict_Check(opts) ? PyDict_GetItemString(opts, "legacy") : nullptr;
    return legacy == nullptr || legacy == Py_False || legacy == Py_None;
}

nb::object str_add(nb::handle np) {
    nb::object strings = nb::getattr(np, "strings", nb::none());
    if (!strings.is_none() && nb::hasattr(strings, "add"))
        return strings.attr("add");
    return np.attr("char").attr("add");
}

nb::object eq(nb::handle a, int code) {
    PyObject *r = PyObject_RichCompare(a.ptr(), nb::int_(code).ptr(), Py_EQ);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object as_text(nb::handle col, nb::handle mask) {
    return col[mask].attr("astype")(nb::handle((PyObject *) &PyUnicode_Type));
}

} // namespace

nb::object impl_text_1(nb::handle x) {
    tovrak::require_exact_dict(x, "x");
    nb::object ev = get_item(x, "event");
    const Py_ssize_t n = nb::len(ev);

    // A response as the builders make it: native texts.
    nb::object lower = column_or_null(x, "lower"), upper = column_or_null(x, "upper"),
               time = column_or_null(x, "time");
    Buf eb, lb, ub, tb;
    if (lower.is_valid() && upper.is_valid() && time.is_valid() && numpy_floats_read_shortest() &&
        event_vector(ev, eb, n) && f64_column(lower, lb, n) && f64_column(upper, ub, n) &&
        f64_column(time, tb, n)) {
        std::string buf;
        std::vector<std::size_t> offsets;
        {
            nb::gil_scoped_release unlocked;
            const std::size_t m = static_cast<std::size_t>(n);
            switch (eb.elem()) {
            case Elem::i64:
                texts_single(m, static_cast<const int64_t *>(eb.ptr()), tb.f64(), lb.f64(),
                             ub.f64(), buf, offsets);
                break;
            case Elem::i32:
                texts_single(m, static_cast<const int32_t *>(eb.ptr()), tb.f64(), lb.f64(),
                             ub.f64(), buf, offsets);
                break;
            default:
                texts_single(m, eb.f64(), tb.f64(), lb.f64(), ub.f64(), buf, offsets);
                break;
            }
        }
        return make_list(buf, offsets, nullptr);
    }
    eb.release();
    lb.release();
    ub.release();
    tb.release();

    // Through numpy: masks by code, texts of the selected rows joined elementwise.
    nb::object np = mod_attr("np");
    nb::object add = str_add(np);
    nb::list blanks;
    for (Py_ssize_t i = 0; i < n; ++i)
        blanks.append(nb::str(""));
    nb::object out = np.attr("array")(blanks, nb::arg("dtype") = nb::handle((PyObject *) &PyBaseObject_Type));
    nb::object m4 = eq(get_item(x, "event"), 4);
    nb::object m3 = eq(get_item(x, "event"), 3);
    nb::object m0 = eq(get_item(x, "event"), 0);
    nb::object m2 = eq(get_item(x, "event"), 2);
    nb::object m1 = eq(get_item(x, "event"), 1);
    nb::str lb_("["), comma(","), rb("]"), rb_sp("] "), plus("+"), minus("-");
    // one statement per step: the columns are read in the order lower, upper, time
    nb::object s = as_text(get_item(x, "lower"), m4);
    s = add(add(lb_, s), comma);
    s = add(s, as_text(get_item(x, "upper"), m4));
    s = add(s, rb_sp);
    s = add(s, as_text(get_item(x, "time"), m4));
    out[m4] = s;
    s = as_text(get_item(x, "lower"), m3);
    s = add(add(lb_, s), comma);
    s = add(add(s, as_text(get_item(x, "upper"), m3)), rb);
    out[m3] = s;
    out[m0] = add(as_text(get_item(x, "lower"), m0), plus);
    out[m2] = add(as_text(get_item(x, "upper"), m2), minus);
    out[m1] = as_text(get_item(x, "time"), m1);
    return out.attr("tolist")();
}

nb::object impl_text_2(nb::handle x) {
    tovrak::require_exact_dict(x, "x");
    nb::object ev = get_item(x, "event");
    const Py_ssize_t n = nb::len(ev);
    nb::object time = column_or_null(x, "time");

    Buf eb, tb;
    if (time.is_valid() && numpy_floats_read_shortest() && event_vector(ev, eb, n) &&
        f64_column(time, tb, n)) {
        std::string buf;
        std::vector<std::size_t> offsets;
        std::vector<char> has_text;
        {
            nb::gil_scoped_release unlocked;
            const std::size_t m = static_cast<std::size_t>(n);
            switch (eb.elem()) {
            case Elem::i64:
                texts_subject(m, static_cast<const int64_t *>(eb.ptr()), tb.f64(), buf, offsets,
                              has_text);
                break;
            case Elem::i32:
                texts_subject(m, static_cast<const int32_t *>(eb.ptr()), tb.f64(), buf, offsets,
                              has_text);
                break;
            default: texts_subject(m, eb.f64(), tb.f64(), buf, offsets, has_text); break;
            }
        }
        return make_list(buf, offsets, &has_text);
    }
    eb.release();
    tb.release();

    nb::object np = mod_attr("np");
    nb::object out = np.attr("empty")(n, nb::arg("dtype") = nb::handle((PyObject *) &PyBaseObject_Type));
    nb::object m1 = eq(ev, 1);
    out[m1] = as_text(get_item(x, "time"), m1);
    nb::object m0 = eq(ev, 0);
    out[m0] = str_add(np)(as_text(get_item(x, "time"), m0), nb::str("+"));
    return out.attr("tolist")();
}

nb::object impl_print(nb::handle x, nb::handle /*kwargs*/) {
    tovrak::require_exact_dict(x, "x");
    if (!truth(call_sibling("is_mirl_brisel", x)))
        raise_py(PyExc_TypeError, "x is not an mirl.brisel object");
    PyObject *sub = PyDict_GetItemWithError(x.ptr(), nb::str("subject").ptr());
    if (!sub && PyErr_Occurred())
        throw nb::python_error();
    nb::object lines = (!sub || sub == Py_None) ? call_sibling("_as_character_mirl_brisel_1", x)
                                                : call_sibling("_as_character_mirl_brisel_2", x);
    nb::object print = nb::module_::import_("builtins").attr("print");
    nb::object it = nb::steal(PyObject_GetIter(lines.ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    while (PyObject *p = PyIter_Next(it.ptr())) {
        nb::object line = nb::steal(p);
        print(line);
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::none();
}

} // namespace brisel
