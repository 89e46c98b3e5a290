// Column blocks of a working frame: plain float64/int64 blocks are handled natively (the loops
// run without the interpreter's lock); other blocks go through pandas and numpy.
#include "velmora/frame_blocks.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

namespace velmora::fb {

namespace {

nb::object numpy_module() { return nb::module_::import_("numpy"); }

Kind kind_of_array(nb::handle np, nb::handle arr) {
    nb::object dt = arr.attr("dtype");
    int r = PyObject_RichCompareBool(dt.ptr(), np.attr("float64").ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    if (r)
        return Kind::F64;
    r = PyObject_RichCompareBool(dt.ptr(), np.attr("int64").ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r ? Kind::I64 : Kind::Other;
}

// Every column of the frame has a plain numpy dtype (no extension dtype).
bool plain_columns(nb::handle np, nb::handle frame) {
    nb::object dtype_cls = np.attr("dtype");
    for (nb::handle dt : frame.attr("dtypes")) {
        int r = PyObject_IsInstance(dt.ptr(), dtype_cls.ptr());
        if (r < 0)
            throw nb::python_error();
        if (!r)
            return false;
    }
    return true;
}

Block make_block(nb::handle np, nb::object frame, nb::object vals, bool plain) {
    Block b;
    b.frame = std::move(frame);
    b.vals = std::move(vals);
    Py_ssize_t ndim = nb::cast<Py_ssize_t>(b.vals.attr("ndim"));
    if (ndim != 2) {
        PyErr_SetString(PyExc_TypeError, "internal error: a column block must be two-dimensional");
        throw nb::python_error();
    }
    nb::object shape = b.vals.attr("shape");
    b.rows = nb::cast<Py_ssize_t>(shape[0]);
    b.cols = nb::cast<Py_ssize_t>(shape[1]);
    b.kind = plain ? kind_of_array(np, b.vals) : Kind::Other;
    return b;
}

nb::object empty_2d(nb::handle np, Py_ssize_t rows, Py_ssize_t cols, Kind k) {
    return np.attr("empty")(nb::make_tuple(rows, cols),
                            k == Kind::F64 ? np.attr("float64") : np.attr("int64"));
}

// Reduce a two-dimensional bool array row by row.
RowMask reduce_bool_rows(nb::handle np, nb::handle bools, bool all_of) {
    nb::object arr = np.attr("ascontiguousarray")(bools, np.attr("uint8"));
    nb::object shape = arr.attr("shape");
    Py_ssize_t rows = nb::cast<Py_ssize_t>(shape[0]);
    Py_ssize_t cols = nb::cast<Py_ssize_t>(shape[1]);
    Py_buffer v{};
    if (PyObject_GetBuffer(arr.ptr(), &v, PyBUF_C_CONTIGUOUS) != 0)
        throw nb::python_error();
    RowMask out(static_cast<size_t>(rows));
    {
        nb::gil_scoped_release rel;
        const std::uint8_t *p = static_cast<const std::uint8_t *>(v.buf);
        for (Py_ssize_t i = 0; i < rows; ++i) {
            bool acc = all_of;
            for (Py_ssize_t j = 0; j < cols; ++j) {
                bool x = p[i * cols + j] != 0;
                if (all_of ? !x : x) {
                    acc = !all_of;
                    break;
                }
            }
            out[i] = acc;
        }
    }
    PyBuffer_Release(&v);
    return out;
}

} // namespace

Block of_frame(nb::handle frame) {
    nb::object np = numpy_module();
    nb::object vals = frame.attr("to_numpy")();
    return make_block(np, nb::borrow(frame), vals, plain_columns(np, frame));
}

Block of_array(nb::handle arr) {
    return make_block(numpy_module(), nb::none(), nb::borrow(arr), true);
}

RowMask missing_rows(const Block &b, bool all_of) {
    RowMask out(static_cast<size_t>(b.rows), 0);
    if (b.kind == Kind::I64) {
        // integers are never missing
        if (all_of && b.cols == 0)
            std::fill(out.begin(), out.end(), 1);
        return out;
    }
    if (b.kind == Kind::F64) {
        View v(b.vals);
        nb::gil_scoped_release rel;
        for (Py_ssize_t i = 0; i < v.rows; ++i) {
            bool acc = all_of;
            for (Py_ssize_t j = 0; j < v.cols; ++j) {
                bool miss = std::isnan(v.f64(i, j));
                if (all_of ? !miss : miss) {
                    acc = !all_of;
                    break;
                }
            }
            out[i] = acc;
        }
        return out;
    }
    nb::object np = numpy_module();
    nb::object isna = b.frame.is_none()
                          ? nb::module_::import_("pandas").attr("isna")(b.vals)
                          : b.frame.attr("isna")().attr("to_numpy")();
    return reduce_bool_rows(np, isna, all_of);
}

RowMask invert(const RowMask &m) {
    RowMask out(m.size());
    for (size_t i = 0; i < m.size(); ++i)
        out[i] = !m[i];
    return out;
}

Py_ssize_t count(const RowMask &m) {
    Py_ssize_t n = 0;
    for (auto x : m)
        n += x != 0;
    return n;
}

nb::object mask_array(nb::handle np, const RowMask &m) {
    nb::object arr = np.attr("zeros")(static_cast<Py_ssize_t>(m.size()), np.attr("bool_"));
    Py_buffer v{};
    if (PyObject_GetBuffer(arr.ptr(), &v, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0)
        throw nb::python_error();
    if (!m.empty())
        std::memcpy(v.buf, m.data(), m.size());
    PyBuffer_Release(&v);
    return arr;
}

Block take_rows(nb::handle np, const Block &b, const RowMask &keep, bool fill_zero) {
    if (static_cast<Py_ssize_t>(keep.size()) != b.rows) {
        PyErr_SetString(PyExc_ValueError, "internal error: row mask of the wrong length");
        throw nb::python_error();
    }
    if (!b.fast()) {
        nb::object sel = mask_array(np, keep);
        if (b.frame.is_none())
            return of_array(b.vals[sel]);
        nb::object sub = b.frame.attr("loc")[sel];
        if (fill_zero)
            sub = sub.attr("fillna")(0.0);
        return of_frame(sub);
    }
    Py_ssize_t nk = count(keep);
    nb::object out = empty_2d(np, nk, b.cols, b.kind);
    {
        View src(b.vals);
        View dst(out, true);
        nb::gil_scoped_release rel;
        const Py_ssize_t cols = b.cols;
        Py_ssize_t r = 0;
        for (Py_ssize_t i = 0; i < src.rows; ++i) {
            if (!keep[i])
                continue;
            char *row = dst.base + r * dst.rs;
            for (Py_ssize_t j = 0; j < cols; ++j) {
                const char *p = src.base + i * src.rs + j * src.cs;
                if (b.kind == Kind::F64 && fill_zero) {
                    double x;
                    std::memcpy(&x, p, 8);
                    if (std::isnan(x))
                        x = 0.0;
                    std::memcpy(row + j * dst.cs, &x, 8);
                } else {
                    std::memcpy(row + j * dst.cs, p, 8);
                }
            }
            ++r;
        }
    }
    Block res = b;
    res.frame = nb::none();
    res.vals = out;
    res.rows = nk;
    return res;
}

Block idx_column(nb::handle np, nb::handle ind, const RowMask &keep) {
    Block b = of_array(ind.attr("reshape")(-1, 1));
    if (b.kind != Kind::I64) {
        PyErr_SetString(PyExc_TypeError, "internal error: row numbers must be int64");
        throw nb::python_error();
    }
    return take_rows(np, b, keep, false);
}

Block filled(nb::handle np, Py_ssize_t rows, Py_ssize_t cols, double value) {
    return of_array(np.attr("full")(nb::make_tuple(rows, cols), value, np.attr("float64")));
}

nb::object hstack(nb::handle np, const std::vector<Block> &blocks) {
    bool fast = !blocks.empty();
    bool any_float = false;
    Py_ssize_t total = 0;
    for (const Block &b : blocks) {
        fast = fast && b.fast() && b.rows == blocks[0].rows;
        any_float = any_float || b.kind == Kind::F64;
        total += b.cols;
    }
    if (!fast) {
        nb::list pieces;
        for (const Block &b : blocks)
            pieces.append(b.vals);
        return np.attr("hstack")(pieces);
    }
    const Kind out_kind = any_float ? Kind::F64 : Kind::I64;
    const Py_ssize_t rows = blocks[0].rows;
    nb::object out = empty_2d(np, rows, total, out_kind);
    std::vector<std::unique_ptr<View>> views;
    for (const Block &b : blocks)
        views.emplace_back(new View(b.vals));
    View dst(out, true);
    {
        nb::gil_scoped_release rel;
        Py_ssize_t c0 = 0;
        for (size_t k = 0; k < blocks.size(); ++k) {
            const View &src = *views[k];
            const Kind kind = blocks[k].kind;
            for (Py_ssize_t i = 0; i < rows; ++i) {
                char *row = dst.base + i * dst.rs;
                for (Py_ssize_t j = 0; j < src.cols; ++j) {
                    const char *p = src.base + i * src.rs + j * src.cs;
                    if (out_kind == Kind::F64 && kind == Kind::I64) {
                        std::int64_t iv;
                        std::memcpy(&iv, p, 8);
                        double x = static_cast<double>(iv);
                        std::memcpy(row + (c0 + j) * dst.cs, &x, 8);
                    } else {
                        std::memcpy(row + (c0 + j) * dst.cs, p, 8);
                    }
                }
            }
            c0 += src.cols;
        }
    }
    return out;
}

bool any_negative(const Block &b) {
    if (b.fast()) {
        View v(b.vals);
        nb::gil_scoped_release rel;
        for (Py_ssize_t i = 0; i < v.rows; ++i)
            for (Py_ssize_t j = 0; j < v.cols; ++j)
                if (b.kind == Kind::F64 ? v.f64(i, j) < 0.0 : v.i64(i, j) < 0)
                    return true;
        return false;
    }
    nb::object src = b.frame.is_none() ? b.vals : b.frame;
    nb::object lt = nb::steal(PyObject_RichCompare(src.ptr(), nb::int_(0).ptr(), Py_LT));
    if (!lt.is_valid())
        throw nb::python_error();
    if (!b.frame.is_none())
        lt = lt.attr("to_numpy")();
    return nb::cast<bool>(nb::bool_(lt.attr("any")()));
}

bool any_row_sum_above(const Block &b, double limit) {
    if (b.fast()) {
        View v(b.vals);
        nb::gil_scoped_release rel;
        for (Py_ssize_t i = 0; i < v.rows; ++i) {
            double s = 0.0;
            for (Py_ssize_t j = 0; j < v.cols; ++j) {
                double x = v.as_double(b.kind, i, j);
                if (!std::isnan(x))
                    s += x;
            }
            if (s > limit)
                return true;
        }
        return false;
    }
    nb::object sums = b.frame.is_none()
                          ? nb::module_::import_("pandas").attr("DataFrame")(b.vals).attr("sum")(
                                nb::arg("axis") = 1)
                          : b.frame.attr("sum")(nb::arg("axis") = 1);
    nb::object gt = nb::steal(PyObject_RichCompare(sums.ptr(), nb::float_(limit).ptr(), Py_GT));
    if (!gt.is_valid())
        throw nb::python_error();
    return nb::cast<bool>(nb::bool_(gt.attr("to_numpy")().attr("any")()));
}

Block as_float(nb::handle np, const Block &b) {
    if (b.kind == Kind::F64)
        return b;
    nb::object dt = b.vals.attr("dtype");
    std::string kind = nb::str(dt.attr("kind")).c_str();
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        np.attr("isnan")(b.vals); // numpy's own error for what has no NaN test
    return of_array(b.vals.attr("astype")(np.attr("float64")));
}

Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

Py_ssize_t ncols(nb::handle frame) { return length(frame.attr("columns")); }

long long saturating_int(nb::handle obj) {
    nb::object v = nb::steal(PyNumber_Long(obj.ptr()));
    if (!v.is_valid())
        throw nb::python_error();
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow > 0)
        return LLONG_MAX / 4;
    if (overflow < 0)
        return LLONG_MIN / 4;
    if (r == -1 && PyErr_Occurred())
        throw nb::python_error();
    return r;
}

} // namespace velmora::fb
