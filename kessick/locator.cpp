/*
 * Finds the mirl engine, the trelvan mesh tool and the remote launcher by calling back into the
 * module's own Python attributes. Each public lookup first checks an environment override, then
 * builds layout pieces from _system, _bits and _machine and joins them onto _package_root through
 * _resolve_path. Only the engine has a last fallback, pellock.ensure_binary, which is imported at
 * the moment of the call. Every value declared as text passes checked_text, which refuses anything
 * but an exact str.
 */
#include "kessick/locator.hpp"

#include "common/pyutil.hpp"

#include <string>

namespace kessick {

using tovrak::raise_py;

namespace {

using tovrak::truth;

bool equals(nb::handle a, const char *text) {
    nb::str b(text);
    // Python's own equality is used, so a value returned by a rebound _system or _machine is
    // compared by its own __eq__; an error during the comparison is raised.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// A function declared to return text hands back exactly a str (None too when `optional`).
nb::object checked_text(nb::object value, const char *func, bool optional = false) {
    // For a bytes value from _system the message reads "return value of _system must be str, not
    // bytes".
    if (PyUnicode_CheckExact(value.ptr()) || (optional && value.is_none()))
        return value;
    raise_py(PyExc_TypeError, std::string("return value of ") + func + " must be " +
                                  (optional ? "str or None" : "str") + ", not " +
                                  tovrak::py_type_name(value));
}

nb::object os_path(nb::handle mod) { return mod.attr("os").attr("path"); }

// The value of environment variable `name` when it is set, non-empty and names an existing
// path (file or folder alike); None otherwise. The value is returned exactly as set.
nb::object env_override(nb::handle mod, const char *name) {
    nb::object value = mod.attr("os").attr("environ").attr("get")(name);
    // os.environ.get gives None when the variable is unset, and an empty value is false, so
    // os.path.exists is called only for non-empty text.
    if (truth(value) && truth(os_path(mod).attr("exists")(value)))
        return value;
    return nb::none();
}

enum class Tool { Engine, MeshTool };

// The pieces after the package folder for `tool` on the running system:
// system name first, then word size, then processor, all read afresh.
nb::tuple layout_pieces(nb::handle mod, Tool tool) {
    // Read through the module at each call, so rebinding _system, _bits or _machine changes the
    // layout.
    nb::object sys_name = mod.attr("_system")();
    nb::object word = mod.attr("_bits")();
    nb::object machine = mod.attr("_machine")();
    const bool engine = tool == Tool::Engine;

    auto word_folder = [&]() {
        // The + operator turns "64" into "64bit"; a non-str result from a rebound _bits follows
        // Python's addition rules.
        PyObject *r = PyNumber_Add(word.ptr(), nb::str("bit").ptr());
        if (!r)
            throw nb::python_error();
        return nb::steal(r);
    };

    const char *mac_file = engine ? "mirl.run" : "trelvan.run";
    // System "darwin" with machine "arm64" gives ("bin", "mac.arm64", "mirl.run") without a
    // word-size folder; with "x86_64" and bits "64" it gives ("bin", "mac", "64bit", "mirl.run").
    if (equals(sys_name, "darwin")) {
        if (equals(machine, "arm64") || equals(machine, "aarch64"))
            return nb::make_tuple("bin", "mac.arm64", mac_file);
        return nb::make_tuple("bin", "mac", word_folder(), mac_file);
    }
    if (equals(sys_name, "linux"))
        return nb::make_tuple("bin", "linux", word_folder(),
                              engine ? "mirl.mkl.run" : "trelvan.run");
    // Any name beginning with "win", such as "windows", takes the Windows layout.
    if (truth(sys_name.attr("startswith")("win")))
        return nb::make_tuple("bin", "windows", word_folder(),
                              engine ? "mirl.exe" : "trelvan.exe");
    raise_py(PyExc_RuntimeError, "Unknown OS");
}

nb::object resolve_in_layout(nb::handle mod, Tool tool) {
    nb::tuple pieces = layout_pieces(mod, tool);
    // The pieces become positional arguments, as in _resolve_path(*pieces), which returns None
    // when the joined path does not exist.
    PyObject *r = PyObject_Call(mod.attr("_resolve_path").ptr(), pieces.ptr(), nullptr);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// `from .<sibling> import <name>`, done at the moment of the call.
nb::object import_from_sibling(nb::handle mod, const char *sibling, const char *name) {
    nb::object globals = mod.attr("__dict__");
    nb::tuple fromlist = nb::make_tuple(name);
    // Level 1 resolves the sibling relative to the package of mod's globals, as the statement
    // "from .pellock import ensure_binary" would.
    PyObject *m = PyImport_ImportModuleLevel(sibling, globals.ptr(), nullptr, fromlist.ptr(), 1);
    if (!m)
        throw nb::python_error();
    nb::object sub = nb::steal(m);
    PyObject *value = PyObject_GetAttrString(sub.ptr(), name);
    if (value)
        return nb::steal(value);
    // Only a missing attribute becomes an ImportError; any other error from the lookup passes on
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();

    // The interpreter's own message, built from Python text so that any name or file
    // (surrogates included) goes into it as it is.
    nb::object mod_name = nb::getattr(sub, "__name__", nb::none());
    // A non-text module name is replaced by placeholder text before it is formatted into the
    // message.
    if (!PyUnicode_Check(mod_name.ptr()))
        mod_name = nb::str("<unknown module name>");
    nb::object file = nb::getattr(sub, "__file__", nb::none());
    nb::str py_name(name);
    PyObject *msg = PyUnicode_Check(file.ptr())
                        ? PyUnicode_FromFormat("cannot import name %R from %R (%U)",
                                               py_name.ptr(), mod_name.ptr(), file.ptr())
                        : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                               py_name.ptr(), mod_name.ptr());
    if (!msg)
        throw nb::python_error();
    nb::object py_msg = nb::steal(msg);
    // Raises an ImportError carrying name and path attributes, the path left null when the module
    // has no text __file__.
    PyErr_SetImportError(py_msg.ptr(), mod_name.ptr(),
                         PyUnicode_Check(file.ptr()) ? file.ptr() : nullptr);
    throw nb::python_error();
}

} // namespace

nb::object bits(nb::handle) {
    nb::object maxsize = tovrak::import("sys").attr("maxsize");
    // 2**32: a 64-bit interpreter's maxsize, 2**63-1, exceeds it and gives "64"; a 32-bit one's,
    // 2**31-1, gives "32".
    nb::object two_32 = nb::steal(PyLong_FromLongLong(4294967296LL));
    int gt = PyObject_RichCompareBool(maxsize.ptr(), two_32.ptr(), Py_GT);
    if (gt < 0)
        throw nb::python_error();
    return nb::str(gt ? "64" : "32");
}

nb::object system_name(nb::handle mod) {
    // Lower-casing turns "Darwin" into "darwin", the form that layout_pieces compares against.
    return checked_text(mod.attr("platform").attr("system")().attr("lower")(), "_system");
}

nb::object machine_name(nb::handle mod) {
    return checked_text(mod.attr("platform").attr("machine")().attr("lower")(), "_machine");
}

nb::object package_root(nb::handle mod) {
    nb::object path = os_path(mod);
    nb::object file = mod.attr("__file__");
    // abspath runs before dirname, so a relative __file__ still yields an absolute folder.
    return checked_text(path.attr("dirname")(path.attr("abspath")(file)), "_package_root");
}

nb::object resolve_path(nb::handle mod, nb::handle parts) {
    // The forwarder collects *parts into a tuple, so only a direct call can pass anything else.
    if (!PyTuple_Check(parts.ptr()))
        tovrak::raise_arg_type("parts", "tuple", parts);
    // Every piece is declared as text: exactly str, checked before anything is read.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts.ptr()); ++i)
        tovrak::require_exact_str(PyTuple_GET_ITEM(parts.ptr(), i), "parts");
    nb::object root = mod.attr("_package_root")();
    nb::object path = os_path(mod);

    // os.path.join(root, *parts)
    Py_ssize_t n = PyTuple_GET_SIZE(parts.ptr());
    nb::object args = nb::steal(PyTuple_New(n + 1));
    if (!args.is_valid())
        throw nb::python_error();
    // PyTuple_SET_ITEM takes over a reference: root hands its own over through release(), while
    // each piece, only borrowed from parts, is given an extra reference first.
    PyTuple_SET_ITEM(args.ptr(), 0, root.release().ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *piece = PyTuple_GET_ITEM(parts.ptr(), i);
        Py_INCREF(piece);
        PyTuple_SET_ITEM(args.ptr(), i + 1, piece);
    }
    PyObject *joined_raw = PyObject_Call(path.attr("join").ptr(), args.ptr(), nullptr);
    if (!joined_raw)
        throw nb::python_error();
    nb::object joined = nb::steal(joined_raw);

    if (truth(path.attr("exists")(joined)))
        return checked_text(joined, "_resolve_path", true);
    return nb::none();
}

nb::object builtin_engine(nb::handle mod) {
    nb::object override_path = env_override(mod, "MIRL_BIN");
    if (!override_path.is_none())
        return checked_text(override_path, "kessick_builtin");

    nb::object found = resolve_in_layout(mod, Tool::Engine);
    // None or an empty text from a rebound _resolve_path falls through to the download step.
    if (truth(found))
        return checked_text(found, "kessick_builtin");

    // No engine in the package: the download module provides one.
    nb::object ensure_binary = import_from_sibling(mod, "pellock", "ensure_binary");
    nb::object obtained = ensure_binary();
    // str() turns a path object, such as a pathlib.Path, into text before the type check.
    PyObject *text = PyObject_Str(obtained.ptr());
    if (!text)
        throw nb::python_error();
    return checked_text(nb::steal(text), "kessick_builtin");
}

nb::object builtin_mesh_tool(nb::handle mod) {
    nb::object override_path = env_override(mod, "TRELVAN_BIN");
    if (!override_path.is_none())
        return checked_text(override_path, "trelvan_call_builtin");

    nb::object found = resolve_in_layout(mod, Tool::MeshTool);
    if (truth(found))
        return checked_text(found, "trelvan_call_builtin");
    // The mesh tool has no download fallback, unlike the engine.
    raise_py(PyExc_FileNotFoundError,
             "MIRL installation error; trelvan binary not found for this OS/arch.");
}

nb::object remote_script(nb::handle mod) {
    nb::object override_path = env_override(mod, "MIRL_REMOTE_BIN");
    if (!override_path.is_none())
        return checked_text(override_path, "mirl_remote_script", true);
    // A fixed location that does not depend on the system layout; None when it is absent.
    nb::object found = mod.attr("_resolve_path")("bin", "remote", "mirl.remote");
    return checked_text(found, "mirl_remote_script", true);
}

nb::object engine_no_remote(nb::handle mod) {
    nb::object get_option = import_from_sibling(mod, "orvick", "mirl_get_option");
    nb::object value = get_option("kessick");
    if (value.is_none())
        return checked_text(mod.attr("kessick_builtin")(), "kessick_no_remote");

    nb::object text;
    // A non-text option is turned into text only to test it against the remote names. For example,
    // "Remote" lowers to "remote" and selects the built-in engine.
    if (PyUnicode_Check(value.ptr())) {
        text = value;
    } else {
        PyObject *t = PyObject_Str(value.ptr());
        if (!t)
            throw nb::python_error();
        text = nb::steal(t);
    }
    nb::object lowered = text.attr("lower")();
    if (equals(lowered, "remote") || equals(lowered, "mirl.remote"))
        return checked_text(mod.attr("kessick_builtin")(), "kessick_no_remote");
    // The original value is returned, not its text form, so a non-text option that is not a remote
    // name fails with TypeError.
    return checked_text(value, "kessick_no_remote");
}

} // namespace kessick
