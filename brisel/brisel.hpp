// Shared pieces of the binding files of tovrak.brisel: the module handle, buffer access to
// numpy arrays, and the implementations that the module binds.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "common/checked_array.hpp"
#include "common/pyutil.hpp"

namespace brisel {

namespace nb = nanobind;

// The module object. Functions look up numpy (`np`), `warnings`, `plt`, `_HAVE_MPL` and their
// sibling functions on it at each call, so rebinding a module attribute takes effect.
nb::object module();
void set_module(nb::handle m);
inline nb::object mod_attr(const char *name) { return module().attr(name); }

// Calls a sibling function of the module by name.
template <class... Args> nb::object call_sibling(const char *name, Args &&...args) {
    return mod_attr(name)(std::forward<Args>(args)...);
}

// warnings.warn(msg, stacklevel=...), through the module's `warnings`; the stack level names
// the line of the user's code that called the public function.
void warn(const char *msg);

// Raise kind(msg) with `context` as its __context__ (as when raised inside an except block).
// `msg` is a Python text object.
[[noreturn]] void raise_with_context(PyObject *kind, nb::handle msg, nb::handle context);

// Raise kind(msg) for a Python text object `msg` (texts built from the caller's objects are
// formatted by the interpreter, never through C strings).
[[noreturn]] void raise_text(PyObject *kind, nb::handle msg);

// An array's dtype kind character ("f", "i", ...), or "" when it cannot be had.
std::string dtype_kind(nb::handle arr);

// Truth value of an object, as `if obj:` takes it.
using tovrak::truth;

// Element kinds that the native paths read.
enum class Elem { other, f64, i64, i32 };

// A held read-only C-contiguous buffer of an object (numpy array); released on destruction,
// which must happen with the interpreter's lock held. Its elements are read from an aligned
// copy when the array's own are not aligned. Native code writes into an array only through
// tovrak::CheckedArray.
class Buf {
public:
    Buf() = default;
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    ~Buf() { release(); }

    // Acquire a C-contiguous buffer; false (and no error set) when there is none.
    bool get(nb::handle obj);
    void release();

    bool held() const { return held_; }
    int ndim() const { return view_.ndim; }
    const Py_ssize_t *shape() const { return view_.shape; }
    Py_ssize_t len() const { return view_.ndim >= 1 ? view_.shape[0] : 1; }
    Py_ssize_t count() const { return view_.itemsize ? view_.len / view_.itemsize : 0; }
    Elem elem() const { return elem_; }
    const void *ptr() const { return src_.data(); }
    const double *f64() const { return reinterpret_cast<const double *>(src_.data()); }

private:
    Py_buffer view_{};
    tovrak::AlignedRead src_;
    bool held_ = false;
    Elem elem_ = Elem::other;
};

// True when obj's type is exactly numpy's ndarray.
bool is_ndarray(nb::handle obj);

// np.empty(shape, dtype)
nb::object np_empty(nb::handle np, nb::handle shape, nb::handle dtype);
nb::object np_empty(nb::handle np, Py_ssize_t n, nb::handle dtype);

// An ndarray `arr` as a held 1-D float64 C-contiguous buffer: `arr` itself when it already is
// one, else a contiguous float64 copy (stored back into `arr`). Raises TypeError with `what`
// when the object is not one-dimensional.
void f64_vector(nb::object &arr, Buf &buf, const char *what);

// builtins
inline nb::handle py_float() { return nb::handle((PyObject *) &PyFloat_Type); }
inline nb::handle py_int() { return nb::handle((PyObject *) &PyLong_Type); }

// Implementations bound by the module (arguments as the generated wrappers forward them).
nb::object impl_as_numeric(nb::handle x, nb::handle name);
nb::object impl_as_cure_matrix(nb::handle cure, nb::handle nn);
nb::object impl_mirl_brisel(nb::handle time, nb::handle event, nb::handle time2,
                            nb::handle truncation, nb::handle subject, nb::handle cure);
nb::object impl_brisel_1(nb::handle time, nb::handle event, nb::handle time2,
                         nb::handle truncation, nb::handle cure);
nb::object impl_brisel_2(nb::handle time, nb::handle event, nb::handle time2,
                         nb::handle truncation, nb::handle cure, nb::handle subject);
nb::object impl_is_brisel(nb::handle obj);
nb::object impl_as_brisel(nb::handle obj);
nb::object impl_strata(nb::handle obj);
nb::object impl_text_1(nb::handle x);
nb::object impl_text_2(nb::handle x);
nb::object impl_print(nb::handle x, nb::handle kwargs);
nb::object impl_plot(nb::handle x, nb::handle y, nb::handle kwargs);
nb::object impl_plot_1(nb::handle obj, nb::handle legend, nb::handle kwargs);
nb::object impl_plot_2(nb::handle obj, nb::handle legend, nb::handle kwargs);

} // namespace brisel
