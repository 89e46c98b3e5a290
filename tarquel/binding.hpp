// Python-side helpers of tovrak.tarquel's binding files: the module's namespace as the functions
// see it at call time, and the exchange of float64 matrices with numpy.
#pragma once

#include <nanobind/nanobind.h>

#include "linalg/f64matrix.hpp"
#include <nanobind/ndarray.h>

#include "tarquel/kernels.hpp"

namespace tovrak {
namespace tarquel {

namespace nb = nanobind;

// The module object (set once by the initialiser).
nb::handle this_module();
void set_this_module(nb::handle m);

// The module-level name `name` as bound right now, looked up as a global name of the module's own
// functions would be (NameError when it is bound nowhere).
nb::object mod_attr(const char *name);

// Record the object bound under `name` at load; `is_original(name)` is true while the module
// still holds that very object (so a native shortcut may stand in for it).
void remember_original(const char *name, nb::handle obj);
bool is_original(const char *name);

// Copy of a numpy float64 matrix (linalg/f64matrix.hpp).
using tovrak::read_f64_matrix;
// A float64 matrix read from numpy without copying when it is C-contiguous and aligned (a copy
// otherwise).
// Holds the array's buffer (its export to us) so that the memory stays in place: read it only
// while this object lives. Its values are whatever they are when read: check them after the last
// call into Python before the read.
struct MatView {
    nb::ndarray<const double, nb::device::cpu> held;
    RowMat owned;
    const double *ptr = nullptr;
    Index rows = 0, cols = 0;
    Eigen::Map<const RowMat> map() const { return Eigen::Map<const RowMat>(ptr, rows, cols); }
};
bool view_f64_matrix(nb::handle obj, MatView &out);

// A new numpy array holding a copy of a matrix (linalg/f64matrix.hpp).
using tovrak::to_numpy;

} // namespace tarquel
} // namespace tovrak
