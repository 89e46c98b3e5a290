#include "common/pyutil.hpp"

namespace tovrak {

std::string py_type_name(nb::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    nb::object name = nb::getattr(nb::handle((PyObject *) tp), "__name__", nb::none());
    if (name.is_none())
        return std::string(tp->tp_name);
    return std::string(nb::str(name).c_str());
}

void raise_py(PyObject *kind, const std::string &msg) {
    PyErr_SetString(kind, msg.c_str());
    throw nb::python_error();
}

void raise_arg_type(const char *name, const char *expected, nb::handle given) {
    raise_py(PyExc_TypeError, std::string("argument '") + name + "' must be " + expected +
                                  ", not " + py_type_name(given));
}

void require_exact_str(nb::handle obj, const char *name) {
    if (!PyUnicode_CheckExact(obj.ptr()))
        raise_arg_type(name, "str", obj);
}

void require_exact_str_or_none(nb::handle obj, const char *name) {
    if (!obj.is_none() && !PyUnicode_CheckExact(obj.ptr()))
        raise_arg_type(name, "str or None", obj);
}

void require_exact_dict(nb::handle obj, const char *name) {
    if (!PyDict_CheckExact(obj.ptr()))
        raise_arg_type(name, "dict", obj);
}

void require_exact_dict_or_none(nb::handle obj, const char *name) {
    if (!obj.is_none() && !PyDict_CheckExact(obj.ptr()))
        raise_arg_type(name, "dict or None", obj);
}

bool is_number(nb::handle obj) {
    if (PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()))
        return true;
    nb::object numbers = import("numbers");
    int r = PyObject_IsInstance(obj.ptr(), numbers.attr("Number").ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object as_int_arg(nb::handle obj, const char *name) {
    if (!is_number(obj))
        raise_arg_type(name, "int", obj);
    PyObject *r = PyNumber_Long(obj.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

double as_float_arg(nb::handle obj, const char *name) {
    if (!is_number(obj))
        raise_arg_type(name, "float", obj);
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

} // namespace tovrak
