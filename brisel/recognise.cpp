// Recognition and normalisation of survival responses, and the coding of strata.
#include "brisel/brisel.hpp"
#include "brisel/kernels.hpp"
#include "common/checked_array.hpp"
#include "common/pyutil.hpp"

#include <vector>

namespace brisel {

using tovrak::raise_py;

// The `_class` marker that impl_as_brisel stamps on the dict copy it builds, and that
// impl_is_brisel compares a dict's `_class` entry against.
static const char *TAG = "mirl.brisel";
// The only keys impl_as_brisel accepts in a dict; is_accepted_name checks a key against these
// seven in order.
static const char *NAMES[] = {"event", "time", "lower", "upper", "truncation", "cure", "subject"};

// Anything that fails PyDict_Check gets False without being inspected; for a dict, `get` yields
// None when `_class` is absent, and comparing None with TAG gives False.
nb::object impl_is_brisel(nb::handle obj) {
    if (!PyDict_Check(obj.ptr()))
        return nb::bool_(false);
    // The comparison's own result: a bool for any ordinary `_class` value; whatever the
    // value's == gives (an array, say) otherwise, with nothing raised beyond what it raises.
    nb::object cls = obj.attr("get")("_class");
    nb::object eq = nb::steal(PyObject_RichCompare(cls.ptr(), nb::str(TAG).ptr(), Py_EQ));
    if (!eq.is_valid())
        throw nb::python_error();
    return eq;
}

// Uses Python equality, not a byte comparison, so any key whose == matches one of the names
// counts; an exception from a key's __eq__ propagates. Stops at the first match.
static bool is_accepted_name(nb::handle key) {
    for (const char *name : NAMES) {
        int r = PyObject_RichCompareBool(key.ptr(), nb::str(name).ptr(), Py_EQ);
        if (r < 0)
            throw nb::python_error();
        if (r == 1)
            return true;
    }
    return false;
}

nb::object impl_as_brisel(nb::handle obj) {
    if (PyDict_Check(obj.ptr())) {
        nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
        if (!it.is_valid())
            throw nb::python_error();
        // PyIter_Next returns null both at the end and on error, which is why the PyErr_Occurred
        // check follows the loop.
        while (PyObject *k = PyIter_Next(it.ptr())) {
            nb::object key = nb::steal(k);
            // The first key that is not in NAMES raises ValueError with that key's repr-free text,
            // before anything is copied, so the caller's dict is never modified.
            if (!is_accepted_name(key)) {
                nb::object msg = nb::steal(PyUnicode_FromFormat("Wrong name: %S", key.ptr()));
                if (!msg.is_valid())
                    throw nb::python_error();
                raise_text(PyExc_ValueError, msg);
            }
        }
        if (PyErr_Occurred())
            throw nb::python_error();
        nb::dict out;
        if (PyDict_Update(out.ptr(), obj.ptr()) != 0)
            throw nb::python_error();
        // `_class` is not in NAMES, so an input carrying it was refused above; the marker only
        // ever comes from here.
        out["_class"] = TAG;
        return out;
    }

    // A data frame: imported here only, so the module itself loads without pandas.
    try {
        nb::object pd = nb::module_::import_("pandas");
        int r = PyObject_IsInstance(obj.ptr(), pd.attr("DataFrame").ptr());
        if (r < 0)
            throw nb::python_error();
        if (r == 1) {
            nb::object np = mod_attr("np");
            nb::dict columns;
            // Each (label, column) pair from DataFrame.items becomes a numpy array keyed by its
            // label; the dict of columns is then passed to the module's as_mirl_brisel.
            nb::object items = nb::steal(PyObject_GetIter(obj.attr("items")().ptr()));
            if (!items.is_valid())
                throw nb::python_error();
            while (PyObject *p = PyIter_Next(items.ptr())) {
                nb::object pair = nb::steal(p);
                nb::object label = pair[nb::int_(0)];
                columns[label] = np.attr("asarray")(pair[nb::int_(1)]);
            }
            if (PyErr_Occurred())
                throw nb::python_error();
            return call_sibling("as_mirl_brisel", columns);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        // dropped: pandas missing, a column name refused, a failed conversion
    }
    raise_py(PyExc_TypeError, "Argument must be a dict or a pandas.DataFrame");
}

// ---------------------------------------------------------------------------------------------
// mirl_strata

// The 1-based codes of the gathered values through the lookup table, one by one; a value
// without a level raises the table's KeyError.
static void codes_by_lookup(nb::handle values, nb::handle lookup, int64_t *out, bool wide,
                            Py_ssize_t n) {
    nb::object it = nb::steal(PyObject_GetIter(values.ptr()));
    if (!it.is_valid())
        throw nb::python_error();
    Py_ssize_t i = 0;
    while (PyObject *p = PyIter_Next(it.ptr())) {
        nb::object v = nb::steal(p);
        nb::object code = nb::steal(PyObject_GetItem(lookup.ptr(), v.ptr()));
        if (!code.is_valid())
            throw nb::python_error();
        long long c = PyLong_AsLongLong(code.ptr());
        if (c == -1 && PyErr_Occurred())
            throw nb::python_error();
        // Checked after the lookup, so a value without a level raises KeyError first; n is the
        // length read before `out` was made, so an object yielding more items than that stops here
        // instead of writing past the array.
        if (i >= n)
            raise_py(PyExc_RuntimeError, "strata values changed while being coded");
        // `wide` tells the real element width of `out`: for an int32 array the pointer is
        // reinterpreted and each code narrowed, e.g. code 3 at i=2 goes to bytes 8 to 11.
        if (wide)
            out[i] = c;
        else
            reinterpret_cast<int32_t *>(out)[i] = static_cast<int32_t>(c);
        ++i;
    }
    if (PyErr_Occurred())
        throw nb::python_error();
}

nb::object impl_strata(nb::handle obj) {
    nb::object np = mod_attr("np");

    // 1. gather the values into one array of their common element type
    nb::object lst = nb::steal(PySequence_List(obj.ptr()));
    if (!lst.is_valid())
        throw nb::python_error();
    nb::object values = np.attr("array")(lst);

    // 2, 3. sorted distinct values, or first appearance when they cannot be sorted
    nb::object levels;
    // np.unique sorts, so values that cannot be ordered (an object array holding 1 and "a") make
    // it raise; levels then stays null and first-appearance order is used.
    try {
        levels = np.attr("unique")(values);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        levels = nb::object();
    }
    nb::list coding;
    if (levels.is_valid()) {
        nb::object l = nb::steal(PySequence_List(levels.ptr()));
        if (!l.is_valid())
            throw nb::python_error();
        coding = nb::borrow<nb::list>(l);
    } else {
        // e.g. values [b, a, b] give coding [b, a]; each value must be hashable, else
        // PySet_Contains raises.
        nb::object seen = nb::steal(PySet_New(nullptr));
        nb::object it = nb::steal(PyObject_GetIter(values.ptr()));
        if (!it.is_valid())
            throw nb::python_error();
        while (PyObject *p = PyIter_Next(it.ptr())) {
            nb::object v = nb::steal(p);
            int r = PySet_Contains(seen.ptr(), v.ptr());
            if (r < 0)
                throw nb::python_error();
            if (r == 0) {
                coding.append(v);
                if (PySet_Add(seen.ptr(), v.ptr()) != 0)
                    throw nb::python_error();
            }
        }
        if (PyErr_Occurred())
            throw nb::python_error();
    }

    // 5. level -> 1-based code
    nb::dict lookup;
    // coding[k] gets code k + 1: with coding ["a", "b"], values ["b", "a", "b"] code as [2, 1, 2].
    for (size_t k = 0; k < coding.size(); ++k)
        lookup[coding[k]] = nb::int_(k + 1);

    // 6. the code of each gathered value
    const Py_ssize_t n = nb::len(values);
    // The array is made through a module name, so it may come back as int64 or int32; anything
    // else makes require raise TypeError, and `wide` records which width arrived.
    nb::object strata = np_empty(np, n, py_int());
    const tovrak::CheckedArray sb(strata, tovrak::elem_i64 | tovrak::elem_i32, {n});
    sb.require("np.empty");
    const bool wide = sb.elem() == tovrak::elem_i64;
    bool done = false;
    Buf vb, lb;
    // The native search needs an int64 result, sorted levels from np.unique, and one-dimensional
    // values and levels of the same float64 or int64 type; if codes_of_levels returns false, every
    // code is recomputed by lookup.
    if (wide && levels.is_valid() && is_ndarray(values) && vb.get(values) && vb.ndim() == 1 &&
        vb.len() == n && lb.get(levels) && lb.ndim() == 1 && vb.elem() == lb.elem() &&
        (vb.elem() == Elem::f64 || vb.elem() == Elem::i64)) {
        // numbers: binary search among the sorted levels
        const std::size_t nv = static_cast<std::size_t>(vb.count());
        const std::size_t nl = static_cast<std::size_t>(lb.count());
        auto *out = sb.as<int64_t>();
        nb::gil_scoped_release unlocked;
        if (vb.elem() == Elem::f64)
            done = codes_of_levels(vb.f64(), nv, lb.f64(), nl, out);
        else
            done = codes_of_levels(static_cast<const int64_t *>(vb.ptr()), nv,
                                   static_cast<const int64_t *>(lb.ptr()), nl, out);
    }
    // The buffers are let go before codes_by_lookup runs Python code over the same objects.
    vb.release();
    lb.release();
    if (!done)
        codes_by_lookup(values, lookup, sb.as<int64_t>(), wide, n);

    // strata value k names coding[k - 1].
    nb::dict d;
    d["strata"] = strata;
    d["coding"] = coding;
    return d;
}

} // namespace brisel
