#include "ombrel/prior.hpp"

#include "common/pyutil.hpp"

#include <string>

namespace ombrel {

namespace {

bool check(int r) {
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object steal_or_throw(PyObject *r) {
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

} // namespace

nb::object call_record(nb::handle self, nb::handle theta) {
    return self.attr("fn")(theta);
}

nb::object call_with_context(nb::handle fn, nb::handle theta, nb::handle context) {
    // A fresh keyword mapping on every call: the user's function cannot change the stored one.
    nb::object kwargs = steal_or_throw(PyDict_Copy(context.ptr()));
    nb::object args = nb::make_tuple(theta);
    return steal_or_throw(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

nb::object call_plain(nb::handle fn, nb::handle theta) {
    return steal_or_throw(PyObject_CallOneArg(fn.ptr(), theta.ptr()));
}

nb::object kind_tag(nb::handle mod) {
    nb::object tag = mod.attr("_OMBREL_CODE");
    if (!PyUnicode_CheckExact(tag.ptr()))
        tovrak::raise_py(PyExc_TypeError, "return value of mirl_ombrel_code must be str, not " +
                                              tovrak::py_type_name(tag));
    return tag;
}

nb::object define(nb::handle mod, nb::handle make_kw, nb::handle make_plain, nb::handle ombrel,
                  nb::handle context) {
    if (!PyDict_Check(context.ptr()))
        tovrak::raise_arg_type("context", "dict", context);
    if (!PyCallable_Check(ombrel.ptr()))
        tovrak::raise_py(PyExc_TypeError, "`ombrel` must be callable");

    nb::object inspect = mod.attr("inspect");
    nb::object signature = inspect.attr("signature")(ombrel);
    nb::object var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
    bool has_var_kwargs = false;
    nb::object params = signature.attr("parameters").attr("values")();
    nb::object it = steal_or_throw(PyObject_GetIter(params.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object param = nb::steal(raw);
        if (check(PyObject_RichCompareBool(param.attr("kind").ptr(), var_keyword.ptr(), Py_EQ))) {
            has_var_kwargs = true;
            break;
        }
    }
    if (PyErr_Occurred())
        throw nb::python_error();

    nb::object wrapped = (has_var_kwargs ? make_kw : make_plain)(ombrel, context);
    nb::object record_context = steal_or_throw(PyDict_Copy(context.ptr()));

    nb::object cls = mod.attr("Ombrel");
    nb::dict kwargs;
    kwargs["fn"] = wrapped;
    kwargs["code"] = mod.attr("_OMBREL_CODE");
    kwargs["context"] = record_context;
    nb::object no_args = nb::steal(PyTuple_New(0));
    return steal_or_throw(PyObject_Call(cls.ptr(), no_args.ptr(), kwargs.ptr()));
}

bool is_ombrel(nb::handle mod, nb::handle obj) {
    nb::object cls = mod.attr("Ombrel");
    if (check(PyObject_IsInstance(obj.ptr(), cls.ptr())))
        return true;
    if (!PyDict_Check(obj.ptr()))
        return false;

    nb::str key_fn("ombrel"), key_code("code");
    if (!check(PySequence_Contains(obj.ptr(), key_fn.ptr())))
        return false;
    nb::object fn = obj.attr("get")(key_fn);
    if (!PyCallable_Check(fn.ptr()))
        return false;
    if (!check(PySequence_Contains(obj.ptr(), key_code.ptr())))
        return false;
    if (!PyUnicode_Check(obj.attr("get")(key_code).ptr()))
        return false;
    nb::object code = steal_or_throw(PyObject_GetItem(obj.ptr(), key_code.ptr()));
    nb::object tag = mod.attr("_OMBREL_CODE");
    return check(PyObject_RichCompareBool(code.ptr(), tag.ptr(), Py_EQ));
}

} // namespace ombrel
