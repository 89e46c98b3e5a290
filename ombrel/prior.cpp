/*
 * Forwards calls of prior records and wrapped priors, builds records and recognises them. `define`
 * inspects the user's function for a `**` parameter and picks one of the two Python factories the
 * module hands in. It then constructs the module's `Ombrel` class from the wrapper, the tag and a
 * copy of the context. `define`, `kind_tag` and `is_ombrel` read `Ombrel`, `_OMBREL_CODE` and
 * `inspect` off the module on each call, so the module must have set them first. Failed C API
 * calls leave a Python error set and throw `nb::python_error`.
 */
#include "ombrel/prior.hpp"

#include "common/pyutil.hpp"

#include <string>

namespace ombrel {

namespace {

// Maps the C API's tri-state result: a negative value means a Python error is set and is rethrown,
// and only 1 counts as true.
bool check(int r) {
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

using tovrak::steal_or_throw;

// Raise the interpreter's TypeError for `**` applied to something that is not a mapping. The
// callable is named as the interpreter names it, "module.qualname()"; the text is built from
// Python text so that any name goes into it as it is.
[[noreturn]] void raise_not_a_mapping(nb::handle fn, nb::handle value) {
    nb::object qualname = nb::getattr(fn, "__qualname__", nb::none());
    nb::object module = nb::getattr(fn, "__module__", nb::none());
    nb::object type_name = nb::getattr(nb::handle((PyObject *) Py_TYPE(value.ptr())),
                                       "__name__", nb::none());
    // When the type's `__name__` is not a str, the C-level type name is used instead.
    if (!PyUnicode_Check(type_name.ptr()))
        type_name = nb::str(Py_TYPE(value.ptr())->tp_name);
    PyObject *msg;
    // Without a str `__qualname__` the callable is shown by its `str()`. When the module is None
    // or "builtins", the qualname stands alone.
    if (!PyUnicode_Check(qualname.ptr()))
        msg = PyUnicode_FromFormat("%S argument after ** must be a mapping, not %U", fn.ptr(),
                                   type_name.ptr());
    else if (!module.is_none() &&
             !(PyUnicode_Check(module.ptr()) &&
               PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") == 0))
        msg = PyUnicode_FromFormat("%S.%U() argument after ** must be a mapping, not %U",
                                   module.ptr(), qualname.ptr(), type_name.ptr());
    else
        msg = PyUnicode_FromFormat("%U() argument after ** must be a mapping, not %U",
                                   qualname.ptr(), type_name.ptr());
    if (!msg)
        throw nb::python_error();
    nb::object text = nb::steal(msg);
    // The error is set before the throw so that `python_error` captures this TypeError.
    PyErr_SetObject(PyExc_TypeError, text.ptr());
    throw nb::python_error();
}

} // namespace

nb::object call_record(nb::handle self, nb::handle theta) {
    return self.attr("fn")(theta);
}

nb::object call_with_context(nb::handle fn, nb::handle theta, nb::handle context) {
    // A fresh keyword mapping on every call: the user's function cannot change the stored one.
    // The stored context is a dict; anything else is unpacked the way `**` unpacks it.
    nb::object kwargs;
    if (PyDict_Check(context.ptr())) {
        // A dict subclass also passes here and is copied into a plain dict. For example, a
        // `kw.pop("a")` inside the user's function leaves the stored context unchanged.
        kwargs = steal_or_throw(PyDict_Copy(context.ptr()));
    } else {
        kwargs = steal_or_throw(PyDict_New());
        if (PyDict_Update(kwargs.ptr(), context.ptr()) < 0) {
            // Updating from an object without `keys` raises AttributeError; only that case becomes
            // the interpreter-style TypeError, and any other error propagates.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                throw nb::python_error();
            PyErr_Clear();
            raise_not_a_mapping(fn, context);
        }
    }
    nb::object args = nb::make_tuple(theta);
    return steal_or_throw(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

nb::object call_plain(nb::handle fn, nb::handle theta) {
    return steal_or_throw(PyObject_CallOneArg(fn.ptr(), theta.ptr()));
}

nb::object kind_tag(nb::handle mod) {
    nb::object tag = mod.attr("_OMBREL_CODE");
    // The check is exact, so a str subclass is rejected as well.
    if (!PyUnicode_CheckExact(tag.ptr()))
        tovrak::raise_py(PyExc_TypeError, "return value of mirl_ombrel_code must be str, not " +
                                              tovrak::py_type_name(tag));
    return tag;
}

nb::object define(nb::handle mod, nb::handle make_kw, nb::handle make_plain, nb::handle ombrel,
                  nb::handle context) {
    // The context is checked before the callable, so for two bad arguments the context's type
    // error is the one raised.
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
    // `PyIter_Next` returns NULL both at the end and on error, so the `PyErr_Occurred` check below
    // tells the two apart.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object param = nb::steal(raw);
        if (check(PyObject_RichCompareBool(param.attr("kind").ptr(), var_keyword.ptr(), Py_EQ))) {
            has_var_kwargs = true;
            break;
        }
    }
    if (PyErr_Occurred())
        throw nb::python_error();

    // For example, `def f(theta, **kw)` takes the keyword form. `def f(theta, scale=1)` takes the
    // plain form, and the context is then never passed to it.
    nb::object wrapped = (has_var_kwargs ? make_kw : make_plain)(ombrel, context);
    // The record keeps its own copy, so changing `record.context` does not reach the dict the
    // keyword wrapper captured.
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
    // Honours `__instancecheck__` and a reported `__class__`.
    if (check(PyObject_IsInstance(obj.ptr(), cls.ptr())))
        return true;
    // isinstance semantics, as for the record class: an object that reports dict or str as
    // its class counts as one.
    if (!check(PyObject_IsInstance(obj.ptr(), (PyObject *) &PyDict_Type)))
        return false;

    nb::str key_fn("ombrel"), key_code("code");
    if (!check(PySequence_Contains(obj.ptr(), key_fn.ptr())))
        return false;
    nb::object fn = obj.attr("get")(key_fn);
    if (!PyCallable_Check(fn.ptr()))
        return false;
    if (!check(PySequence_Contains(obj.ptr(), key_code.ptr())))
        return false;
    nb::object code_value = obj.attr("get")(key_code);
    // `code` must be a str, subclasses included, before it is read again by item and compared with
    // the module's tag by `==`.
    if (!check(PyObject_IsInstance(code_value.ptr(), (PyObject *) &PyUnicode_Type)))
        return false;
    nb::object code = steal_or_throw(PyObject_GetItem(obj.ptr(), key_code.ptr()));
    nb::object tag = mod.attr("_OMBREL_CODE");
    return check(PyObject_RichCompareBool(code.ptr(), tag.ptr(), Py_EQ));
}

} // namespace ombrel
