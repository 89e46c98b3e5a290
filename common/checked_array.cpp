/*
 * Decides whether an object handed back from Python may be read or written through typed pointers,
 * and gives an aligned place to read from. The CheckedArray constructors call check, which accepts
 * only an exact numpy ndarray whose buffer has a wanted element type, the exact shape, C order,
 * alignment and, when asked, writability. The buffer, once obtained, stays held until destruction,
 * and require turns a failed check into a TypeError that sets what was wanted against what came.
 * AlignedRead reads a buffer in place when is_aligned passes, else from an owned C-ordered copy;
 * native_format and elem_of_buffer map a buffer's format onto the Elem bits.
 */
#include "common/checked_array.hpp"
#include "common/pyutil.hpp"

#include <cstring>

namespace tovrak {

namespace {

// Stores 1 in an unsigned and reads its lowest-addressed byte: 1 on a little-endian host, 0 on a
// big-endian one.
bool little_endian_host() {
    const unsigned one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

const char *elem_name(unsigned e) {
    switch (e) {
    case elem_f64: return "float64";
    case elem_i64: return "int64";
    case elem_i32: return "int32";
    case elem_u8: return "uint8";
    case elem_bool: return "bool";
    default: return "?";
    }
}

// numpy's own ndarray type (never the module's `np`, which a caller may have rebound).
bool is_exact_ndarray(nb::handle obj) {
    // Comparing the exact type means ndarray subclasses are refused as well.
    nb::object numpy = nb::steal(PyImport_ImportModule("numpy"));
    if (!numpy.is_valid())
        throw nb::python_error();
    nb::object nd = numpy.attr("ndarray");
    return (PyObject *) Py_TYPE(obj.ptr()) == nd.ptr();
}

std::string shape_text(const Py_ssize_t *shape, int ndim) {
    std::string s = "(";
    for (int d = 0; d < ndim; ++d) {
        if (d)
            s += ", ";
        // e.g. {any_extent} gives "(any,)" and {3, 4} gives "(3, 4)": one dimension gets the
        // trailing comma of a Python tuple.
        s += shape[d] == any_extent ? std::string("any") : std::to_string(shape[d]);
    }
    return s + (ndim == 1 ? ",)" : ")");
}

} // namespace

const char *native_format(const char *format) {
    const char c = *format;
    const bool little = little_endian_host();
    // e.g. "<d" on a little-endian host gives "d", while ">d" stays two characters and so is
    // refused by elem_of_buffer.
    return (c == '@' || c == '=' || (c == '<' && little) || (c == '>' && !little)) ? format + 1
                                                                                  : format;
}

Elem elem_of_buffer(const Py_buffer &view) {
    // A null format means unsigned bytes, hence "B"; only a one-character format is recognised,
    // and its itemsize decides the width, so 'l' is i64 where long has 8 bytes and i32 where it
    // has 4.
    const char *f = native_format(view.format ? view.format : "B");
    if (f[0] == '\0' || f[1] != '\0')
        return elem_none;
    const Py_ssize_t size = view.itemsize;
    switch (f[0]) {
    case 'd': return size == 8 ? elem_f64 : elem_none;
    case 'i':
    case 'l':
    case 'q': return size == 8 ? elem_i64 : size == 4 ? elem_i32 : elem_none;
    case 'B': return size == 1 ? elem_u8 : elem_none;
    case '?': return size == 1 ? elem_bool : elem_none;
    default: return elem_none;
    }
}

// e.g. itemsize 16 needs 8, while 12 or 3 need only 1.
std::size_t natural_alignment(Py_ssize_t itemsize) {
    switch (itemsize) {
    case 1:
    case 2:
    case 4:
    case 8: return static_cast<std::size_t>(itemsize);
    default: return itemsize > 8 && itemsize % 8 == 0 ? 8 : 1;
    }
}

bool is_aligned(const Py_buffer &view) {
    const std::size_t align = natural_alignment(view.itemsize);
    if (align <= 1)
        return true;
    // the address of every element is buf plus a sum of strides: all multiples of align when
    // buf and each stride that is stepped are
    std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(view.buf);
    // e.g. float64 at address 0x1000 with shape (3,) and stride 16 ORs to 0x1010, a multiple of 8:
    // aligned; np.frombuffer with offset=1 makes buf odd: unaligned. A stride along an extent of 1
    // is never stepped, so it is ignored.
    Py_ssize_t count = 1;
    for (int d = 0; d < view.ndim; ++d) {
        const Py_ssize_t extent = view.shape ? view.shape[d] : 1;
        if (extent == 0)
            return true; // no element at all
        count *= extent;
        if (extent > 1 && view.strides)
            bits |= static_cast<std::uintptr_t>(view.strides[d]);
    }
    if (!view.strides && count > 1)
        bits |= static_cast<std::uintptr_t>(view.itemsize);
    return bits % align == 0;
}

void AlignedRead::clear() {
    data_ = nullptr;
    strides_.clear();
    copy_.reset();
}

void AlignedRead::take_or_release(Py_buffer &view) {
    try {
        take(view);
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
}

void AlignedRead::take(const Py_buffer &view) {
    clear();
    const int nd = view.ndim > 0 ? view.ndim : 0;
    strides_.resize(static_cast<std::size_t>(nd));
    // C-order strides: those of the copy, and of a buffer exported without strides
    Py_ssize_t step = view.itemsize;
    for (int d = nd - 1; d >= 0; --d) {
        strides_[static_cast<std::size_t>(d)] = step;
        step *= view.shape ? view.shape[d] : 1;
    }
    if (is_aligned(view)) {
        data_ = static_cast<const char *>(view.buf);
        if (view.strides)
            strides_.assign(view.strides, view.strides + nd);
        return;
    }
    const std::size_t bytes = view.len > 0 ? static_cast<std::size_t>(view.len) : 0;
    // Whole uint64 words make the copy 8-byte aligned, enough for any natural_alignment; the extra
    // word keeps the allocation non-empty when len is 0, e.g. 20 bytes take 3 words.
    copy_.reset(new std::uint64_t[bytes / sizeof(std::uint64_t) + 1]);
    char *to = reinterpret_cast<char *>(copy_.get());
    data_ = to;
    if (bytes == 0)
        return;
    const char *from = static_cast<const char *>(view.buf);
    if (!view.strides || PyBuffer_IsContiguous(&view, 'C')) {
        std::memcpy(to, from, bytes);
        return;
    }
    // element by element, the last index running fastest
    const std::size_t item = static_cast<std::size_t>(view.itemsize);
    std::vector<Py_ssize_t> at(static_cast<std::size_t>(nd), 0);
    Py_ssize_t offset = 0;
    // `at` counts the index like an odometer: each step adds the last stride, and on wrap the
    // offset is rewound by stride times extent and the next dimension carries. e.g. shape (2, 3)
    // with strides (48, 16) reads offsets 0, 16, 32, 48, 64, 80.
    for (std::size_t done = 0; done < bytes; done += item) {
        std::memcpy(to + done, from + offset, item);
        int d = nd - 1;
        for (; d >= 0; --d) {
            offset += view.strides[d];
            if (++at[static_cast<std::size_t>(d)] < view.shape[d])
                break;
            offset -= view.strides[d] * view.shape[d];
            at[static_cast<std::size_t>(d)] = 0;
        }
        if (d < 0)
            break;
    }
}

CheckedArray::CheckedArray(nb::handle obj, unsigned elems, std::initializer_list<Py_ssize_t> shape,
                           bool writable)
    : obj_(nb::borrow(obj)) {
    // obj_ holds a strong reference, so the object outlives any buffer held from it.
    check(elems, shape.begin(), static_cast<int>(shape.size()), writable);
}

CheckedArray::CheckedArray(nb::handle obj, unsigned elems, const Py_ssize_t *shape, int ndim,
                           bool writable)
    : obj_(nb::borrow(obj)) {
    check(elems, shape, ndim, writable);
}

CheckedArray::~CheckedArray() {
    if (held_)
        PyBuffer_Release(&view_);
}

void CheckedArray::check(unsigned elems, const Py_ssize_t *shape, int ndim, bool writable) {
    want_elems_ = elems;
    want_shape_ = shape_text(shape, ndim);
    want_writable_ = writable;
    // For a non-ndarray no buffer is held and ok_ stays false; require then names its type.
    if (!is_exact_ndarray(obj_))
        return;
    // PyBUF_RECORDS_RO asks for shape, strides and format without demanding writability, which is
    // tested below; the error is cleared so the constructor leaves none set.
    if (PyObject_GetBuffer(obj_.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return;
    }
    held_ = true;
    elem_ = elem_of_buffer(view_);
    // A failing buffer stays held, so require can still read readonly, order and alignment from
    // view_.
    if (!(elem_ & elems) || view_.ndim != ndim || (ndim > 0 && !view_.shape) ||
        (writable && view_.readonly) || !PyBuffer_IsContiguous(&view_, 'C') || !is_aligned(view_))
        return;
    for (int d = 0; d < ndim; ++d)
        if (shape[d] != any_extent && view_.shape[d] != shape[d])
            return;
    ok_ = true;
}

std::string CheckedArray::wanted() const {
    std::string types;
    // e.g. elem_i64 | elem_i32 lists "int64 or int32".
    for (unsigned bit = 1; bit <= elem_bool; bit <<= 1)
        if (want_elems_ & bit)
            types += (types.empty() ? "" : " or ") + std::string(elem_name(bit));
    return std::string(want_writable_ ? "a writable " : "an ") +
           "aligned C-ordered numpy.ndarray of " + types + " with shape " + want_shape_;
}

const CheckedArray &CheckedArray::require(const char *source) const {
    if (ok_)
        return *this;
    std::string came;
    if (is_exact_ndarray(obj_)) {
        // a real ndarray: its own dtype and shape say what is wrong with it
        came = "numpy.ndarray of " + utf8_text(obj_.attr("dtype")) + " with shape " +
               utf8_text(obj_.attr("shape"));
        // One reason is named, in this order: read-only (only when writing was wanted), non-C
        // order, unaligned; a wrong dtype or shape gets a plain "a". e.g. np.empty rebound to give
        // float32 of shape (5,) raises "np.empty must return a writable aligned C-ordered
        // numpy.ndarray of int64 or int32 with shape (5,), not a numpy.ndarray of float32 with
        // shape (5,)".
        if (held_ && view_.readonly && want_writable_)
            came = "a read-only " + came;
        else if (held_ && !PyBuffer_IsContiguous(&view_, 'C'))
            came = "a non-C-ordered " + came;
        else if (held_ && !is_aligned(view_))
            came = "an unaligned " + came;
        else
            came = "a " + came;
    } else {
        came = "a " + py_type_name(obj_) + " object";
    }
    raise_py(PyExc_TypeError, std::string(source) + " must return " + wanted() + ", not " + came);
}

} // namespace tovrak
