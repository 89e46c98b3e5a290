// Builders of the survival response: the constructor entry, the single-event and the subject
// form, and the conversions `_as_numeric` and `_as_cure_matrix` that both use.
//
// The arguments are converted with numpy (so numpy's own conversion errors reach the caller);
// the checks and the filling of the columns then run natively on the contiguous buffers, with
// the interpreter's lock released. Inputs of unusual shape (an event that is not a vector of n
// codes, a time2 of another element type) take the same steps through numpy operations.
#include "brisel/brisel.hpp"
#include "brisel/kernels.hpp"
#include "common/checked_array.hpp"
#include "common/pyutil.hpp"

namespace brisel {

using tovrak::raise_py;

static const char *TAG = "mirl.brisel";

// ---------------------------------------------------------------------------------------------
// _as_numeric, _as_cure_matrix

nb::object impl_as_numeric(nb::handle x, nb::handle name) {
    tovrak::require_exact_str(name, "name");
    nb::object msg = nb::steal(PyUnicode_FromFormat("'%U' variable is not numeric", name.ptr()));
    if (!msg.is_valid())
        throw nb::python_error();
    nb::object np = mod_attr("np");
    nb::object r;
    try {
        r = np.attr("asarray")(x, nb::arg("dtype") = py_float());
        nb::object nd = r.attr("ndim");
        if (!nb::isinstance<nb::int_>(nd) || PyLong_AsLong(nd.ptr()) != 1) {
            PyErr_SetNone(PyExc_ValueError);
            throw nb::python_error();
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        raise_with_context(PyExc_TypeError, msg, e.value());
    }
    return r;
}

nb::object impl_as_cure_matrix(nb::handle cure, nb::handle nn_arg) {
    nb::object nn = tovrak::as_int_arg(nn_arg, "nn");
    nb::object np = mod_attr("np");
    nb::object arr = np.attr("asarray")(cure);
    nb::object ndim_o = arr.attr("ndim");
    const long ndim = PyLong_AsLong(ndim_o.ptr());
    if (ndim == -1 && PyErr_Occurred())
        throw nb::python_error();
    auto differs = [&](nb::handle a) {
        int r = PyObject_RichCompareBool(a.ptr(), nn.ptr(), Py_NE);
        if (r < 0)
            throw nb::python_error();
        return r == 1;
    };
    if (ndim == 1) {
        if (differs(arr.attr("size")))
            raise_py(PyExc_ValueError, "cure has incompatible length");
        arr = arr.attr("reshape")(nn, 1);
    } else if (ndim == 2) {
        nb::object rows = arr.attr("shape")[nb::int_(0)];
        if (differs(rows))
            raise_py(PyExc_ValueError, "cure has incompatible number of rows");
    } else {
        raise_py(PyExc_ValueError, "cure must be 1D or 2D array-like");
    }

    // A new float64 matrix with NaN set to 0.0, never sharing memory with the input.
    Buf in;
    if (is_ndarray(arr) && in.get(arr) && in.elem() == Elem::f64) {
        nb::object out = np_empty(np, arr.attr("shape"), py_float());
        const tovrak::CheckedArray ob(out, tovrak::elem_f64, in.shape(), in.ndim());
        ob.require("np.empty");
        const std::size_t count = static_cast<std::size_t>(in.count());
        {
            nb::gil_scoped_release unlocked;
            copy_zero_nan(in.f64(), ob.as<double>(), count);
        }
        return out;
    }
    in.release();
    nb::object out = arr.attr("astype")(py_float(), nb::arg("copy") = true);
    {
        // in place when the copy is a plain float64 matrix; anything else (another order, or
        // whatever a rebound `np` handed back) through numpy's masked assignment
        using tovrak::any_extent;
        const tovrak::CheckedArray ob(out, tovrak::elem_f64, {any_extent, any_extent});
        if (ob.ok()) {
            const std::size_t count = static_cast<std::size_t>(ob.extent(0) * ob.extent(1));
            nb::gil_scoped_release unlocked;
            copy_zero_nan(ob.as<double>(), ob.as<double>(), count);
            return out;
        }
    }
    out[np.attr("isnan")(out)] = nb::float_(0.0);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Steps shared by both builders

namespace {

struct Prepared {
    nb::object np;
    nb::object t;            // float64 vector of the times (from _as_numeric)
    Py_ssize_t n = 0;
    nb::object event;        // integer codes, numpy's default integer type, any shape
    nb::object time2;        // None, or the argument (a float copy when a time was missing)
    nb::object truncation;   // float64 vector of n values (zeros when not given)
    nb::object cure;         // None or the cure matrix
};

// Missing and negative values of an optional time column, after `_as_numeric`.
TimeScan scan_numeric(nb::handle x, const char *name) {
    nb::object xn = call_sibling("_as_numeric", x, name);
    Buf b;
    f64_vector(xn, b, name);
    nb::gil_scoped_release unlocked;
    return scan_times(b.f64(), static_cast<std::size_t>(b.len()));
}

// The event codes (step 7) of a given event argument: a new array of numpy's default integer
// type, of the argument's shape.
nb::object event_codes(nb::handle np, nb::handle event, EventScan &scan) {
    nb::handle int_t = py_int();
    Buf eb;
    nb::object src;
    if (is_ndarray(event) && eb.get(event) && eb.elem() == Elem::i64) {
        src = nb::borrow(event);  // integer codes: the float round trip changes nothing
    } else {
        eb.release();
        src = np.attr("asarray")(event, nb::arg("dtype") = py_float());
        if (!eb.get(src) || eb.elem() != Elem::f64) {
            eb.release();
            src = src.attr("copy")();
            if (!eb.get(src) || eb.elem() != Elem::f64)
                raise_py(PyExc_TypeError, "event values could not be read as floats");
        }
    }
    nb::object out = np_empty(np, src.attr("shape"), int_t);
    const tovrak::CheckedArray ob(out, tovrak::elem_i64 | tovrak::elem_i32, eb.shape(), eb.ndim());
    ob.require("np.empty");
    const std::size_t m = static_cast<std::size_t>(eb.count());
    {
        nb::gil_scoped_release unlocked;
        const bool wide = ob.elem() == tovrak::elem_i64;
        if (eb.elem() == Elem::i64) {
            auto *in = static_cast<const int64_t *>(eb.ptr());
            scan = wide ? codes_from_int(in, m, ob.as<int64_t>())
                        : codes_from_int(in, m, ob.as<int32_t>());
        } else {
            scan = wide ? codes_from_double(eb.f64(), m, ob.as<int64_t>())
                        : codes_from_double(eb.f64(), m, ob.as<int32_t>());
        }
    }
    return out;
}

// Steps 1 to 11 of both builders (step 11 of the single-event form, time2 as zeros, is left
// to the filling), then the truncation (12) and the cure matrix (13).
Prepared prepare(nb::handle time, nb::handle event, nb::handle time2, nb::handle truncation,
                 nb::handle cure) {
    Prepared p;
    p.np = mod_attr("np");
    nb::handle np = p.np;

    // 1, 2
    if (time.is_none())
        raise_py(PyExc_ValueError, "Must have a 'time' argument");
    p.t = call_sibling("_as_numeric", time, "time");
    Buf tb;
    f64_vector(p.t, tb, "time");
    p.n = tb.len();
    const std::size_t n = static_cast<std::size_t>(p.n);
    TimeScan ts;
    {
        nb::gil_scoped_release unlocked;
        ts = scan_times(tb.f64(), n);
    }

    // 3: rows whose time is missing become observed failures without truncation or time2
    nb::object ev = nb::borrow(event), t2 = nb::borrow(time2), tr = nb::borrow(truncation);
    if (ts.any_nan) {
        nb::object nan_mask = np.attr("isnan")(p.t);
        auto fix = [&](nb::object &x, double value) {
            if (x.is_none())
                return;
            nb::object c = np.attr("array")(x, nb::arg("dtype") = py_float());
            const tovrak::CheckedArray cb(c, tovrak::elem_f64, {p.n});
            if (cb.ok()) {
                nb::gil_scoped_release unlocked;
                set_where_nan(cb.as<double>(), tb.f64(), n, value);
            } else {
                // not a vector of n values: numpy's masked assignment decides (or raises)
                c[nan_mask] = nb::float_(value);
            }
            x = c;
        };
        fix(ev, 1.0);
        fix(t2, 0.0);
        fix(tr, 0.0);
    }

    // 4
    if (ts.any_negative)
        raise_py(PyExc_ValueError, "Negative times are not allowed");

    // 5
    if (!t2.is_none()) {
        const TimeScan s = scan_numeric(t2, "time2");
        if (s.any_negative)
            raise_py(PyExc_ValueError, "Negative times2 are not allowed");
    }

    // 6
    if (!tr.is_none()) {
        const TimeScan s = scan_numeric(tr, "truncation");
        if (s.any_nan)
            raise_py(PyExc_ValueError, "Non valid values for 'truncation'");
        if (s.any_negative)
            raise_py(PyExc_ValueError, "Negative truncation times are not allowed");
    }

    // 7, 8
    EventScan es;
    if (ev.is_none()) {
        p.event = np.attr("ones")(p.n, nb::arg("dtype") = py_int());
        es.any_interval = false;
        warn("'event' is missing: assuming all are observed failures");
    } else {
        p.event = event_codes(np, ev, es);
        if (es.any_nan)
            warn("Some elements in `event` are NA: set them to observed failures.");
        if (!es.all_valid)
            raise_py(PyExc_ValueError, "Invalid value for event");
    }

    // 9, 10
    if (es.any_interval && t2.is_none())
        raise_py(PyExc_ValueError,
                 "'time2' has to be present for interval censored data or in-interval events");
    if (!es.any_interval && !t2.is_none())
        warn("'time2' is ignored for data that are not interval censored");
    p.time2 = t2;

    // 12
    if (tr.is_none()) {
        p.truncation = np.attr("zeros")(p.n);
    } else {
        p.truncation = np.attr("asarray")(tr, nb::arg("dtype") = py_float());
        if (nb::len(p.truncation) != static_cast<size_t>(p.n))
            raise_py(PyExc_ValueError, "'truncation' is of the wrong dimension");
    }

    // 13
    p.cure = cure.is_none() ? nb::none() : call_sibling("_as_cure_matrix", cure, p.n);
    return p;
}

nb::dict result(nb::handle time, nb::handle lower, nb::handle upper, nb::handle event,
                nb::handle truncation, nb::handle cure) {
    nb::dict d;
    d["time"] = time;
    d["lower"] = lower;
    d["upper"] = upper;
    d["event"] = event;
    d["truncation"] = truncation;
    d["cure"] = cure;
    return d;
}

// Step 14 through numpy, for inputs whose shapes the native filling does not take (an event
// of another shape or length, a time2 that is not a vector of n numbers, times that no longer
// number n). numpy's masked assignments decide what happens, errors included.
nb::dict fill_with_numpy(Prepared &p) {
    nb::handle np = p.np;
    nb::object zeros = np.attr("zeros");
    nb::object time_out = zeros(p.n), upper = zeros(p.n), lower = zeros(p.n);
    nb::object ev = p.event;
    auto eq = [&](int code) { return nb::steal(PyObject_RichCompare(ev.ptr(), nb::int_(code).ptr(), Py_EQ)); };
    auto chk = [](nb::object o) {
        if (!o.is_valid())
            throw nb::python_error();
        return o;
    };
    nb::object observed = chk(eq(OBSERVED)), right = chk(eq(RIGHT)), left = chk(eq(LEFT)),
               interval = chk(eq(INTERVAL)), ininterval = chk(eq(ININTERVAL));
    nb::object t2 = p.time2.is_none() ? zeros(p.n) : np.attr("asarray")(p.time2);
    nb::object t = p.t, tr = p.truncation;
    time_out[observed] = t[observed];
    lower[right] = t[right];
    upper[left] = t[left];
    lower[interval] = t[interval];
    upper[interval] = t2[interval];
    time_out[ininterval] = t[ininterval];
    lower[ininterval] = tr[ininterval];
    upper[ininterval] = t2[ininterval];
    nb::object trunc_out = tr.attr("copy")();
    trunc_out[ininterval] = nb::float_(0.0);
    return result(time_out, lower, upper, ev, trunc_out, p.cure);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The builders

nb::object impl_brisel_1(nb::handle time, nb::handle event, nb::handle time2,
                         nb::handle truncation, nb::handle cure) {
    Prepared p = prepare(time, event, time2, truncation, cure);
    nb::handle np = p.np;

    // Step 14 natively when every input is a vector of n values. The times are taken again
    // and counted again: the conversions since the count ran Python code (a `__array__` of
    // cure, say), which may have changed what the caller's time array holds.
    Buf tb, eb, t2b, trb;
    f64_vector(p.t, tb, "time");
    bool native = tb.len() == p.n && eb.get(p.event) && eb.ndim() == 1 && eb.len() == p.n &&
                  (eb.elem() == Elem::i64 || eb.elem() == Elem::i32);
    nb::object t2;
    if (native && !p.time2.is_none()) {
        t2 = np.attr("asarray")(p.time2);
        const std::string k = dtype_kind(t2);
        if (k == "i" || k == "u" || k == "b")
            t2 = np.attr("asarray")(t2, nb::arg("dtype") = py_float());  // exact, as numpy assigns
        native = (k == "f" || k == "i" || k == "u" || k == "b") && t2b.get(t2) &&
                 t2b.elem() == Elem::f64 && t2b.ndim() == 1 && t2b.len() == p.n;
        if (!native && k == "f" && nb::len(t2) == static_cast<size_t>(p.n)) {
            // another float width or a strided vector: a contiguous float64 copy reads the same
            t2b.release();
            t2 = np.attr("ascontiguousarray")(t2, nb::arg("dtype") = py_float());
            native = t2b.get(t2) && t2b.elem() == Elem::f64 && t2b.ndim() == 1 &&
                     t2b.len() == p.n;
        }
    }
    if (native) {
        nb::object trv = p.truncation;
        f64_vector(trv, trb, "truncation");
        native = trb.len() == p.n;
    }
    if (!native) {
        eb.release();
        t2b.release();
        trb.release();
        nb::dict d = fill_with_numpy(p);
        d["_class"] = TAG;
        return d;
    }

    const std::size_t n = static_cast<std::size_t>(p.n);
    nb::handle f = py_float();
    nb::object time_out = np_empty(np, p.n, f), lower = np_empty(np, p.n, f),
               upper = np_empty(np, p.n, f), trunc_out = np_empty(np, p.n, f);
    using tovrak::CheckedArray;
    const CheckedArray ob_t(time_out, tovrak::elem_f64, {p.n}), ob_l(lower, tovrak::elem_f64, {p.n}),
        ob_u(upper, tovrak::elem_f64, {p.n}), ob_tr(trunc_out, tovrak::elem_f64, {p.n});
    for (const CheckedArray *ob : {&ob_t, &ob_l, &ob_u, &ob_tr})
        ob->require("np.empty");
    {
        nb::gil_scoped_release unlocked;
        const double *t2p = t2b.held() ? t2b.f64() : nullptr;
        if (eb.elem() == Elem::i64)
            fill_single(n, tb.f64(), static_cast<const int64_t *>(eb.ptr()), t2p, trb.f64(),
                        ob_t.as<double>(), ob_l.as<double>(), ob_u.as<double>(), ob_tr.as<double>());
        else
            fill_single(n, tb.f64(), static_cast<const int32_t *>(eb.ptr()), t2p, trb.f64(),
                        ob_t.as<double>(), ob_l.as<double>(), ob_u.as<double>(), ob_tr.as<double>());
    }
    nb::dict d = result(time_out, lower, upper, p.event, trunc_out, p.cure);
    d["_class"] = TAG;
    return d;
}

nb::object impl_brisel_2(nb::handle time, nb::handle event, nb::handle time2,
                         nb::handle truncation, nb::handle cure, nb::handle subject) {
    Prepared p = prepare(time, event, time2, truncation, cure);
    nb::handle np = p.np;

    // 12 (subject form)
    if (subject.is_none())
        raise_py(PyExc_ValueError, "'subject' is missing");
    nb::object subj = np.attr("asarray")(subject, nb::arg("dtype") = py_int());

    // 13: time as a new float copy, lower and upper zeros
    nb::object time_out = np.attr("array")(p.t, nb::arg("dtype") = py_float(),
                                           nb::arg("copy") = true);
    nb::object zeros = np.attr("zeros");
    nb::dict d = result(time_out, zeros(p.n), zeros(p.n), p.event, p.truncation, p.cure);
    d["subject"] = subj;
    d["_class"] = TAG;
    return d;
}

nb::object impl_mirl_brisel(nb::handle time, nb::handle event, nb::handle time2,
                            nb::handle truncation, nb::handle subject, nb::handle cure) {
    if (subject.is_none())
        return call_sibling("_mirl_brisel_1", time, event, time2, truncation, cure);
    if (!time2.is_none())
        raise_py(PyExc_ValueError, "Argument 'time2' is not allowed when 'subject' is used");
    if (!truncation.is_none())
        raise_py(PyExc_ValueError, "Argument 'truncation' is not allowed when 'subject' is used");
    return call_sibling("_mirl_brisel_2", time, event, nb::none(), nb::none(), cure, subject);
}

} // namespace brisel
