// tovrak.kessick: where the mirl engine, the trelvan mesh tool and the remote launcher lie.
//
// Thin binding file: each public name is a plain Python function (tovrak::def_py) forwarding to
// the locator in locator.cpp together with the module object, whose namespace is read at each
// call.

#include "common/pyutil.hpp"
#include "kessick/locator.hpp"

namespace nb = nanobind;

namespace {

using tovrak::annotations;

// Each text becomes the __doc__ of one generated forwarder through def_py.
const char *DOC_BITS = R"(Word size of the running interpreter.

Returns
-------
str
    "64" when ``sys.maxsize`` exceeds 2**32, else "32".
)";

const char *DOC_SYSTEM = R"(Lower-cased operating-system name, from ``platform.system()``.)";

const char *DOC_MACHINE = R"(Lower-cased processor name, from ``platform.machine()``.)";

const char *DOC_ROOT = R"(Absolute folder that holds this module's file.)";

const char *DOC_RESOLVE = R"(Join path pieces onto the package folder.

Parameters
----------
*parts : str
    Pieces of the path below the package folder.

Returns
-------
str or None
    The joined path when it exists, else None.
)";

const char *DOC_BUILTIN = R"(Path of the mirl engine.

The environment variable ``MIRL_BIN`` wins when it is set, non-empty and names an existing
path. Otherwise the engine is looked up in the package folder under ``bin/`` for the running
operating system, processor and word size; when it is not there, ``tovrak.pellock`` is asked
to provide it.

Returns
-------
str
    Path of the engine.

Raises
------
RuntimeError
    "Unknown OS" when the operating system has no place in the package layout.
)";

const char *DOC_TRELVAN = R"(Path of the trelvan mesh tool.

The environment variable ``TRELVAN_BIN`` wins when it is set, non-empty and names an existing
path; otherwise the tool is looked up in the package layout. It is never downloaded.

Returns
-------
str
    Path of the mesh tool.

Raises
------
FileNotFoundError
    When the layout has no mesh tool for this system.
RuntimeError
    "Unknown OS" when the operating system has no place in the package layout.
)";

const char *DOC_REMOTE = R"(Path of the remote launcher script.

Returns
-------
str or None
    ``MIRL_REMOTE_BIN`` when it is set, non-empty and exists, else ``bin/remote/mirl.remote``
    in the package folder when it exists, else None.
)";

const char *DOC_NO_REMOTE = R"(Path of the engine as the option store gives it.

Reads the option "kessick" through ``tovrak.orvick.mirl_get_option``. None, "remote" and
"mirl.remote" (in any case) stand for the engine of :func:`kessick_builtin`; any other text is
returned unchanged, without testing that it exists.

Returns
-------
str
    Path of the engine.

Raises
------
TypeError
    When the option holds a value other than text that does not stand for the built-in engine.
)";

} // namespace

NB_MODULE(kessick, m) {
    m.doc() = "Locator of the mirl engine, the trelvan mesh tool and the remote launcher.";

    // The locator reads mod.os and mod.platform at each call, so replacing these attributes on the
    // module redirects its queries.
    m.attr("os") = tovrak::import("os");
    m.attr("platform") = tovrak::import("platform");
    // Bound on the module so that typing.get_type_hints can resolve the "Optional[str]" annotation
    // texts against the module namespace.
    m.attr("Optional") = tovrak::import("typing").attr("Optional");

    // The functions' own namespace also holds the typing names of their annotations, so that
    // typing.get_type_hints can resolve them.
    nb::dict with_module;
    // These entries become parameters of the maker function, not module attributes; "_mod_" lets
    // each forwarder hand the module object to its implementation.
    with_module["_mod_"] = m;
    with_module["Optional"] = m.attr("Optional");

    auto bind0 = [&](const char *name, nb::object (*impl)(nb::handle), const char *ret,
                     const char *doc) {
        // The lambda adapts the plain function pointer into a callable that takes the module as
        // nb::handle.
        nb::object fn = nb::cpp_function([impl](nb::handle mod) { return impl(mod); });
        // The empty parameter list makes each forwarder take no arguments: calling _bits() runs
        // impl(_mod_). Only the return type is annotated.
        tovrak::def_py(m, name, "", "_mod_", fn, annotations({{"return", ret}}), doc,
                       with_module);
    };

    bind0("_bits", kessick::bits, "str", DOC_BITS);
    bind0("_system", kessick::system_name, "str", DOC_SYSTEM);
    bind0("_machine", kessick::machine_name, "str", DOC_MACHINE);
    bind0("_package_root", kessick::package_root, "str", DOC_ROOT);
    // "*parts" gathers the positional arguments into one tuple, so _resolve_path("bin", "remote",
    // "mirl.remote") calls resolve_path(m, ("bin", "remote", "mirl.remote")).
    tovrak::def_py(m, "_resolve_path", "*parts", "_mod_, parts",
                   nb::cpp_function([](nb::handle mod, nb::handle parts) {
                       return kessick::resolve_path(mod, parts);
                   }),
                   annotations({{"parts", "str"}, {"return", "Optional[str]"}}), DOC_RESOLVE,
                   with_module);
    bind0("kessick_builtin", kessick::builtin_engine, "str", DOC_BUILTIN);
    bind0("trelvan_call_builtin", kessick::builtin_mesh_tool, "str", DOC_TRELVAN);
    bind0("mirl_remote_script", kessick::remote_script, "Optional[str]", DOC_REMOTE);
    // kessick_no_remote reaches kessick_builtin through the module attribute bound two lines
    // above, at call time.
    bind0("kessick_no_remote", kessick::engine_no_remote, "str", DOC_NO_REMOTE);
}
