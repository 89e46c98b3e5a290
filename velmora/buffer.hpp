// Access to the memory of a float64 numpy array through the buffer protocol.
#pragma once

#include "velmora/kernels.hpp"

#include <nanobind/nanobind.h>
#include <cstring>

namespace velmora {

namespace nb = nanobind;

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
        const char *f = view_.format ? view_.format : "B";
        char code = 0;
        if (f[0] != 0 && f[1] == 0)
            code = f[0];
        else if (f[0] != 0 && f[1] != 0 && f[2] == 0 &&
                 (f[0] == '=' || f[0] == '@' || (f[0] == '<' && little_endian())))
            code = f[1];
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
    static bool little_endian() {
        const unsigned one = 1;
        unsigned char c;
        std::memcpy(&c, &one, 1);
        return c == 1;
    }
    Py_buffer view_{};
    bool held_ = false;
    bool ok_ = false;
    bool is_int_ = false;
};

} // namespace velmora
