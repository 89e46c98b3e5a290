// Python-side helpers of tovrak.tarquel (see binding.hpp).
#include "tarquel/binding.hpp"
#include "common/checked_array.hpp"

#include <map>
#include <string>

namespace tovrak {
namespace tarquel {

static PyObject *g_module = nullptr;
static std::map<std::string, PyObject *> g_originals;

nb::handle this_module() { return nb::handle(g_module); }

void set_this_module(nb::handle m) {
    Py_XINCREF(m.ptr());
    g_module = m.ptr();
}

nb::object mod_attr(const char *name) {
    // A global name as a function of the module finds it: the module's namespace, then the
    // builtins, else NameError.
    PyObject *found = PyDict_GetItemString(PyModule_GetDict(g_module), name);  // borrowed
    if (!found) {
        PyObject *builtins = PyEval_GetBuiltins();  // borrowed
        found = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    }
    if (!found) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(found);
}

void remember_original(const char *name, nb::handle obj) {
    Py_XINCREF(obj.ptr());
    g_originals[name] = obj.ptr();
}

bool is_original(const char *name) {
    auto it = g_originals.find(name);
    if (it == g_originals.end())
        return false;
    PyObject *cur = PyObject_GetAttrString(g_module, name);
    if (!cur) {
        PyErr_Clear();
        return false;
    }
    bool same = cur == it->second;
    Py_DECREF(cur);
    return same;
}

using F64 = nb::ndarray<const double, nb::device::cpu>;

bool view_f64_matrix(nb::handle obj, MatView &out) {
    if (!nb::ndarray_check(obj))
        return false;
    F64 arr;
    if (!nb::try_cast(obj, arr, false) || arr.ndim() != 2)
        return false;
    const Index r = static_cast<Index>(arr.shape(0)), c = static_cast<Index>(arr.shape(1));
    out.rows = r;
    out.cols = c;
    // the array's own memory only when its values are aligned (Eigen reads them as doubles)
    const bool aligned = tovrak::is_aligned(static_cast<const void *>(arr.data()), alignof(double));
    if ((aligned && arr.stride(1) == 1 && arr.stride(0) == c) || r * c == 0) {
        out.held = arr;
        out.ptr = r * c == 0 ? nullptr : arr.data();
        return true;
    }
    if (!read_f64_matrix(obj, out.owned))
        return false;
    out.ptr = out.owned.data();
    return true;
}

} // namespace tarquel
} // namespace tovrak
