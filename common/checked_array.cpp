#include "common/checked_array.hpp"
#include "common/pyutil.hpp"

#include <cstring>

namespace tovrak {

namespace {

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
        s += shape[d] == any_extent ? std::string("any") : std::to_string(shape[d]);
    }
    return s + (ndim == 1 ? ",)" : ")");
}

} // namespace

const char *native_format(const char *format) {
    const char c = *format;
    const bool little = little_endian_host();
    return (c == '@' || c == '=' || (c == '<' && little) || (c == '>' && !little)) ? format + 1
                                                                                  : format;
}

Elem elem_of_buffer(const Py_buffer &view) {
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

CheckedArray::CheckedArray(nb::handle obj, unsigned elems, std::initializer_list<Py_ssize_t> shape,
                           bool writable)
    : obj_(nb::borrow(obj)) {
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
    if (!is_exact_ndarray(obj_))
        return;
    if (PyObject_GetBuffer(obj_.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return;
    }
    held_ = true;
    elem_ = elem_of_buffer(view_);
    if (!(elem_ & elems) || view_.ndim != ndim || (ndim > 0 && !view_.shape) ||
        (writable && view_.readonly) || !PyBuffer_IsContiguous(&view_, 'C'))
        return;
    for (int d = 0; d < ndim; ++d)
        if (shape[d] != any_extent && view_.shape[d] != shape[d])
            return;
    ok_ = true;
}

std::string CheckedArray::wanted() const {
    std::string types;
    for (unsigned bit = 1; bit <= elem_bool; bit <<= 1)
        if (want_elems_ & bit)
            types += (types.empty() ? "" : " or ") + std::string(elem_name(bit));
    return std::string(want_writable_ ? "a writable " : "a ") + "C-ordered numpy.ndarray of " +
           types + " with shape " + want_shape_;
}

const CheckedArray &CheckedArray::require(const char *source) const {
    if (ok_)
        return *this;
    std::string came;
    if (is_exact_ndarray(obj_)) {
        // a real ndarray: its own dtype and shape say what is wrong with it
        came = "numpy.ndarray of " + utf8_text(obj_.attr("dtype")) + " with shape " +
               utf8_text(obj_.attr("shape"));
        if (held_ && view_.readonly && want_writable_)
            came = "a read-only " + came;
        else if (held_ && !PyBuffer_IsContiguous(&view_, 'C'))
            came = "a non-C-ordered " + came;
        else
            came = "a " + came;
    } else {
        came = "a " + py_type_name(obj_) + " object";
    }
    raise_py(PyExc_TypeError, std::string(source) + " must return " + wanted() + ", not " + came);
}

} // namespace tovrak
