// Checked access to numpy arrays that Python code handed to native code.
//
// The modules make their new arrays through names looked up on the module at each call
// (np.empty, np.zeros, np.ascontiguousarray, ...), so a caller may rebind them and the "new
// array" may be anything: a smaller array, another element type, a read-only or strided view,
// not an array at all. Native code writes into such an array, or reads from it over extents it
// did not take from the array itself, only through a CheckedArray: it holds the array's buffer
// when the object is exactly a numpy ndarray of a wanted element type and of the exact shape,
// aligned, in C order and (for a write) writable. Memory the extension allocates itself needs no
// check.
//
// numpy makes arrays at any byte offset of a buffer (np.frombuffer(data, offset=1)), so an array
// whose elements do not start on a multiple of their size is an ordinary one. Native code reads
// elements through typed pointers only where they are aligned: an array it reads is read from an
// aligned copy (AlignedRead), one it writes must be aligned (CheckedArray).
#pragma once

#include <nanobind/nanobind.h>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tovrak {

namespace nb = nanobind;

// Element types, as bits: a check may accept more than one (numpy's default integer, say).
enum Elem : unsigned {
    elem_none = 0,
    elem_f64 = 1u << 0,
    elem_i64 = 1u << 1,
    elem_i32 = 1u << 2,
    elem_u8 = 1u << 3,
    elem_bool = 1u << 4,
};

// A buffer format without its byte-order prefix when that order is the host's ("@", "=", "<" on
// a little-endian host, ">" on a big-endian one); any other format is returned unchanged.
const char *native_format(const char *format);

// The element type of a buffer in native byte order (one of the bits above), or elem_none.
Elem elem_of_buffer(const Py_buffer &view);

// The alignment that a typed pointer to an element of `itemsize` bytes needs: the size itself for
// 1, 2, 4 and 8 bytes, 8 for larger multiples of 8, 1 otherwise.
std::size_t natural_alignment(Py_ssize_t itemsize);

// True when `p` is a multiple of `align` bytes.
inline bool is_aligned(const void *p, std::size_t align) {
    return reinterpret_cast<std::uintptr_t>(p) % align == 0;
}

// True when every element of the buffer sits on a multiple of the natural alignment of its
// item size: the first one, and every step along an extent of more than one element.
bool is_aligned(const Py_buffer &view);

// Where native code reads the elements of a held buffer through typed pointers: the buffer's own
// memory when it is aligned, else an aligned C-ordered copy of the elements made by take(). The
// buffer must stay held while this is used; strides are read from here, not from the buffer.
class AlignedRead {
  public:
    AlignedRead() = default;
    AlignedRead(const AlignedRead &) = delete;
    AlignedRead &operator=(const AlignedRead &) = delete;

    // Take the elements of `view` (any dimensions and strides).
    void take(const Py_buffer &view);
    // take(), releasing `view` before the exception goes on when the copy fails: for the
    // constructor of a holder, whose destructor does not run when it throws.
    void take_or_release(Py_buffer &view);
    void clear();

    const char *data() const { return data_; }
    // Byte stride of dimension d (0 <= d < the view's ndim).
    Py_ssize_t stride(int d) const { return strides_[static_cast<std::size_t>(d)]; }

  private:
    const char *data_ = nullptr;
    std::vector<Py_ssize_t> strides_;
    std::unique_ptr<std::uint64_t[]> copy_;
};

// An extent that any length matches; the array's own length is then read with extent().
constexpr Py_ssize_t any_extent = -1;

class CheckedArray {
  public:
    // `elems`: the accepted element types; `shape`: the exact shape (any_extent where any
    // length will do). No Python error is left set; ok() tells whether the check passed.
    CheckedArray(nb::handle obj, unsigned elems, std::initializer_list<Py_ssize_t> shape,
                 bool writable = true);
    CheckedArray(nb::handle obj, unsigned elems, const Py_ssize_t *shape, int ndim,
                 bool writable = true);
    ~CheckedArray();
    CheckedArray(const CheckedArray &) = delete;
    CheckedArray &operator=(const CheckedArray &) = delete;

    bool ok() const { return ok_; }
    // Raise TypeError unless ok(): "<source> must return <what was wanted>, not <what came>".
    // `source` names the call that made the array, e.g. "np.empty".
    const CheckedArray &require(const char *source) const;

    Elem elem() const { return elem_; }
    Py_ssize_t extent(int d) const { return view_.shape[d]; }
    void *data() const { return view_.buf; }
    template <class T> T *as() const { return static_cast<T *>(view_.buf); }

  private:
    void check(unsigned elems, const Py_ssize_t *shape, int ndim, bool writable);
    std::string wanted() const;

    nb::object obj_;
    Py_buffer view_{};
    bool held_ = false;
    bool ok_ = false;
    Elem elem_ = elem_none;
    // what was asked, for the message
    unsigned want_elems_ = 0;
    std::string want_shape_;
    bool want_writable_ = true;
};

} // namespace tovrak
