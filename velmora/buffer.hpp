// Access to the memory of a float64 numpy array through the buffer protocol.
#pragma once

#include "velmora/kernels.hpp"

#include <nanobind/nanobind.h>
#include <cstring>

namespace velmora {

namespace nb = nanobind;

// The struct-module code of a buffer's element type when it is in native byte order
// ('d', 'l', ...), or 0.
inline char native_code(const Py_buffer &view) {
    const unsigned one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    const bool little = first == 1;
    const char *f = view.format ? view.format : "B";
    if (f[0] != 0 && f[1] == 0)
        return f[0];
    if (f[0] != 0 && f[1] != 0 && f[2] == 0 &&
        (f[0] == '=' || f[0] == '@' || (f[0] == '<' && little)))
        return f[1];
    return 0;
}

// Holds a buffer view of `obj` when it is exactly a numpy ndarray of at most two dimensions
// with native-order float64 values (or, when allow_int, int64 values); ok() is false otherwise
// (and no Python error is left set). The view is released on exit.
class F64Buffer {
  public:
    F64Buffer(nb::handle obj, nb::handle numpy, bool writable = false, bool allow_int = false) {
        nb::object nd_type = numpy.attr("ndarray");
        if ((PyObject *) Py_TYPE(obj.ptr()) != nd_type.ptr())
            return;
        int flags = writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        char code = native_code(view_);
        bool is_f64 = code == 'd';
        bool is_i64 = allow_int && (code == 'l' || code == 'q');
        is_int_ = is_i64;
        ok_ = (is_f64 || is_i64) && view_.itemsize == 8 && view_.ndim >= 0 && view_.ndim <= 2;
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
    double *data() const { return static_cast<double *>(view_.buf); }

    // The array as rows x cols (a vector is one column, a 0-d array one element).
    kernels::Strided2D view2d() const {
        kernels::Strided2D m;
        m.base = static_cast<const char *>(view_.buf);
        if (view_.ndim == 0) {
            m.rows = m.cols = 1;
        } else if (view_.ndim == 1) {
            m.rows = view_.shape[0];
            m.cols = 1;
            m.rs = view_.strides[0];
        } else {
            m.rows = view_.shape[0];
            m.cols = view_.shape[1];
            m.rs = view_.strides[0];
            m.cs = view_.strides[1];
        }
        return m;
    }

  private:
    Py_buffer view_{};
    bool held_ = false;
    bool ok_ = false;
    bool is_int_ = false;
};

// Holds a writable view of a new array made to receive rows x cols values: ok() is true only
// when the object really is a C-order rows x cols array of native float64 (or int64) values,
// so that the kernels never write past its end, whatever `np` in the module was bound to when
// the array was made. No Python error is left set.
class OutBuffer {
  public:
    OutBuffer(nb::handle obj, std::ptrdiff_t rows, std::ptrdiff_t cols, bool is_int) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS) != 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        char code = native_code(view_);
        bool type_ok = is_int ? (code == 'l' || code == 'q') : code == 'd';
        const std::ptrdiff_t e = 8;
        ok_ = type_ok && view_.itemsize == e && view_.ndim == 2 && view_.shape &&
              view_.strides && view_.shape[0] == rows && view_.shape[1] == cols &&
              view_.len == rows * cols * e && (rows <= 1 || view_.strides[0] == e * cols) &&
              (cols <= 1 || view_.strides[1] == e) && !view_.readonly;
    }
    ~OutBuffer() {
        if (held_)
            PyBuffer_Release(&view_);
    }
    OutBuffer(const OutBuffer &) = delete;
    OutBuffer &operator=(const OutBuffer &) = delete;

    bool ok() const { return ok_; }
    void *data() const { return view_.buf; }

  private:
    Py_buffer view_{};
    bool held_ = false;
    bool ok_ = false;
};

} // namespace velmora
