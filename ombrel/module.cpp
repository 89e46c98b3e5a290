// tovrak.ombrel: user-defined priors wrapped into tagged, callable records.
//
// Binding file: builds the record class `Ombrel` with the interpreter's dataclass machinery (its
// call operation forwards to C++), and binds the three functions as plain Python functions.

#include "common/pyutil.hpp"
#include "ombrel/prior.hpp"

namespace nb = nanobind;

namespace {

using tovrak::annotations;

// Run Python source `src` in a private namespace of the module and return the object it binds
// to `name`. `globals` holds whatever the source refers to.
nb::object compile_def(nb::handle mod, const char *src, const char *name, nb::dict globals) {
    // The executed source gets the builtins module so it can use built-in names. `__name__` makes
    // the functions it defines report this module as their `__module__`. Because one dict serves
    // as both globals and locals, the definition lands in `globals` and is read back by name.
    globals["__builtins__"] = tovrak::import("builtins");
    globals["__name__"] = mod.attr("__name__");
    tovrak::exec_source(src, mod, globals, globals);
    return globals[name];
}

const char *DOC_RECORD = R"(A user-defined prior.

Parameters
----------
fn : callable
    The prior: ``fn(theta)`` returns the log prior at ``theta``.
code : str, default the kind tag
    Identifier that marks the object as a user prior.
context : dict or None, default None
    Named context values captured when the prior was defined.

Calling the record with ``theta`` returns ``fn(theta)`` unchanged.
)";

const char *DOC_CODE = R"(The kind tag that marks user priors.

Returns
-------
str
    40 lower-case hexadecimal characters.
)";

const char *DOC_DEFINE = R"(Wrap a user's log-prior function into an :class:`Ombrel`.

Parameters
----------
ombrel : callable
    The log prior, called with the hyperparameter value ``theta``.
**context
    Named context values. When ``ombrel`` accepts arbitrary keyword arguments, every call
    passes them as keywords, ``ombrel(theta, **context)``; otherwise ``ombrel(theta)`` is called
    and the values are only kept on the record.

Returns
-------
Ombrel
    The record, tagged with the kind tag; its ``context`` is a copy of the keywords.

Raises
------
TypeError
    "`ombrel` must be callable" when ``ombrel`` is not callable.
)";

const char *DOC_IS = R"(Whether ``obj`` is a user prior.

True for any :class:`Ombrel` record, and for a dict holding a callable under "ombrel" and the
kind tag under "code"; False for anything else.

Returns
-------
bool
)";

// `__call__` is written in Python so that the dataclass carries a real function with a qualname
// and annotations. Its body looks up `_impl_` in its own globals on every call and passes the
// record and `theta` to C++.
const char *SRC_CALL = "def __call__(self, theta):\n"
                       "    return _impl_(self, theta)\n";

// The two forms of `wrapped`. The enclosing function carries the public name so that each
// `wrapped` reports itself as mirl_ombrel_define.<locals>.wrapped.
const char *SRC_WRAP_KW = "def mirl_ombrel_define(ombrel, context):\n"
                          "    def wrapped(theta):\n"
                          "        return _call_(ombrel, theta, context)\n"
                          "    return wrapped\n";

// The context is held only as a default argument value and is never passed on. The user's function
// is called with `theta` alone, unlike the keyword form above.
const char *SRC_WRAP_PLAIN = "def mirl_ombrel_define(ombrel, context):\n"
                             "    def wrapped(theta, _ctx=context, _fn=ombrel):\n"
                             "        return _call_(_fn, theta)\n"
                             "    return wrapped\n";

} // namespace

NB_MODULE(ombrel, m) {
    m.doc() = "User-defined priors: tagged, callable prior records and their recognition.";

    m.attr("dataclass") = tovrak::import("dataclasses").attr("dataclass");
    nb::object typing = tovrak::import("typing");
    for (const char *name : {"Any", "Callable", "Dict", "Optional"})
        m.attr(name) = typing.attr(name);
    m.attr("inspect") = tovrak::import("inspect");
    // Every reader of the kind tag (`kind_tag`, `define`, `is_ombrel`) looks up `_OMBREL_CODE` on
    // the module at call time, so this attribute is the one place the tag lives.
    m.attr("_OMBREL_CODE") = nb::str(ombrel::KIND_TAG);

    // The record class.
    // Each generated function's namespace holds the typing names of its annotations, so that
    // typing.get_type_hints can resolve them.
    nb::dict call_globals;
    call_globals["Any"] = m.attr("Any");
    call_globals["_impl_"] = nb::cpp_function(
        [](nb::handle self, nb::handle theta) { return ombrel::call_record(self, theta); },
        nb::arg("self").none(), nb::arg("theta").none());
    nb::object call = compile_def(m, SRC_CALL, "__call__", call_globals);
    // The source defines a bare `__call__`, so its qualname is set here to sit under the class.
    // Its annotations are strings, resolved against `call_globals`.
    call.attr("__qualname__") = "Ombrel.__call__";
    call.attr("__annotations__") = annotations({{"theta", "Any"}, {"return", "float"}});
    call.attr("__doc__") = "Return ``self.fn(theta)``.";

    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "Ombrel";
    ns["__doc__"] = DOC_RECORD;
    // The dataclass builds `__init__(fn, code=..., context=None)` in this order. `fn` has no class
    // attribute, so it is required. `code` and `context` take the class attributes below as
    // defaults, and the required field coming first keeps the field order valid.
    ns["__annotations__"] = annotations(
        {{"fn", "Callable[[Any], float]"}, {"code", "str"}, {"context", "Optional[Dict[str, Any]]"}});
    ns["code"] = m.attr("_OMBREL_CODE");
    ns["context"] = nb::none();
    ns["__call__"] = call;
    // Calling `type` with a name, an empty bases tuple and the namespace creates a plain class
    // deriving from object. `dataclass` then adds `__init__`, `__repr__` and `__eq__` to it.
    nb::object type_type = nb::borrow((PyObject *) &PyType_Type);
    nb::object plain_class = type_type("Ombrel", nb::make_tuple(), ns);
    m.attr("Ombrel") = m.attr("dataclass")(plain_class);

    // The two forms of `wrapped`.
    nb::dict kw_globals, plain_globals;
    // Each form gets its own globals dict. Both sources bind the same name `mirl_ombrel_define`,
    // and the separate dicts keep both definitions and let each `_call_` reach a different C++
    // function.
    kw_globals["_call_"] = nb::cpp_function(
        [](nb::handle fn, nb::handle theta, nb::handle context) {
            return ombrel::call_with_context(fn, theta, context);
        },
        nb::arg("fn").none(), nb::arg("theta").none(), nb::arg("context").none());
    plain_globals["_call_"] = nb::cpp_function(
        [](nb::handle fn, nb::handle theta) { return ombrel::call_plain(fn, theta); },
        nb::arg("fn").none(), nb::arg("theta").none());
    nb::object make_kw = compile_def(m, SRC_WRAP_KW, "mirl_ombrel_define", kw_globals);
    nb::object make_plain = compile_def(m, SRC_WRAP_PLAIN, "mirl_ombrel_define", plain_globals);

    // These are the names that the forwarding argument lists and annotations below refer to: the
    // module, both wrapper factories and the typing names.
    nb::dict extra;
    extra["_mod_"] = m;
    extra["_make_kw_"] = make_kw;
    extra["_make_plain_"] = make_plain;
    for (const char *name : {"Any", "Callable", "Dict", "Optional", "Ombrel"})
        extra[name] = m.attr(name);

    // The implementation receives the module rather than the tag, so a later change to
    // `_OMBREL_CODE` shows in every call.
    nb::object code_impl =
        nb::cpp_function([](nb::handle mod) { return ombrel::kind_tag(mod); });
    nb::object define_impl = nb::cpp_function(
        [](nb::handle mod, nb::handle make_kw, nb::handle make_plain, nb::handle fn,
           nb::handle context) { return ombrel::define(mod, make_kw, make_plain, fn, context); },
        nb::arg("mod"), nb::arg("make_kw"), nb::arg("make_plain"), nb::arg("ombrel").none(),
        nb::arg("context").none());
    nb::object is_impl = nb::cpp_function(
        [](nb::handle mod, nb::handle obj) { return ombrel::is_ombrel(mod, obj); },
        nb::arg("mod"), nb::arg("obj").none());

    tovrak::def_py(m, "mirl_ombrel_code", "", "_mod_", code_impl,
                   annotations({{"return", "str"}}), DOC_CODE, extra);
    // `ombrel` is positional-only, so a keyword named `ombrel` in a call lands in `**context` and
    // does not clash with it.
    tovrak::def_py(m, "mirl_ombrel_define", "ombrel, /, **context",
                   "_mod_, _make_kw_, _make_plain_, ombrel, context", define_impl,
                   annotations({{"ombrel", "Callable[[Any], float]"},
                                {"context", "Any"},
                                {"return", "Ombrel"}}),
                   DOC_DEFINE, extra);
    tovrak::def_py(m, "mirl_is_ombrel", "obj", "_mod_, obj", is_impl,
                   annotations({{"obj", "Any"}, {"return", "bool"}}), DOC_IS, extra);
}
