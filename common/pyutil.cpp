/*
 * Implements the shared Python helpers: text and type-name conversion, the single TypeError format
 * for wrong arguments, exact-type and number checks, and the building of plain Python forwarder
 * functions from generated source. make_py_function writes the source of a maker function, runs it
 * through exec_source under the pseudo file name "<module name>", calls the maker with the
 * implementation and any extra values, then sets the annotations, doc, module and qualname. def_py
 * does the same and also binds the result on the module. caller_stacklevel walks outward past
 * frames whose file name has the "<tovrak.…>" form, so a warning points past these forwarders.
 */
#include "common/pyutil.hpp"

#include <frameobject.h>

#include <cstring>

namespace tovrak {

std::string utf8_text(nb::handle obj) {
    // Text of str(obj) as UTF-8; characters that cannot be encoded (lone surrogates) are
    // written as backslash escapes instead of failing.
    nb::str s(obj);
    PyObject *b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace");
    if (!b)
        throw nb::python_error();
    // Copies by explicit size, so any NUL bytes inside the text are kept.
    std::string out(PyBytes_AS_STRING(b), (size_t) PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return out;
}

std::string py_type_name(nb::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    // A missing __name__ gives None rather than an error, and the C-level tp_name is used instead;
    // a __name__ that is not a str still goes through str().
    nb::object name = nb::getattr(nb::handle((PyObject *) tp), "__name__", nb::none());
    if (name.is_none())
        return std::string(tp->tp_name);
    return utf8_text(name);
}

void raise_py(PyObject *kind, const std::string &msg) {
    PyErr_SetString(kind, msg.c_str());
    // The error indicator is set first, so nb::python_error picks up this exact exception and
    // message.
    throw nb::python_error();
}

void raise_arg_type(const char *name, const char *expected, nb::handle given) {
    // For example, a list given for "parts" with expected "tuple" gives "argument 'parts' must be
    // tuple, not list".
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
    // Fast path: bool is a subclass of int, so PyLong_Check accepts it too.
    if (PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()))
        return true;
    nb::object numbers = import("numbers");
    // The isinstance check against the abstract base may run user __instancecheck__ code; a
    // negative result means it raised.
    int r = PyObject_IsInstance(obj.ptr(), numbers.attr("Number").ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object as_int_arg(nb::handle obj, const char *name) {
    if (!is_number(obj))
        raise_arg_type(name, "int", obj);
    // Truncates toward zero (2.9 becomes 2); NaN, infinity or a complex number raise here even
    // though they passed is_number.
    PyObject *r = PyNumber_Long(obj.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

double as_float_arg(nb::handle obj, const char *name) {
    if (!is_number(obj))
        raise_arg_type(name, "float", obj);
    double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is also a valid result, so only a pending error tells a failure apart.
    if (v == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

} // namespace tovrak

namespace tovrak {

namespace {

std::string pseudo_file_name(nb::handle module) {
    // A module named tovrak.kessick gives "<tovrak.kessick>", the form is_forwarder_file
    // recognises.
    return "<" + utf8_text(module.attr("__name__")) + ">";
}

// True for the pseudo file names of exec_source: "<tovrak.xxx>".
bool is_forwarder_file(PyObject *filename) {
    if (!filename || !PyUnicode_Check(filename))
        return false;
    Py_ssize_t n = 0;
    const char *text = PyUnicode_AsUTF8AndSize(filename, &n);
    if (!text) {
        // Text that cannot be encoded as UTF-8 (a lone surrogate) counts as not a forwarder, with
        // its error cleared.
        PyErr_Clear();
        return false;
    }
    static const char prefix[] = "<tovrak.";
    const Py_ssize_t np = (Py_ssize_t) sizeof(prefix) - 1;
    // "<tovrak.kessick>" has 16 characters, starts with the 8-character prefix and ends in ">", so
    // it matches; "<string>" fails the prefix test.
    return n > np && std::strncmp(text, prefix, (size_t) np) == 0 && text[n - 1] == '>';
}

} // namespace

void exec_source(const std::string &src, nb::handle module, nb::dict globals, nb::dict locals) {
    const std::string filename = pseudo_file_name(module);
    // Py_file_input compiles the text as module statements; a SyntaxError passes on through
    // steal_or_throw, and the evaluation result is discarded on the next line.
    nb::object code = steal_or_throw(Py_CompileString(src.c_str(), filename.c_str(), Py_file_input));
    steal_or_throw(PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr()));
}

int caller_stacklevel() {
    // warnings.warn called from native code counts the innermost Python frame as level 1.
    int level = 1;
    // The frame is only borrowed; hold keeps a strong reference while the loop calls into Python.
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    nb::object hold;
    if (frame)
        hold = nb::borrow((PyObject *) frame);
    while (frame) {
        nb::object code = nb::steal((PyObject *) PyFrame_GetCode(frame));
        nb::object filename = nb::steal(PyObject_GetAttrString(code.ptr(), "co_filename"));
        if (!filename.is_valid())
            PyErr_Clear();
        // A frame whose co_filename could not be read stops the walk like any user frame.
        if (!is_forwarder_file(filename.ptr()))
            break;
        ++level;
        // PyFrame_GetBack returns a new reference, or null at the outermost frame; assigning it to
        // hold releases the previous frame. Worked case: user code calls a def_py forwarder, which
        // calls native code; the forwarder frame raises the level to 2 and the user frame ends the
        // walk, giving 2.
        hold = nb::steal((PyObject *) PyFrame_GetBack(frame));
        frame = (PyFrameObject *) hold.ptr();
    }
    return level;
}

nb::object make_py_function(nb::handle m, const char *name, const char *qualname,
                            const char *params, const char *call_args, nb::handle impl,
                            nb::dict annotations, const char *doc, nb::dict extra_globals) {
    // The function is defined inside a maker whose globals are the module's own namespace, so
    // its __globals__ is the module dict (names in annotations resolve as for any module
    // function); the implementation and the load-time default values reach it as the maker's
    // parameters, and nothing is left behind in the module.
    std::string maker_params = "_impl_";
    // The argument order matches maker_params: the implementation first, then each extra_globals
    // value in the dict's order.
    nb::list maker_args;
    maker_args.append(impl);
    for (auto item : extra_globals) {
        maker_params += ", ";
        // Keys are spliced into the source as parameter names, so they must be valid identifiers.
        maker_params += nb::str(item.first).c_str();
        maker_args.append(item.second);
    }
    // For name "f", params "x, y=2" and call_args "x, y", the maker is: def _tovrak_make_(_impl_):
    // / def f(x, y=2): return _impl_(x, y) / return f. Defaults are evaluated when the maker runs,
    // in its scope, so they can name the extra values.
    std::string src = std::string("def _tovrak_make_(") + maker_params + "):\n    def " + name +
                      "(" + params + "):\n        return _impl_(" + call_args + ")\n    return " +
                      name + "\n";
    nb::dict g = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    // Makes the builtins reachable for code run under these globals.
    if (!g.contains("__builtins__"))
        g["__builtins__"] = import("builtins");
    // A separate locals dict receives the maker's definition, so the module namespace gains
    // nothing.
    nb::dict locals;
    exec_source(src, m, g, locals);
    nb::object maker = locals["_tovrak_make_"];
    nb::object fn = nb::steal(PyObject_CallObject(maker.ptr(), nb::tuple(maker_args).ptr()));
    if (!fn.is_valid())
        throw nb::python_error();
    fn.attr("__annotations__") = annotations;
    fn.attr("__doc__") = doc ? nb::object(nb::str(doc)) : nb::none();
    fn.attr("__module__") = m.attr("__name__");
    // Without this step the qualname would be "_tovrak_make_.<locals>.<name>".
    fn.attr("__qualname__") = nb::str(qualname);
    return fn;
}

nb::object def_py(nb::module_ &m, const char *name, const char *params, const char *call_args,
                  nb::handle impl, nb::dict annotations, const char *doc,
                  nb::dict extra_globals) {
    // The name doubles as the qualname, as for any top-level module function.
    nb::object fn =
        make_py_function(m, name, name, params, call_args, impl, annotations, doc, extra_globals);
    m.attr(name) = fn;
    return fn;
}

} // namespace tovrak
