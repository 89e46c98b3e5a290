// Python-side helpers of tovrak.tarquel (see binding.hpp).
#include "tarquel/binding.hpp"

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
    out.keep = nb::borrow(obj);
    out.rows = r;
    out.cols = c;
    if ((arr.stride(1) == 1 && arr.stride(0) == c) || r * c == 0) {
        out.ptr = arr.data();
        if (r * c == 0)
            out.ptr = nullptr;
        return true;
    }
    if (!read_f64_matrix(obj, out.owned))
        return false;
    out.ptr = out.owned.data();
    return true;
}

template <typename T>
static nb::object owned_array(T *data, size_t ndim, const size_t *shape) {
    nb::capsule owner(data, [](void *p) noexcept { delete[] static_cast<T *>(p); });
    nb::ndarray<nb::numpy, T> arr(data, ndim, shape, owner);
    return nb::cast(arr, nb::rv_policy::reference);
}

nb::object to_numpy(const RowMat &M) {
    const size_t shape[2] = {static_cast<size_t>(M.rows()), static_cast<size_t>(M.cols())};
    double *buf = new double[M.size() > 0 ? M.size() : 1];
    Eigen::Map<RowMat>(buf, M.rows(), M.cols()) = M;
    return owned_array(buf, 2, shape);
}

nb::object to_numpy(const Eigen::VectorXd &v) {
    const size_t shape[1] = {static_cast<size_t>(v.size())};
    double *buf = new double[v.size() > 0 ? v.size() : 1];
    for (Index i = 0; i < v.size(); ++i)
        buf[i] = v(i);
    return owned_array(buf, 1, shape);
}

nb::object to_numpy_i64(const std::vector<long long> &v) {
    // Made by numpy itself so that the element type is numpy's own int64 (not "long long").
    nb::object np = nb::module_::import_("numpy");
    nb::object arr = np.attr("empty")(v.size(), nb::arg("dtype") = np.attr("int64"));
    nb::ndarray<int64_t, nb::ndim<1>, nb::device::cpu> view;
    if (!nb::try_cast(arr, view, false))
        throw std::runtime_error("cannot view a new int64 array");
    for (size_t i = 0; i < v.size(); ++i)
        view(i) = static_cast<int64_t>(v[i]);
    return arr;
}

} // namespace tarquel
} // namespace tovrak
