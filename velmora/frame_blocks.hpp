// Column blocks of a working frame, for the branches that pick their columns out of the
// response table (by position or by name), drop rows and stack the blocks side by side.
//
// A block is the values of a pandas sub-frame (DataFrame.to_numpy(), so its element type is
// pandas' common type of the columns). Blocks of plain float64 or int64 columns are filtered,
// filled and stacked natively; anything else (object, bool, extension or other numpy types)
// goes through pandas and numpy so that their exact results and errors reach the caller.
#pragma once

#include "velmora/call.hpp"

#include <nanobind/nanobind.h>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::fb {

namespace nb = nanobind;

enum class Kind { F64, I64, Other };

// A two-dimensional ndarray together with the sub-frame it came from (None when it was made
// here). `fast` is true when every column of the source had a plain numpy dtype and the values
// are float64 or int64, so that missing values are exactly the NaN of the values.
struct Block {
    nb::object frame;
    nb::object vals;
    Kind kind = Kind::Other;
    Py_ssize_t rows = 0, cols = 0;
    bool fast() const { return kind != Kind::Other; }
};

// A read-only (or writable) buffer view of a one- or two-dimensional ndarray; a vector is one
// column. Element (i, j) sits at base + i*rs + j*cs.
class View {
  public:
    View(nb::handle arr, bool writable = false) {
        int flags = writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
        if (PyObject_GetBuffer(arr.ptr(), &view_, flags) != 0)
            throw nb::python_error();
        held_ = true;
        if (view_.itemsize != 8 || view_.ndim < 1 || view_.ndim > 2) {
            PyErr_SetString(PyExc_TypeError, "internal error: unexpected array layout");
            throw nb::python_error();
        }
        base = static_cast<char *>(view_.buf);
        rows = view_.shape[0];
        rs = view_.strides[0];
        if (view_.ndim == 2) {
            cols = view_.shape[1];
            cs = view_.strides[1];
        } else {
            cols = 1;
            cs = 0;
        }
    }
    ~View() {
        if (held_)
            PyBuffer_Release(&view_);
    }
    View(const View &) = delete;
    View &operator=(const View &) = delete;

    double f64(Py_ssize_t i, Py_ssize_t j) const {
        double v;
        std::memcpy(&v, base + i * rs + j * cs, sizeof v);
        return v;
    }
    std::int64_t i64(Py_ssize_t i, Py_ssize_t j) const {
        std::int64_t v;
        std::memcpy(&v, base + i * rs + j * cs, sizeof v);
        return v;
    }
    // The element as a double, whatever of the two kinds the array holds.
    double as_double(Kind k, Py_ssize_t i, Py_ssize_t j) const {
        return k == Kind::F64 ? f64(i, j) : static_cast<double>(i64(i, j));
    }

    char *base = nullptr;
    Py_ssize_t rows = 0, cols = 0, rs = 0, cs = 0;

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// Per-row truth values (1 = true).
using RowMask = std::vector<std::uint8_t>;

// The block of a pandas sub-frame.
Block of_frame(nb::handle frame);
// The block of a two-dimensional ndarray (no source frame).
Block of_array(nb::handle arr);

// Per row: are all (all_of = true) or any (all_of = false) of the block's values missing, as
// pandas' isna reports them. All of no column is true, any of no column false.
RowMask missing_rows(const Block &b, bool all_of);

RowMask invert(const RowMask &m);
Py_ssize_t count(const RowMask &m);
// The mask as a numpy bool array.
nb::object mask_array(nb::handle np, const RowMask &m);

// The kept rows of a block; with fill_zero every missing value becomes 0.0 (pandas' fillna on
// the kept rows of the source frame, when the block is not a plain one).
Block take_rows(nb::handle np, const Block &b, const RowMask &keep, bool fill_zero);

// The kept values of `ind` (int64) as one column.
Block idx_column(nb::handle np, nb::handle ind, const RowMask &keep);

// A float64 block of `rows` rows and `cols` columns, every element `value`.
Block filled(nb::handle np, Py_ssize_t rows, Py_ssize_t cols, double value);

// Horizontal stack of the blocks (numpy's hstack, with numpy's common element type).
nb::object hstack(nb::handle np, const std::vector<Block> &blocks);

// Elementwise "value < 0" anywhere in the block (float64/int64 natively; pandas otherwise).
bool any_negative(const Block &b);
// Any row whose sum, missing values left out, exceeds `limit` (pandas' sum(axis=1) > limit).
bool any_row_sum_above(const Block &b, double limit);

// The block's values as a float64 block (numpy's astype; a non-numeric block first meets
// numpy's NaN test, so that it fails with numpy's own error).
Block as_float(nb::handle np, const Block &b);

// len(obj), and the number of columns of a frame.
Py_ssize_t length(nb::handle obj);
Py_ssize_t ncols(nb::handle frame);

// Python's int() of obj, saturated to a 64-bit range (big values only need to compare large).
long long saturating_int(nb::handle obj);

} // namespace velmora::fb
