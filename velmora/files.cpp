// Module-level helpers of the write stage: _touch, _mktemp, _mask_datadir.
#include "velmora/helpers.hpp"
#include "velmora/module.hpp"
#include "velmora/stages.hpp"

#include "common/pyutil.hpp"

namespace velmora {

using namespace nb::literals;

namespace {

using tovrak::truth;

nb::object os_mod() { return module_handle().attr("os"); }

} // namespace

// os.path.dirname is empty for a bare file name, so makedirs runs only when the path has a
// directory part. Opening with "wb" creates the file, or truncates an existing one to zero length.
void touch(nb::handle path) {
    tovrak::require_exact_str(path, "path");
    nb::object os = os_mod();
    nb::object folder = os.attr("path").attr("dirname")(path);
    if (truth(folder))
        os.attr("makedirs")(folder, "exist_ok"_a = true);
    nb::object fh = tovrak::import("io").attr("open")(path, "wb");
    fh.attr("close")();
}

// An empty or None dirpath falls back to tempfile.gettempdir(). mkstemp creates and opens the
// file; the descriptor is closed at once and the file is left on disk with a ".dat" suffix.
nb::object mktemp(nb::handle dirpath) {
    tovrak::require_exact_str_or_none(dirpath, "dirpath");
    nb::object os = os_mod();
    nb::object tempfile = module_handle().attr("tempfile");
    nb::object folder = truth(dirpath) ? nb::borrow(dirpath) : tempfile.attr("gettempdir")();
    os.attr("makedirs")(folder, "exist_ok"_a = true);
    nb::object made = tempfile.attr("mkstemp")("dir"_a = folder, "suffix"_a = ".dat");
    nb::object fd = made[0], path = made[1];
    os.attr("close")(fd);
    return path;
}

// Both paths are made absolute and compared as plain string prefixes. Example: data_dir "/d" and
// path "/d/a.txt" give "$mirldatadir/a.txt". A path outside data_dir is returned unchanged, not
// made absolute.
nb::object mask_datadir(nb::handle path, nb::handle data_dir) {
    tovrak::require_exact_str(path, "path");
    tovrak::require_exact_str_or_none(data_dir, "data_dir");
    if (data_dir.is_none())
        return nb::borrow(path);
    nb::object abspath = os_mod().attr("path").attr("abspath");
    nb::object d = abspath(data_dir);
    nb::object p = abspath(path);
    if (truth(p.attr("startswith")(d))) {
        Py_ssize_t len = PyObject_Length(d.ptr());
        if (len < 0)
            throw nb::python_error();
        nb::object rest = p[nb::slice(nb::int_(len), nb::none(), nb::none())];
        return nb::str("$mirldatadir") + rest;
    }
    return nb::borrow(path);
}

} // namespace velmora
