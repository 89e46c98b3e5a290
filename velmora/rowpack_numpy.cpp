/*
 * Builds a rowpack::Plan from row numbers, constants and numpy arrays, then fills a new numpy
 * matrix from that plan. The plan holds bound columns, drop columns and output columns. Each array
 * piece is checked for exact ndarray type, one plain numeric element type and n_data rows. The
 * first piece that fails clears native_, and later pieces then add nothing, so callers must check
 * native() before running. Accepted arrays stay buffer-held in views_ for the packer's lifetime,
 * because each column Source points straight into their memory.
 */
#include "velmora/rowpack_numpy.hpp"
#include "velmora/helpers.hpp"

#include "common/checked_array.hpp"
#include "common/pyutil.hpp"

namespace velmora {

using namespace nb::literals;
using rowpack::Ty;

namespace {

// Element type from a buffer format and item size; false for anything else.
bool type_of(const char *format, Py_ssize_t itemsize, Ty &ty) {
    if (!format)
        return false;
    // Only a single-character code after tovrak::native_format is accepted; structured or
    // multi-character formats return false.
    format = tovrak::native_format(format);
    if (format[0] == '\0' || format[1] != '\0')
        return false;
    char c = format[0];
    switch (c) {
    case 'd': if (itemsize == 8) { ty = Ty::f64; return true; } return false;
    case 'f': if (itemsize == 4) { ty = Ty::f32; return true; } return false;
    case '?': if (itemsize == 1) { ty = Ty::b1; return true; } return false;
    // Signed codes map by item size alone, so 'l' with itemsize 8 gives i64 and with itemsize 4
    // gives i32.
    case 'b': case 'h': case 'i': case 'l': case 'q':
        switch (itemsize) {
        case 1: ty = Ty::i8; return true;
        case 2: ty = Ty::i16; return true;
        case 4: ty = Ty::i32; return true;
        case 8: ty = Ty::i64; return true;
        default: return false;
        }
    case 'B': case 'H': case 'I': case 'L': case 'Q':
        switch (itemsize) {
        case 1: ty = Ty::u8; return true;
        case 2: ty = Ty::u16; return true;
        case 4: ty = Ty::u32; return true;
        case 8: ty = Ty::u64; return true;
        default: return false;
        }
    default:
        return false;
    }
}

bool is_ndarray(nb::handle obj, nb::handle numpy) {
    nb::object nd = numpy.attr("ndarray");
    // Exact type match, so ndarray subclasses such as masked arrays are not read natively.
    return (PyObject *) Py_TYPE(obj.ptr()) == nd.ptr();
}

} // namespace

// A held read-only buffer view of one numpy array.
struct RowPacker::View {
    // The buffer stays held until the View is destroyed, since column sources keep raw pointers
    // into it.
    Py_buffer buf{};
    bool held = false;
    ~View() {
        if (held)
            PyBuffer_Release(&buf);
    }
    bool acquire(nb::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &buf, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        held = true;
        return true;
    }
};

bool rowpack_type(nb::handle array, Ty &ty) {
    Py_buffer buf{};
    if (PyObject_GetBuffer(array.ptr(), &buf, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    bool ok = type_of(buf.format, buf.itemsize, ty);
    PyBuffer_Release(&buf);
    return ok;
}

RowPacker::RowPacker(const Call &call) : call_(call), np_(np(call)) { plan_.float_out = false; }

RowPacker::~RowPacker() = default;

std::size_t RowPacker::row_number() {
    std::size_t at = plan_.bound.size();
    rowpack::Source s;
    s.kind = rowpack::Source::Kind::row_number;
    s.ty = Ty::i64;
    plan_.bound.push_back(s);
    // The row numbers are generated, not read; `ind`, when made, must be what the prelude
    // promises.
    Ty ty;
    // Stays native only when ind is an exact int64 ndarray with n_data elements; any other ind
    // sends the branch to numpy's route.
    if (call_.ind.is_valid() &&
        (!is_ndarray(call_.ind, np_) || !rowpack_type(call_.ind, ty) || ty != Ty::i64 ||
         nb::len(call_.ind) != (size_t) call_.n_data))
        native_ = false;
    return at;
}

std::size_t RowPacker::constant(double value) {
    std::size_t at = plan_.bound.size();
    rowpack::Source s;
    s.kind = rowpack::Source::Kind::constant;
    s.ty = Ty::f64;
    s.value = value;
    plan_.bound.push_back(s);
    // A constant is f64, so any constant column forces float64 output.
    plan_.float_out = true;
    return at;
}

std::size_t RowPacker::piece(nb::handle array) {
    std::size_t at = plan_.bound.size();
    // After a failure, pieces add no columns, and the returned index is only meaningful while
    // native() holds.
    if (!native_)
        return at;
    auto view = std::make_unique<View>();
    Ty ty;
    if (!is_ndarray(array, np_) || !view->acquire(array) ||
        !type_of(view->buf.format, view->buf.itemsize, ty)) {
        native_ = false;
        return at;
    }
    const Py_buffer &b = view->buf;
    // Each row must be one observation: shape[0] equals n_data, with one or two dimensions.
    if ((b.ndim != 1 && b.ndim != 2) || b.shape[0] != call_.n_data) {
        native_ = false;
        return at;
    }
    Py_ssize_t cols = b.ndim == 1 ? 1 : b.shape[1];
    for (Py_ssize_t j = 0; j < cols; ++j) {
        rowpack::Source s;
        s.kind = rowpack::Source::Kind::column;
        s.ty = ty;
        // Example: a C-ordered float64 array of shape (n, 3) has strides 24 and 8, so column 2
        // starts 16 bytes in and steps 24 bytes per row.
        s.base = static_cast<const char *>(b.buf) + (b.ndim == 2 ? j * b.strides[1] : 0);
        s.stride = b.strides[0];
        plan_.bound.push_back(s);
    }
    if (rowpack::promotes_to_float(ty))
        plan_.float_out = true;
    views_.push_back(std::move(view));
    return at;
}

void RowPacker::drop_on(std::size_t bound_col) {
    // An index past the bound columns cannot be packed natively.
    if (bound_col >= plan_.bound.size())
        native_ = false; // numpy's route raises its own index error
    else
        plan_.drop.push_back(bound_col);
}

void RowPacker::out(std::size_t bound_col, rowpack::Rule rule) {
    if (bound_col >= plan_.bound.size())
        native_ = false;
    else
        plan_.out.push_back({bound_col, rule});
}

void RowPacker::out_all() {
    for (std::size_t j = 0; j < plan_.bound.size(); ++j)
        plan_.out.push_back({j, rowpack::Rule::copy});
}

nb::object RowPacker::run(bool &has_nan) { return pack_rows(has_nan, true); }

nb::object RowPacker::try_run(bool &has_nan) { return pack_rows(has_nan, false); }

nb::object RowPacker::pack_rows(bool &has_nan, bool refuse) {
    const std::size_t n = static_cast<std::size_t>(call_.n_data);
    std::size_t kept;
    {
        nb::gil_scoped_release nogil;
        // The first pass counts the rows the drop columns keep, so the result can be sized before
        // it is allocated.
        kept = rowpack::count_kept(plan_, n);
    }
    nb::object dtype = np_.attr(plan_.float_out ? "float64" : "int64");
    nb::object result = np_.attr("empty")(nb::make_tuple(kept, plan_.out.size()), "dtype"_a = dtype);
    const tovrak::CheckedArray dst(result, plan_.float_out ? tovrak::elem_f64 : tovrak::elem_i64,
                                   {static_cast<Py_ssize_t>(kept),
                                    static_cast<Py_ssize_t>(plan_.out.size())});
    // With refuse set, require raises the TypeError; try_run instead returns an invalid object.
    if (!dst.ok() && !refuse)
        return nb::object();
    dst.require("np.empty");
    void *out = dst.data();
    rowpack::Packed packed;
    {
        nb::gil_scoped_release nogil;
        packed = rowpack::pack(plan_, n, out, kept);
    }
    // When pack reports the matrix incomplete, the call fails rather than return a partly filled
    // array.
    if (!packed.complete)
        tovrak::raise_py(PyExc_RuntimeError,
                         "velmora: the response changed while it was being read");
    has_nan = packed.nan;
    return result;
}

} // namespace velmora
