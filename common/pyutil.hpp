// Small helpers shared by the extension modules: argument checks and Python-object utilities.
#pragma once

#include <nanobind/nanobind.h>
#include <initializer_list>
#include <string>
#include <utility>

namespace tovrak {

namespace nb = nanobind;

// str(obj) as UTF-8 text; characters that cannot be encoded become backslash escapes.
std::string utf8_text(nb::handle obj);

// Name of an object's type as the interpreter prints it ("int", "NoneType", "MyStr").
std::string py_type_name(nb::handle obj);

// Raise TypeError in the one format every module uses for a wrong argument kind:
//   argument 'name' must be <expected>, not <given type>
[[noreturn]] void raise_arg_type(const char *name, const char *expected, nb::handle given);

// Exact-type checks (subclasses refused). The *_or_none forms also accept None.
void require_exact_str(nb::handle obj, const char *name);
void require_exact_str_or_none(nb::handle obj, const char *name);
void require_exact_dict(nb::handle obj, const char *name);
void require_exact_dict_or_none(nb::handle obj, const char *name);

// True when obj is a number (int, float, bool, numpy scalar, anything registered as numbers.Number).
bool is_number(nb::handle obj);

// Integer argument that accepts any number and converts it with int() (a float is truncated);
// anything else is the standard argument type error.
nb::object as_int_arg(nb::handle obj, const char *name);

// Float argument that accepts any number and converts it with float().
double as_float_arg(nb::handle obj, const char *name);

// Raise a Python exception of the given kind with an exact message.
[[noreturn]] void raise_py(PyObject *kind, const std::string &msg);

// Truth value of a Python object; an error raised while finding it passes on.
inline bool truth(nb::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// Ownership of a new reference returned by a C API call; a null result passes its error on.
inline nb::object steal_or_throw(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

// obj[key] for a text key; the lookup's own error (KeyError, TypeError, ...) passes on.
inline nb::object get_item(nb::handle obj, const char *key) {
    return steal_or_throw(PyObject_GetItem(obj.ptr(), nb::str(key).ptr()));
}

// An annotations dict {name: annotation text} for def_py, from (name, text) pairs.
inline nb::dict annotations(std::initializer_list<std::pair<const char *, const char *>> items) {
    nb::dict d;
    for (const auto &item : items)
        d[item.first] = nb::str(item.second);
    return d;
}

// Import a module (cached by the interpreter, not by us).
inline nb::object import(const char *name) { return nb::module_::import_(name); }

} // namespace tovrak

namespace tovrak {

// Run Python source `src` (statements) with the given globals and locals. The code is compiled
// under the pseudo file name "<module name>" of `module` (e.g. "<tovrak.brisel>"), so that a
// traceback through a function the source defines says where that function lives.
void exec_source(const std::string &src, nb::handle module, nb::dict globals, nb::dict locals);

// The `stacklevel` for warnings.warn called from native code, such that the warning names the
// first Python frame that is not a function made by exec_source or def_py: the line of the user's
// code that called the public function (through any number of tovrak forwarders).
int caller_stacklevel();

// A plain Python function as def_py makes it (see below), named `name` with the qualified name
// `qualname`, whose globals are the namespace of module `m`; it is not bound on the module.
nb::object make_py_function(nb::handle m, const char *name, const char *qualname,
                            const char *params, const char *call_args, nb::handle impl,
                            nb::dict annotations, const char *doc,
                            nb::dict extra_globals = nb::dict());

// Bind a C++ implementation on module `m` as a plain Python function `name`, so that it carries
// the interpreter's own argument binding (defaults, keyword-only parameters, the usual TypeErrors
// for a wrong number of arguments or an unknown keyword), real `__annotations__` texts, a
// docstring and `inspect.signature` support. The generated function only forwards:
//
//     def <name>(<params>):
//         return _impl_(<call_args>)
//
// `params` is Python parameter-list source, e.g. "Q, rtol=1e-12" or "*, graph=None";
// `call_args` the forwarding argument list, e.g. "Q, rtol". Default values in `params` may name
// entries of `extra_globals` (values computed at load). `impl` is usually a nanobind function
// that takes the forwarded arguments as nb::handle/nb::object. Returns the new function.
nb::object def_py(nb::module_ &m, const char *name, const char *params, const char *call_args,
                  nb::handle impl, nb::dict annotations, const char *doc,
                  nb::dict extra_globals = nb::dict());

} // namespace tovrak
