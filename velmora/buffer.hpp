// Access to the memory of a float64 numpy array through the buffer protocol.
#pragma once

#include "common/checked_array.hpp"
#include "velmora/kernels.hpp"

#include <nanobind/nanobind.h>

namespace velmora {

namespace nb = nanobind;

// Holds a read-only buffer view of `obj` when it is exactly a numpy ndarray of at most two
// dimensions with native-order float64 values (or, when allow_int, int64 values); ok() is false
// otherwise (and no Python error is left set). The view is released on exit. The values are read
// from an aligned copy when the array's own are not aligned. Native code writes into an array
// only through tovrak::CheckedArray (OutBuffer below).
class F64Buffer {
  public:
    F64Buffer(nb::handle obj, nb::handle numpy, bool allow_int = false) {
        nb::object nd_type = numpy.attr("ndarray");
        if ((PyObject *) Py_TYPE(obj.ptr()) != nd_type.ptr())
            return;
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        const tovrak::Elem e = tovrak::elem_of_buffer(view_);
        is_int_ = allow_int && e == tovrak::elem_i64;
        ok_ = (e == tovrak::elem_f64 || is_int_) && view_.ndim >= 0 && view_.ndim <= 2;
        if (ok_)
            src_.take_or_release(view_);
    }
    ~F64Buffer() {
        if (held_)
            PyBuffer_Release(&view_);
    }
    F64Buffer(const F64Buffer &) = delete;
    F64Buffer &operator=(const F64Buffer &) = delete;

    bool ok() const { return ok_; }
    bool is_int() const { return is_int_; }
    int ndim() const { return view_.ndim; }

    // The array as rows x cols (a vector is one column, a 0-d array one element).
    kernels::Strided2D view2d() const {
        kernels::Strided2D m;
        m.base = src_.data();
        if (view_.ndim == 0) {
            m.rows = m.cols = 1;
        } else if (view_.ndim == 1) {
            m.rows = view_.shape[0];
            m.cols = 1;
            m.rs = src_.stride(0);
        } else {
            m.rows = view_.shape[0];
            m.cols = view_.shape[1];
            m.rs = src_.stride(0);
            m.cs = src_.stride(1);
        }
        return m;
    }

  private:
    Py_buffer view_{};
    tovrak::AlignedRead src_;
    bool held_ = false;
    bool ok_ = false;
    bool is_int_ = false;
};

// A writable view of a new array made to receive rows x cols values: ok() only when the object
// really is a C-order rows x cols array of native float64 (or int64) values, so that the kernels
// never write past its end, whatever `np` in the module was bound to when the array was made.
// No Python error is left set.
class OutBuffer : public tovrak::CheckedArray {
  public:
    OutBuffer(nb::handle obj, std::ptrdiff_t rows, std::ptrdiff_t cols, bool is_int)
        : CheckedArray(obj, is_int ? tovrak::elem_i64 : tovrak::elem_f64, {rows, cols}) {}
};

} // namespace velmora
