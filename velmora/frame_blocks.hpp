// Column blocks of a working frame, for the branches that pick their columns out of the
// response table (by position or by name), drop rows and stack the blocks side by side.
//
// A block stands for the values of a pandas sub-frame (DataFrame.to_numpy(): pandas' common
// type of its columns). When every column is a plain numpy float64 or int64 column the block
// stays lazy: it keeps the column arrays themselves (views, no copy), the rows to take and
// whether missing values become 0.0, and the final stack reads them in one native pass. Any
// other block (object, bool, text, extension or other numpy types) is made by pandas and numpy
// so that their exact results and errors reach the caller.
#pragma once

#include "common/checked_array.hpp"
#include "velmora/call.hpp"

#include <nanobind/nanobind.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace velmora::fb {

namespace nb = nanobind;

enum class Kind { F64, I64, Other };

// Per-row truth values (1 = true).
using RowMask = std::vector<std::uint8_t>;

struct Block {
    // Lazy road: one source array per column (1-D, float64 or int64), or a constant column.
    bool lazy = false;
    std::vector<nb::object> srcs;
    std::vector<Kind> src_kinds;
    std::shared_ptr<const std::vector<std::uint8_t>> rows_mask; // source rows taken (null: all)
    bool fill_zero = false;
    bool constant = false;
    double value = 0.0;
    // Materialised road: a two-dimensional ndarray and the sub-frame it came from (or None).
    nb::object frame;
    nb::object vals;

    Kind kind = Kind::Other; // element type of the block's values
    Py_ssize_t rows = 0, cols = 0;
    // Values that can be read natively (lazy, or a materialised float64/int64 array).
    bool native() const { return lazy || kind != Kind::Other; }
};

// A read-only buffer view of a one- or two-dimensional ndarray of 8-byte elements; a vector
// is one column. Element (i, j) sits at base + i*rs + j*cs (in an aligned copy when the array's
// own elements are not aligned). Native writes into arrays go through tovrak::CheckedArray
// instead.
class View {
  public:
    explicit View(nb::handle arr) {
        if (PyObject_GetBuffer(arr.ptr(), &view_, PyBUF_RECORDS_RO) != 0)
            throw nb::python_error();
        if (view_.itemsize != 8 || view_.ndim < 1 || view_.ndim > 2) {
            PyBuffer_Release(&view_);
            PyErr_SetString(PyExc_TypeError, "internal error: unexpected array layout");
            throw nb::python_error();
        }
        src_.take_or_release(view_);
        held_ = true;
        base = src_.data();
        rows = view_.shape[0];
        rs = src_.stride(0);
        if (view_.ndim == 2) {
            cols = view_.shape[1];
            cs = src_.stride(1);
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

    const char *base = nullptr;
    Py_ssize_t rows = 0, cols = 0, rs = 0, cs = 0;

  private:
    Py_buffer view_{};
    tovrak::AlignedRead src_;
    bool held_ = false;
};

// The block of the frame's columns at `positions`.
Block of_columns(nb::handle np, nb::handle df, const std::vector<Py_ssize_t> &positions);
// The block of the frame's columns with these labels (pandas' df[labels], duplicates and all).
Block of_labels(nb::handle np, nb::handle df, nb::handle labels);
// The block of a pandas sub-frame, made by pandas.
Block of_frame(nb::handle frame);
// The block of a two-dimensional ndarray.
Block of_array(nb::handle np, nb::handle arr);
// A vector (float64 or int64, 1-D) as a one-column lazy block.
Block of_vector(nb::handle np, nb::handle vec);
// A float64 column of `rows` rows, every element `value`.
Block constant_column(Py_ssize_t rows, double value);
// A float64 block of `rows` rows and no column.
Block no_columns(Py_ssize_t rows);

// Per row: are all (all_of = true) or any (all_of = false) of the block's values missing, as
// pandas' isna reports them. All of no column is true, any of no column false. Only for a block
// whose rows have not been taken.
RowMask missing_rows(nb::handle np, const Block &b, bool all_of);

// The rows a branch keeps: a mask over the table's rows (1 = kept), shared by every block
// taken with it, and the number of kept rows.
struct Keep {
    std::shared_ptr<const RowMask> flags;
    Py_ssize_t n = 0;
    const RowMask &mask() const { return *flags; }
    Py_ssize_t count() const { return n; }
};
// Keep the rows that are not flagged.
Keep keep_unflagged(const RowMask &flagged);

// The mask as a numpy bool array.
nb::object mask_array(nb::handle np, const RowMask &m);

// The kept rows of a block; with fill_zero every missing value becomes 0.0 (pandas' fillna on
// the kept rows of the source frame, when the block is not a plain one).
Block take_rows(nb::handle np, const Block &b, const Keep &keep, bool fill_zero);

// The block's values as a two-dimensional ndarray.
nb::object materialize(nb::handle np, const Block &b);

// Horizontal stack of the blocks, with numpy's common element type (numpy's hstack). When the
// stack is made natively and `nan_seen` is given, *nan_seen tells whether it holds a NaN;
// otherwise *nan_seen is -1.
nb::object hstack(nb::handle np, const std::vector<Block> &blocks, int *nan_seen = nullptr);

// Elementwise "value < 0" anywhere in the block (natively, or pandas' comparison).
bool any_negative(nb::handle np, const Block &b);
// Any row whose sum, missing values left out, exceeds `limit` (pandas' sum(axis=1) > limit).
bool any_row_sum_above(nb::handle np, const Block &b, double limit);

// The block's values as a float64 ndarray (numpy's astype; a non-numeric block first meets
// numpy's NaN test, so that it fails with numpy's own error).
nb::object as_float(nb::handle np, const Block &b);

// The column positions lo, lo + 1, ..., hi - 1.
std::vector<Py_ssize_t> positions(Py_ssize_t lo, Py_ssize_t hi);

// len(obj), and the number of columns of a frame.
Py_ssize_t length(nb::handle obj);
Py_ssize_t ncols(nb::handle frame);

// The working frame without copying the data: a shallow copy of the response table with "IDX"
// (the values of `ind`) inserted at position 0 (pandas refuses a table that has a column "IDX").
// The branches only read it.
nb::object working_frame(const Call &call);

// Stop the call with "Response must not repeat the column '<label>'." for the first of `labels`
// that the response table holds more than once.
void refuse_repeated(Call &call, nb::handle labels);

// Python's int() of obj, saturated to a 64-bit range (big values only need to compare large).
long long saturating_int(nb::handle obj);

} // namespace velmora::fb
