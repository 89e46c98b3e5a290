// Where the engine, the mesh tool and the remote launcher lie on disk.
//
// Every function takes the module object itself: the platform queries, the os module and the
// sibling helpers are looked up in its namespace at each call, so rebinding them takes effect.
// Nothing is cached between calls.
#pragma once

#include <nanobind/nanobind.h>

namespace kessick {

namespace nb = nanobind;

nb::object bits(nb::handle mod);
nb::object system_name(nb::handle mod);
nb::object machine_name(nb::handle mod);
nb::object package_root(nb::handle mod);
nb::object resolve_path(nb::handle mod, nb::handle parts);

nb::object builtin_engine(nb::handle mod);
nb::object builtin_mesh_tool(nb::handle mod);
nb::object remote_script(nb::handle mod);
nb::object engine_no_remote(nb::handle mod);

} // namespace kessick
