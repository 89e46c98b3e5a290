// Module-level helpers of the prelude and the write stage (used by module.cpp and writer.cpp).
#pragma once

#include <nanobind/nanobind.h>

namespace velmora {

namespace nb = nanobind;

// _one_of(x, group): x must be exactly str; a str group is one keyword, any other group is
// iterated and compared member by member with ==.
bool one_of(nb::handle x, nb::handle group);

// _as_dataframe(y_orig): the response table made from a frame, series, dict or array-like.
nb::object as_dataframe(nb::handle y_orig);

// _touch(path): create (or truncate) an empty file, making its folder first.
void touch(nb::handle path);

// _mktemp(dirpath): a new empty ".dat" file in dirpath (or the system temporary folder).
nb::object mktemp(nb::handle dirpath);

// _mask_datadir(path, data_dir): the data directory's absolute prefix replaced by "$mirldatadir".
nb::object mask_datadir(nb::handle path, nb::handle data_dir);

} // namespace velmora
