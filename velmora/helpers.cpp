/*
 * Validates per-observation vectors, filters matrix rows on NaN in one column, matches column
 * labels, and builds small objects from a Call, for callers that expect the matching Python
 * helpers' results and errors. numpy is looked up on the module at each use, so a replaced np is
 * always the one called. The float64 paths first try a native buffer and kernel pass and fall back
 * to numpy's own expression when the input does not qualify. The "_arg" entry points convert their
 * count or index with int(), then ssize_of decides whether the value fits Py_ssize_t before the
 * shared implementations run.
 */
#include "velmora/helpers.hpp"
#include "velmora/buffer.hpp"
#include "velmora/kernels.hpp"
#include "velmora/module.hpp"

#include "common/pyutil.hpp"

#include <string>
#include <vector>

namespace velmora {

using namespace nb::literals;

namespace {

nb::object module_np() { return module_handle().attr("np"); }

Py_ssize_t py_size(nb::handle arr) {
    // An error here means arr.size did not convert to Py_ssize_t; the error is passed on rather
    // than returned as -1.
    Py_ssize_t v = PyLong_AsSsize_t(nb::object(arr.attr("size")).ptr());
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

using tovrak::truth;

[[noreturn]] void length_error(const std::string &name, Py_ssize_t count, nb::handle n) {
    // n is printed with str(), so an observation count beyond Py_ssize_t still appears in full in
    // the message.
    raise_value(std::string("Length of `") + name + "` must equal number of observations: " +
                std::to_string(count) + " != " + to_utf8(nb::str(n)));
}

// An interpreter integer as Py_ssize_t; `fits` is false (and no error is left set) when it
// lies outside that range, where no array length or column index can reach it.
Py_ssize_t ssize_of(nb::handle int_obj, bool &fits) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(int_obj.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    // The range test matters where Py_ssize_t is narrower than long long. For example, 2**70 sets
    // overflow, so fits is false and 0 is returned.
    fits = overflow == 0 && v >= PY_SSIZE_T_MIN && v <= PY_SSIZE_T_MAX;
    return fits ? (Py_ssize_t) v : 0;
}

// _ensure_len over the observation count as an interpreter integer (`n` when it fits).
nb::object ensure_len_impl(const std::string &name, nb::handle val, nb::handle n_obj,
                           Py_ssize_t n, bool fits) {
    // None or a callable returns before numpy is touched, so such values are never converted.
    if (none_or_callable(val))
        return nb::none();
    nb::object numpy = module_np();
    nb::object arr = numpy.attr("asarray")(val).attr("astype")(nb::handle((PyObject *) &PyFloat_Type));
    Py_ssize_t count = py_size(arr);
    // A single element of any shape (3.5 or [[3.5]]) is flattened and repeated. With n = 4 this
    // gives [3.5, 3.5, 3.5, 3.5]. This runs even when n does not fit, so numpy.full reports its
    // own error for a huge n.
    if (count == 1) {
        nb::object first = arr.attr("reshape")(-1)[0];
        return numpy.attr("full")(n_obj, first, "dtype"_a = numpy.attr("float64"));
    }
    // When n does not fit, no array size can equal it, so the length error is certain.
    if (!fits || count != n)
        length_error(name, count, n_obj);
    return arr;
}

nb::object ensure_int_array_impl(const std::string &name, nb::handle val, nb::handle n_obj,
                                 Py_ssize_t n, bool fits) {
    nb::object numpy = module_np();
    nb::object arr = numpy.attr("asarray")(val);
    Py_ssize_t count = py_size(arr);
    if (count == 1) {
        nb::object first = arr.attr("reshape")(-1)[0];
        // A single element goes through int() first, so 3.7 becomes 3 and is then repeated, while
        // a lone NaN fails with int()'s own error.
        PyObject *iv = PyNumber_Long(first.ptr());
        if (!iv)
            throw nb::python_error();
        arr = numpy.attr("full")(n_obj, nb::steal(iv));
        count = py_size(arr);
    }
    // The checks run in this order: length, then finiteness, then integer value. A caller
    // therefore sees the length error first.
    if (!fits || count != n)
        length_error(name, count, n_obj);
    if (!truth(numpy.attr("isfinite")(arr).attr("all")()))
        raise_value(std::string("`") + name + "` contains NaN/Inf.");
    nb::object floor = numpy.attr("floor")(arr);
    // An element equals its floor only when it is whole: 2.0 passes, 2.5 fails.
    nb::object same = nb::steal(PyObject_RichCompare(arr.ptr(), floor.ptr(), Py_EQ));
    if (!same.is_valid())
        throw nb::python_error();
    if (!truth(numpy.attr("all")(same)))
        raise_value(std::string("`") + name + "` must be integer-valued.");
    return arr.attr("astype")(nb::handle((PyObject *) &PyLong_Type));
}

// numpy's own route: mat[~np.isnan(mat[:, k])]
nb::object drop_rows_numpy(nb::handle numpy, nb::handle mat, nb::handle k) {
    // k stays an interpreter integer, so an out-of-range or oversized column gives numpy's own
    // IndexError.
    nb::object column = mat[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), k)];
    nb::object keep = numpy.attr("logical_not")(numpy.attr("isnan")(column));
    return mat[keep];
}

} // namespace

std::string to_utf8(nb::handle str) {
    // surrogatepass carries lone surrogates through encoding, and from_utf8 reverses it, so any
    // str survives the round trip.
    nb::object b = nb::steal(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
    if (!b.is_valid())
        throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t) PyBytes_GET_SIZE(b.ptr()));
}

nb::object from_utf8(const std::string &text) {
    nb::object s = nb::steal(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t) text.size(), "surrogatepass"));
    if (!s.is_valid())
        throw nb::python_error();
    return s;
}

void raise_value(const std::string &text) {
    nb::object s = from_utf8(text);
    // The message is set as a str object, so no printf-style formatting is applied to it.
    PyErr_SetObject(PyExc_ValueError, s.ptr());
    throw nb::python_error();
}

bool none_or_callable(nb::handle obj) { return obj.is_none() || PyCallable_Check(obj.ptr()); }

Py_ssize_t int_arg(nb::handle obj, const char *name) {
    nb::object v = tovrak::as_int_arg(obj, name);
    // Beyond Py_ssize_t, PyLong_AsSsize_t raises OverflowError, which is passed on.
    Py_ssize_t r = PyLong_AsSsize_t(v.ptr());
    if (r == -1 && PyErr_Occurred())
        throw nb::python_error();
    return r;
}

nb::object np(const Call &call) { return call.mod.attr("np"); }
nb::object pd(const Call &call) { return call.mod.attr("pd"); }

nb::object ensure_len(const std::string &name, nb::handle val, Py_ssize_t n) {
    return ensure_len_impl(name, val, nb::int_(n), n, true);
}

nb::object ensure_int_array(const std::string &name, nb::handle val, Py_ssize_t n) {
    return ensure_int_array_impl(name, val, nb::int_(n), n, true);
}

nb::object ensure_len_arg(const std::string &name, nb::handle val, nb::handle n) {
    // n_int keeps the caller's full integer, so numpy.full and the length message see the real
    // value even when it does not fit.
    nb::object n_int = tovrak::as_int_arg(n, "n");
    bool fits;
    Py_ssize_t len = ssize_of(n_int, fits);
    return ensure_len_impl(name, val, n_int, len, fits);
}

nb::object ensure_int_array_arg(const std::string &name, nb::handle val, nb::handle n) {
    nb::object n_int = tovrak::as_int_arg(n, "n");
    bool fits;
    Py_ssize_t len = ssize_of(n_int, fits);
    return ensure_int_array_impl(name, val, n_int, len, fits);
}

nb::object drop_rows_arg(nb::handle mat, nb::handle col) {
    nb::object k = tovrak::as_int_arg(col, "y_col_index_0based");
    bool fits;
    Py_ssize_t kk = ssize_of(k, fits);
    // An index beyond Py_ssize_t cannot name a column, so numpy's route produces the error.
    if (!fits)
        return drop_rows_numpy(module_np(), mat, k);
    return drop_rows_on_first_y_nan(mat, kk);
}

nb::object drop_rows_on_first_y_nan(nb::handle mat, Py_ssize_t col) {
    nb::object numpy = module_np();
    {
        // The inner scope releases the buffer before the numpy fallback below runs.
        F64Buffer in(mat, numpy);
        if (in.ok() && in.ndim() == 2) {
            kernels::Strided2D m = in.view2d();
            // A negative index counts from the end: col = -1 with 3 columns gives k = 2. Any index
            // still out of range falls through to numpy.
            Py_ssize_t k = col < 0 ? col + m.cols : col;
            if (k >= 0 && k < m.cols) {
                // The kept rows are fixed once, then copied by number: the copy never writes
                // more rows than the new array has, whatever happens to the input meanwhile.
                std::vector<std::ptrdiff_t> idx(static_cast<std::size_t>(m.rows));
                std::ptrdiff_t kept;
                {
                    nb::gil_scoped_release nogil;
                    // The GIL is released during the scan. kept_rows writes the kept row numbers
                    // into idx and returns their count.
                    kept = kernels::kept_rows(m, k, idx.data());
                }
                nb::object out = numpy.attr("empty")(nb::make_tuple(kept, m.cols),
                                                     "dtype"_a = numpy.attr("float64"));
                OutBuffer ob(out, kept, m.cols, false);
                if (ob.ok()) {
                    double *dst = static_cast<double *>(ob.data());
                    nb::gil_scoped_release nogil;
                    kernels::copy_rows(m, idx.data(), kept, dst);
                    return out;
                }
                // not a plain new float64 array (numpy replaced in the module): numpy's route
            }
        }
    }
    // This is reached for non-float64 input, input that is not 2-D, an out-of-range column, or an
    // output buffer that was refused.
    return drop_rows_numpy(numpy, mat, nb::int_(col));
}

nb::list grep_columns(nb::handle df, nb::handle pattern) {
    // re is taken from the module, and match anchors at the start of each label.
    nb::object rx = module_handle().attr("re").attr("compile")(pattern);
    nb::object match = rx.attr("match");
    nb::list out;
    for (nb::handle label : df.attr("columns"))
        if (truth(match(label)))
            out.append(label);
    return out;
}

nb::list grep_columns(nb::handle df, const char *pattern) {
    return grep_columns(df, nb::str(pattern));
}

nb::object is_brisel_like(nb::handle df) {
    nb::object columns = df.attr("columns");
    // Collecting the labels into a set makes the lookups constant-time. An unhashable label raises
    // here.
    nb::object labels = nb::steal(PySet_New(columns.ptr()));
    if (!labels.is_valid())
        throw nb::python_error();
    auto has = [&](const char *name) {
        nb::str key(name);
        int r = PySet_Contains(labels.ptr(), key.ptr());
        if (r < 0)
            throw nb::python_error();
        return r == 1;
    };
    // With no "time" column the result is False rather than an empty set. Otherwise the set may be
    // empty, which is falsy: columns time and event give {"event"}.
    if (!has("time"))
        return nb::borrow(Py_False);
    nb::object found = nb::steal(PySet_New(nullptr));
    if (!found.is_valid())
        throw nb::python_error();
    for (const char *name : {"event", "lower", "upper", "truncation"})
        if (has(name) && PySet_Add(found.ptr(), nb::str(name).ptr()) < 0)
            throw nb::python_error();
    return found;
}

bool is_brisel_like_bool(nb::handle df) { return truth(is_brisel_like(df)); }

nb::object table_matrix(nb::handle df) { return df.attr("to_numpy")(); }

bool any_nan(nb::handle mat) {
    nb::object numpy = module_np();
    {
        F64Buffer in(mat, numpy);
        // ndim <= 2 lets 1-D arrays use the native scan through the same 2-D view.
        if (in.ok() && in.ndim() <= 2) {
            kernels::Strided2D m = in.view2d();
            nb::gil_scoped_release nogil;
            return kernels::any_nan(m);
        }
    }
    return truth(numpy.attr("isnan")(mat).attr("any")());
}

nb::object ones(const Call &call, Py_ssize_t n) { return np(call).attr("ones")(n); }

nb::object working_frame(const Call &call) {
    // insert changes the frame in place, so working on a copy leaves call.y_df without the IDX
    // column.
    nb::object wf = call.y_df.attr("copy")();
    wf.attr("insert")(0, "IDX", call.ind);
    return wf;
}

// A family "gauss" with tail ": bad" gives "family:gauss: bad".
std::string family_msg(const Call &call, const char *tail) { return "family:" + call.family + tail; }

nb::object model_properties(const Call &call) {
    return call.mod.attr("mirl_model_properties")(call.family_obj, "likelihood");
}

} // namespace velmora
