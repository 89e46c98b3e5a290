// Binding side of row packing (rowpack.hpp): numpy arrays in, a new numpy matrix out.
//
// A branch describes its bound matrix piece by piece, exactly as it would hand the pieces to
// _cbind, then names the drop columns and the output columns. When every piece is a numpy
// array of a plain numeric type with one row per observation, `native()` is true and `run()`
// packs the matrix in two passes with the interpreter's lock released. Otherwise the branch
// takes numpy's own route, so that every result, element type and error stays numpy's.
#pragma once

#include "velmora/call.hpp"
#include "velmora/rowpack.hpp"

#include <nanobind/nanobind.h>
#include <memory>
#include <vector>

namespace velmora {

namespace nb = nanobind;

class RowPacker {
  public:
    explicit RowPacker(const Call &call);
    ~RowPacker();
    RowPacker(const RowPacker &) = delete;
    RowPacker &operator=(const RowPacker &) = delete;

    // Bound columns, in _cbind's order. Each returns the index of its first bound column.
    std::size_t row_number();            // IDX: the call's `ind`
    std::size_t piece(nb::handle array); // 1-D: one column; 2-D: all its columns
    std::size_t constant(double value);  // a float column holding one value
    std::size_t width() const { return plan_.bound.size(); }

    void drop_on(std::size_t bound_col);
    void out(std::size_t bound_col, rowpack::Rule rule = rowpack::Rule::copy);
    void out_all(); // every bound column, unchanged, in order

    bool native() const { return native_; }
    bool float_out() const { return plan_.float_out; }

    // The packed matrix (float64 when a bound column is float, else int64); `has_nan` tells
    // whether a written value is NaN. Only when native(). A new array from np.empty that the
    // packer cannot fill is refused with the TypeError "np.empty must return ...".
    nb::object run(bool &has_nan);
    // The same, but no object (is_valid() false) instead of the error when the new array that
    // np.empty handed back is not one the packer can fill, so that the caller can take numpy's
    // route.
    nb::object try_run(bool &has_nan);

  private:
    nb::object pack_rows(bool &has_nan, bool refuse);
    struct View;
    const Call &call_;
    nb::object np_;
    rowpack::Plan plan_;
    std::vector<std::unique_ptr<View>> views_;
    bool native_ = true;
};

// Element type of a numpy array that rowpack reads natively, or false.
bool rowpack_type(nb::handle array, rowpack::Ty &ty);

} // namespace velmora
