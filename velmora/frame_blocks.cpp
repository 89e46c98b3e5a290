// Column blocks of a working frame: plain float64/int64 columns are read, filtered, filled and
// stacked natively (the loops run without the interpreter's lock); other blocks go through
// pandas and numpy.
#include "velmora/frame_blocks.hpp"

#include "common/checked_array.hpp"
#include "common/pyutil.hpp"
#include "velmora/helpers.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace velmora::fb {

namespace {

// One column of a block as the kernels read it: the source element of source row i sits at
// base + i * stride. A masked column holds only the source rows whose mask byte is set.
struct ColumnRef {
    // Address of source row 0 for this column. It is unused when `constant` is set.
    const char *base = nullptr;
    // Distance in bytes between successive source rows.
    Py_ssize_t stride = 0;
    Kind kind = Kind::F64;
    const std::uint8_t *mask = nullptr;
    // When set, a NaN read from a float64 column is returned as 0.
    bool fill_zero = false;
    // A constant column has no array: every row reads `value`.
    bool constant = false;
    double value = 0.0;

    // memcpy reads eight bytes at any stride without assuming alignment.
    double f64_at(Py_ssize_t i) const {
        double v;
        std::memcpy(&v, base + i * stride, 8);
        return v;
    }
    std::int64_t i64_at(Py_ssize_t i) const {
        std::int64_t v;
        std::memcpy(&v, base + i * stride, 8);
        return v;
    }
    // The value of source row i as a double (missing values filled when asked).
    double as_double_at(Py_ssize_t i) const {
        if (constant)
            return value;
        // Integer sources cannot hold NaN, so fill_zero does not apply to them.
        if (kind == Kind::I64)
            return static_cast<double>(i64_at(i));
        double v = f64_at(i);
        return (fill_zero && std::isnan(v)) ? 0.0 : v;
    }
};

// Raises a Python RuntimeError by setting it and throwing nb::python_error.
void require(bool ok, const char *what) {
    if (!ok) {
        PyErr_SetString(PyExc_RuntimeError, what);
        throw nb::python_error();
    }
}

// The columns of a native block. The buffer views are kept alive by `views`. Every view must
// hold the rows the block reads from it, so that no read goes past an array's end.
std::vector<ColumnRef> column_refs(const Block &b, std::vector<std::unique_ptr<View>> &views) {
    std::vector<ColumnRef> out;
    // A constant block gets `cols` copies of one constant reference and opens no views.
    if (b.lazy && b.constant) {
        ColumnRef c;
        c.constant = true;
        c.value = b.value;
        out.assign(static_cast<size_t>(b.cols), c);
        return out;
    }
    if (b.lazy) {
        // A masked block's sources keep their full length, the mask size, while b.rows counts kept
        // rows. Example: a mask of 5 bytes with 3 set gives b.rows 3, yet each source must hold 5
        // rows.
        const Py_ssize_t src_rows =
            b.rows_mask ? static_cast<Py_ssize_t>(b.rows_mask->size()) : b.rows;
        for (size_t k = 0; k < b.srcs.size(); ++k) {
            views.emplace_back(new View(b.srcs[k]));
            require(views.back()->rows == src_rows && views.back()->cols == 1,
                    "internal error: a column of the wrong length");
            ColumnRef c;
            c.base = views.back()->base;
            c.stride = views.back()->rs;
            c.kind = b.src_kinds[k];
            // All columns of one block share the same mask pointer. hstack uses that pointer
            // equality to give them one cursor.
            c.mask = b.rows_mask ? b.rows_mask->data() : nullptr;
            c.fill_zero = b.fill_zero;
            out.push_back(c);
        }
        return out;
    }
    // A materialised block is one 2-D view, and column j starts j * cs bytes after the base.
    views.emplace_back(new View(b.vals));
    const View &v = *views.back();
    require(v.rows == b.rows && v.cols == b.cols, "internal error: a block of the wrong shape");
    for (Py_ssize_t j = 0; j < v.cols; ++j) {
        ColumnRef c;
        c.base = v.base + j * v.cs;
        c.stride = v.rs;
        c.kind = b.kind;
        out.push_back(c);
    }
    return out;
}

// Visit the source rows of a block's kept rows in order: f(output row, source row).
template <class F>
void for_each_row(const std::uint8_t *mask, Py_ssize_t rows, F f) {
    // With a mask, r counts kept rows and i scans source rows, and the loop ends once `rows` kept
    // rows are visited. Example: mask {1,0,1} and rows 2 give f(0,0) and f(1,2).
    if (!mask) {
        for (Py_ssize_t r = 0; r < rows; ++r)
            f(r, r);
        return;
    }
    for (Py_ssize_t r = 0, i = 0; r < rows; ++i)
        if (mask[i])
            f(r++, i);
}

// Number of output rows gathered per pass in hstack.
constexpr Py_ssize_t kChunk = 1024;

// The source rows of successive chunks of kept rows, for one row mask.
struct Cursor {
    // next_src persists across chunks, so successive advance calls continue where the previous
    // chunk ended.
    const std::uint8_t *mask = nullptr;
    Py_ssize_t next_src = 0;
    std::vector<Py_ssize_t> rows = std::vector<Py_ssize_t>(kChunk);
    void advance(Py_ssize_t n) {
        Py_ssize_t k = 0;
        // Fills rows[0..n) with the next n source rows whose mask byte is set. It needs at least n
        // more set bytes ahead; hstack ensures this because it advances by exactly the kept row
        // count.
        while (k < n) {
            if (mask[next_src])
                rows[k++] = next_src;
            ++next_src;
        }
    }
};

// Copy n values of one column into the output (every `step` bytes from `to`): output row k
// comes from source row rows[k], or r0 + k without rows. Returns whether a NaN was written.
template <bool F64Src, bool Indexed, bool Fill>
bool gather_f64(const ColumnRef &c, const Py_ssize_t *rows, Py_ssize_t r0, Py_ssize_t n, char *to,
                Py_ssize_t step) {
    // The template flags remove the per-element branches. An integer source is converted and never
    // reports NaN; with Fill, NaN becomes 0 and is not reported. v != v is the NaN test.
    bool nan = false;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const char *p = c.base + (Indexed ? rows[k] : r0 + k) * c.stride;
        double v;
        if constexpr (F64Src) {
            std::memcpy(&v, p, 8);
            if constexpr (Fill) {
                if (v != v)
                    v = 0.0;
            } else {
                nan |= (v != v);
            }
        } else {
            std::int64_t i;
            std::memcpy(&i, p, 8);
            v = static_cast<double>(i);
        }
        std::memcpy(to + k * step, &v, 8);
    }
    return nan;
}

// Copies the raw eight bytes. hstack selects int64 output only when every block is int64, so every
// source here is int64.
template <bool Indexed>
void gather_i64(const ColumnRef &c, const Py_ssize_t *rows, Py_ssize_t r0, Py_ssize_t n, char *to,
                Py_ssize_t step) {
    for (Py_ssize_t k = 0; k < n; ++k)
        std::memcpy(to + k * step, c.base + (Indexed ? rows[k] : r0 + k) * c.stride, 8);
}

bool gather_column(const ColumnRef &c, const Py_ssize_t *rows, Py_ssize_t r0, Py_ssize_t n,
                   char *to, Py_ssize_t step, Kind out) {
    // A constant column reports a NaN only when its value is NaN.
    if (c.constant) {
        for (Py_ssize_t k = 0; k < n; ++k)
            std::memcpy(to + k * step, &c.value, 8);
        return std::isnan(c.value);
    }
    if (out == Kind::I64) {
        rows ? gather_i64<true>(c, rows, r0, n, to, step) : gather_i64<false>(c, rows, r0, n, to, step);
        return false;
    }
    if (c.kind == Kind::I64)
        return rows ? gather_f64<false, true, false>(c, rows, r0, n, to, step)
                    : gather_f64<false, false, false>(c, rows, r0, n, to, step);
    if (c.fill_zero)
        return rows ? gather_f64<true, true, true>(c, rows, r0, n, to, step)
                    : gather_f64<true, false, true>(c, rows, r0, n, to, step);
    return rows ? gather_f64<true, true, false>(c, rows, r0, n, to, step)
                : gather_f64<true, false, false>(c, rows, r0, n, to, step);
}

// Not an np.dtype instance gives Other. Equal to float64 gives F64, and equal to int64 gives I64.
// Every other numpy type, such as int32, float32 or bool, is also Other.
Kind kind_of_dtype(nb::handle np, nb::handle dt) {
    int r = PyObject_IsInstance(dt.ptr(), np.attr("dtype").ptr());
    if (r < 0)
        throw nb::python_error();
    if (!r)
        return Kind::Other; // an extension dtype
    r = PyObject_RichCompareBool(dt.ptr(), np.attr("float64").ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    if (r)
        return Kind::F64;
    r = PyObject_RichCompareBool(dt.ptr(), np.attr("int64").ptr(), Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r ? Kind::I64 : Kind::Other;
}

// Any kind but F64 maps to the int64 element; callers pass only F64 or I64.
tovrak::Elem elem_of(Kind k) { return k == Kind::F64 ? tovrak::elem_f64 : tovrak::elem_i64; }

// np.empty leaves the cells uninitialised, so every caller writes every cell.
nb::object empty_2d(nb::handle np, Py_ssize_t rows, Py_ssize_t cols, Kind k) {
    return np.attr("empty")(nb::make_tuple(rows, cols),
                            k == Kind::F64 ? np.attr("float64") : np.attr("int64"));
}

nb::object all_rows() { return nb::slice(nb::none(), nb::none(), nb::none()); }

// Reduce a two-dimensional bool array of `rows` rows row by row.
RowMask reduce_bool_rows(nb::handle np, nb::handle bools, Py_ssize_t rows, bool all_of) {
    // Converting to contiguous uint8 puts row i, column j at i * cols + j. all_of asks whether
    // every entry is set, otherwise whether any is. The inner loop stops at the first deciding
    // entry. With zero columns, every row gets `all_of`.
    nb::object arr = np.attr("ascontiguousarray")(bools, np.attr("uint8"));
    const tovrak::CheckedArray v(arr, tovrak::elem_u8, {rows, tovrak::any_extent}, false);
    v.require("np.ascontiguousarray");
    const Py_ssize_t cols = v.extent(1);
    RowMask out(static_cast<size_t>(rows));
    {
        nb::gil_scoped_release rel;
        const std::uint8_t *p = v.as<const std::uint8_t>();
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
    return out;
}

// `frame` is kept for the pandas fallbacks. The kind is inspected only for a plain frame;
// otherwise it is Other, which keeps the block off the native paths.
Block materialized(nb::handle np, nb::object frame, nb::object vals, bool plain) {
    Block b;
    b.frame = std::move(frame);
    b.vals = std::move(vals);
    if (nb::cast<Py_ssize_t>(b.vals.attr("ndim")) != 2) {
        PyErr_SetString(PyExc_TypeError, "internal error: a column block must be two-dimensional");
        throw nb::python_error();
    }
    nb::object shape = b.vals.attr("shape");
    b.rows = nb::cast<Py_ssize_t>(shape[0]);
    b.cols = nb::cast<Py_ssize_t>(shape[1]);
    b.kind = plain ? kind_of_dtype(np, b.vals.attr("dtype")) : Kind::Other;
    return b;
}

// Every column of the frame has a plain numpy dtype (no extension dtype).
bool plain_columns(nb::handle np, nb::handle frame) {
    // A single extension dtype makes the whole frame non-plain.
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

// Whether any element of a comparison's result is true. A pandas result of nullable columns
// holds NA where a value is missing: a missing value compares as false, never as an error.
bool any_true(nb::handle np, nb::handle result, bool from_pandas) {
    // na_value=false turns pandas NA into False before any() runs.
    nb::object vals = from_pandas ? result.attr("to_numpy")(nb::arg("dtype") = np.attr("bool_"),
                                                            nb::arg("na_value") = false)
                                  : nb::borrow(result);
    return nb::cast<bool>(nb::bool_(vals.attr("any")()));
}

} // namespace

// Even with plain columns, the kind comes from to_numpy's dtype. Mixed int64 and float64 columns
// give F64, while an object column gives Other.
Block of_frame(nb::handle frame) {
    nb::object np = nb::module_::import_("numpy");
    return materialized(np, nb::borrow(frame), frame.attr("to_numpy")(), plain_columns(np, frame));
}

Block of_array(nb::handle np, nb::handle arr) {
    return materialized(np, nb::none(), nb::borrow(arr), true);
}

// Holds each column's own to_numpy array instead of copying the frame. If any column is not
// float64 or int64, the whole selection is made by of_frame through iloc. Kind is F64 if any
// column is float, I64 if all are int64, and F64 with zero columns.
Block of_columns(nb::handle np, nb::handle df, const std::vector<Py_ssize_t> &positions) {
    Block b;
    b.lazy = true;
    b.kind = Kind::F64; // pandas gives float64 for a frame without columns
    b.rows = length(df.attr("index"));
    bool any_float = false;
    for (Py_ssize_t p : positions) {
        nb::object col = df.attr("iloc")[nb::make_tuple(all_rows(), nb::int_(p))];
        Kind k = kind_of_dtype(np, col.attr("dtype"));
        if (k == Kind::Other) {
            nb::list pos;
            for (Py_ssize_t q : positions)
                pos.append(q);
            return of_frame(df.attr("iloc")[nb::make_tuple(all_rows(), pos)]);
        }
        any_float = any_float || k == Kind::F64;
        b.srcs.push_back(col.attr("to_numpy")());
        b.src_kinds.push_back(k);
    }
    if (!positions.empty())
        b.kind = any_float ? Kind::F64 : Kind::I64;
    b.cols = static_cast<Py_ssize_t>(positions.size());
    return b;
}

// Repeated column labels leave the selection to pandas, since get_loc is then not one position.
Block of_labels(nb::handle np, nb::handle df, nb::handle labels) {
    nb::object columns = df.attr("columns");
    if (!nb::cast<bool>(columns.attr("is_unique")))
        return of_frame(df[labels]);
    std::vector<Py_ssize_t> positions;
    for (nb::handle l : labels) {
        nb::object loc = columns.attr("get_loc")(l);
        if (!PyLong_Check(loc.ptr())) // a slice or a mask: leave the selection to pandas
            return of_frame(df[labels]);
        positions.push_back(PyLong_AsSsize_t(loc.ptr()));
    }
    return of_columns(np, df, positions);
}

// Only a float64 or int64 vector is accepted; it becomes one lazy column over the same array.
Block of_vector(nb::handle np, nb::handle vec) {
    Block b;
    b.lazy = true;
    b.kind = kind_of_dtype(np, vec.attr("dtype"));
    require(b.kind != Kind::Other && nb::cast<Py_ssize_t>(vec.attr("ndim")) == 1,
            "internal error: a vector block must be a float64 or int64 vector");
    b.srcs.push_back(nb::borrow(vec));
    b.src_kinds.push_back(b.kind);
    b.rows = length(vec);
    b.cols = 1;
    return b;
}

// A constant block never gets a row mask: take_rows only shrinks its row count.
Block constant_column(Py_ssize_t rows, double value) {
    Block b;
    b.lazy = true;
    b.constant = true;
    b.value = value;
    b.kind = Kind::F64;
    b.rows = rows;
    b.cols = 1;
    return b;
}

Block no_columns(Py_ssize_t rows) {
    Block b;
    b.lazy = true;
    b.kind = Kind::F64;
    b.rows = rows;
    return b;
}

// Rows start at 1 for all_of and 0 otherwise, and each float column ANDs or ORs its NaN flags in.
// The block must not be row-masked, since the loops read source rows 0..rows.
RowMask missing_rows(nb::handle np, const Block &b, bool all_of) {
    RowMask out(static_cast<size_t>(b.rows), all_of ? 1 : 0);
    if (b.native()) {
        require(!b.rows_mask, "internal error: missing values of rows already taken");
        std::vector<std::unique_ptr<View>> views;
        std::vector<ColumnRef> cols = column_refs(b, views);
        nb::gil_scoped_release rel;
        std::uint8_t *o = out.data();
        const Py_ssize_t rows = b.rows;
        // column by column: every source column is read in its own order
        for (const ColumnRef &c : cols) {
            // Under all_of, an integer or constant column clears every row. Under any-of it leaves
            // the result unchanged.
            if (c.kind != Kind::F64 || c.constant) {
                if (all_of) // an integer column is never missing
                    std::fill(out.begin(), out.end(), 0);
                continue;
            }
            // Eight-byte stride means contiguous doubles, so the column is indexed directly.
            if (c.stride == 8) {
                const double *p = reinterpret_cast<const double *>(c.base);
                if (all_of)
                    for (Py_ssize_t r = 0; r < rows; ++r)
                        o[r] &= static_cast<std::uint8_t>(p[r] != p[r]);
                else
                    for (Py_ssize_t r = 0; r < rows; ++r)
                        o[r] |= static_cast<std::uint8_t>(p[r] != p[r]);
                continue;
            }
            for (Py_ssize_t r = 0; r < rows; ++r) {
                double v = c.f64_at(r);
                if (all_of)
                    o[r] &= static_cast<std::uint8_t>(v != v);
                else
                    o[r] |= static_cast<std::uint8_t>(v != v);
            }
        }
        return out;
    }
    // The pandas route asks the kept frame for isna, or pandas.isna on the values, and reduces the
    // result row by row.
    nb::object isna = b.frame.is_none()
                          ? nb::module_::import_("pandas").attr("isna")(b.vals)
                          : b.frame.attr("isna")().attr("to_numpy")();
    return reduce_bool_rows(np, isna, b.rows, all_of);
}

// Inverts the flags and counts the kept rows. Example: flagged {0,1,0} gives mask {1,0,1} and n 2.
// The mask is shared, so blocks taken with one Keep share one mask pointer.
Keep keep_unflagged(const RowMask &flagged) {
    auto mask = std::make_shared<RowMask>(flagged.size());
    Py_ssize_t n = 0;
    for (size_t i = 0; i < flagged.size(); ++i) {
        std::uint8_t k = flagged[i] == 0;
        (*mask)[i] = k;
        n += k;
    }
    Keep keep;
    keep.flags = std::move(mask);
    keep.n = n;
    return keep;
}

// Copies the mask bytes straight into a bool array, so each entry must be 0 or 1.
nb::object mask_array(nb::handle np, const RowMask &m) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(m.size());
    nb::object arr = np.attr("zeros")(n, np.attr("bool_"));
    const tovrak::CheckedArray v(arr, tovrak::elem_bool, {n});
    v.require("np.zeros");
    if (!m.empty())
        std::memcpy(v.data(), m.data(), m.size());
    return arr;
}

// The Keep mask must cover all b.rows rows, and the block must not already be masked.
Block take_rows(nb::handle np, const Block &b, const Keep &keep, bool fill_zero) {
    require(static_cast<Py_ssize_t>(keep.mask().size()) == b.rows && !b.rows_mask,
            "internal error: row mask of the wrong length");
    // A lazy block is not copied: it records the mask, the new row count and fill_zero, which are
    // applied when it is read.
    if (b.lazy) {
        Block res = b;
        res.rows = keep.count();
        if (!res.constant)
            res.rows_mask = keep.flags;
        res.fill_zero = fill_zero;
        return res;
    }
    // fillna(0.0) applies only when a frame is kept. A bare array is just boolean-indexed.
    if (!b.native()) {
        nb::object sel = mask_array(np, keep.mask());
        if (b.frame.is_none())
            return of_array(np, b.vals[sel]);
        nb::object sub = b.frame.attr("loc")[sel];
        if (fill_zero)
            sub = sub.attr("fillna")(0.0);
        return of_frame(sub);
    }
    // a materialised float64/int64 array: gather the kept rows natively
    Py_ssize_t nk = keep.count();
    // The output is C-ordered nk by cols, so kept row r and column j land at byte (r * cols + j) *
    // 8.
    nb::object out = empty_2d(np, nk, b.cols, b.kind);
    {
        View src(b.vals);
        require(src.rows == b.rows && src.cols == b.cols,
                "internal error: a block of the wrong shape");
        const tovrak::CheckedArray dst(out, elem_of(b.kind), {nk, b.cols});
        dst.require("np.empty");
        char *const base = dst.as<char>();
        nb::gil_scoped_release rel;
        Py_ssize_t r = 0;
        for (Py_ssize_t i = 0; i < src.rows; ++i) {
            if (!keep.mask()[i])
                continue;
            for (Py_ssize_t j = 0; j < src.cols; ++j) {
                char *to = base + (r * b.cols + j) * 8;
                std::memcpy(to, src.base + i * src.rs + j * src.cs, 8);
                if (b.kind == Kind::F64 && fill_zero) {
                    double x;
                    std::memcpy(&x, to, 8);
                    if (std::isnan(x)) {
                        x = 0.0;
                        std::memcpy(to, &x, 8);
                    }
                }
            }
            ++r;
        }
    }
    return of_array(np, out);
}

// nan_seen is -1 on the numpy route, where NaN is not checked. Otherwise it is 1 if a NaN was
// written into the output, and 0 if not.
nb::object hstack(nb::handle np, const std::vector<Block> &blocks, int *nan_seen) {
    if (nan_seen)
        *nan_seen = -1;
    bool native = !blocks.empty();
    bool any_float = false;
    Py_ssize_t total = 0;
    for (const Block &b : blocks) {
        // One non-native block, a row-count mismatch or an empty list sends everything to
        // np.hstack.
        native = native && b.native() && b.rows == blocks[0].rows;
        any_float = any_float || b.kind == Kind::F64;
        total += b.cols;
    }
    if (!native) {
        nb::list pieces;
        for (const Block &b : blocks)
            pieces.append(materialize(np, b));
        return np.attr("hstack")(pieces);
    }
    // Example: an int64 block beside a float64 block gives a float64 matrix, with the integers
    // converted.
    const Kind out_kind = any_float ? Kind::F64 : Kind::I64;
    const Py_ssize_t rows = blocks[0].rows;
    nb::object out = empty_2d(np, rows, total, out_kind);
    std::vector<std::unique_ptr<View>> views;
    std::vector<ColumnRef> cols;
    for (const Block &b : blocks) {
        std::vector<ColumnRef> c = column_refs(b, views);
        cols.insert(cols.end(), c.begin(), c.end());
    }
    const tovrak::CheckedArray dst(out, elem_of(out_kind), {rows, total});
    dst.require("np.empty");
    // Each output row is `total` eight-byte cells, and column j sits at byte j * 8 of its row.
    const Py_ssize_t row_step = total * 8; // C order, 8-byte elements
    bool nan_found = false;
    {
        nb::gil_scoped_release rel;
        // chunks of rows, column by column inside a chunk: each column is gathered by a tight
        // loop while the chunk of output rows stays in cache
        std::vector<Cursor> cursors;
        // There is one cursor per distinct mask pointer. Columns sharing a Keep reuse the source
        // rows computed once per chunk. Unmasked and constant columns keep -1 and read rows r0 +
        // k.
        std::vector<int> cursor_of(cols.size(), -1);
        for (size_t j = 0; j < cols.size(); ++j) {
            if (!cols[j].mask || cols[j].constant)
                continue;
            for (size_t q = 0; q < cursors.size() && cursor_of[j] < 0; ++q)
                if (cursors[q].mask == cols[j].mask)
                    cursor_of[j] = static_cast<int>(q);
            if (cursor_of[j] < 0) {
                cursors.emplace_back();
                cursors.back().mask = cols[j].mask;
                cursor_of[j] = static_cast<int>(cursors.size() - 1);
            }
        }
        for (Py_ssize_t r0 = 0; r0 < rows; r0 += kChunk) {
            const Py_ssize_t n = std::min(kChunk, rows - r0);
            // Each cursor advances exactly once per chunk, before any gather, so all of its
            // columns read the same source rows.
            for (Cursor &cur : cursors)
                cur.advance(n);
            char *chunk = dst.as<char>() + r0 * row_step;
            for (size_t j = 0; j < cols.size(); ++j) {
                const Py_ssize_t *src_rows =
                    cursor_of[j] < 0 ? nullptr : cursors[static_cast<size_t>(cursor_of[j])].rows.data();
                nan_found |= gather_column(cols[j], src_rows, r0, n,
                                           chunk + static_cast<Py_ssize_t>(j) * 8, row_step, out_kind);
            }
        }
    }
    if (nan_seen)
        *nan_seen = nan_found ? 1 : 0;
    return out;
}

// A materialised block is returned as it stands. A lazy block with no columns becomes a (rows, 0)
// float64 array.
nb::object materialize(nb::handle np, const Block &b) {
    if (!b.lazy)
        return b.vals;
    if (b.cols == 0) // no column: pandas' float64 (rows, 0)
        return empty_2d(np, b.rows, 0, Kind::F64);
    return hstack(np, {b});
}

// NaN < 0 is false, so NaN never counts as negative. The native scan keeps visiting rows after a
// hit, but `found` short-circuits each later test.
bool any_negative(nb::handle np, const Block &b) {
    (void) np;
    if (b.native()) {
        std::vector<std::unique_ptr<View>> views;
        std::vector<ColumnRef> cols = column_refs(b, views);
        const std::uint8_t *mask = b.rows_mask ? b.rows_mask->data() : nullptr;
        bool found = false;
        nb::gil_scoped_release rel;
        for (const ColumnRef &c : cols)
            for_each_row(mask, b.rows, [&](Py_ssize_t, Py_ssize_t i) {
                found = found || (c.constant ? c.value < 0.0
                                  : c.kind == Kind::I64 ? c.i64_at(i) < 0 : c.f64_at(i) < 0.0);
            });
        return found;
    }
    nb::object src = b.frame.is_none() ? b.vals : b.frame;
    nb::object lt = nb::steal(PyObject_RichCompare(src.ptr(), nb::int_(0).ptr(), Py_LT));
    if (!lt.is_valid())
        throw nb::python_error();
    return any_true(np, lt, !b.frame.is_none());
}

// NaN values are skipped in each row's sum, as pandas' sum skips them by default. Example: the row
// {2, NaN, 3} with limit 4 sums to 5 and is reported.
bool any_row_sum_above(nb::handle np, const Block &b, double limit) {
    if (b.native()) {
        std::vector<std::unique_ptr<View>> views;
        std::vector<ColumnRef> cols = column_refs(b, views);
        const std::uint8_t *mask = b.rows_mask ? b.rows_mask->data() : nullptr;
        bool found = false;
        nb::gil_scoped_release rel;
        for_each_row(mask, b.rows, [&](Py_ssize_t, Py_ssize_t i) {
            double s = 0.0;
            for (const ColumnRef &c : cols) {
                double x = c.as_double_at(i);
                if (!std::isnan(x))
                    s += x;
            }
            found = found || s > limit;
        });
        return found;
    }
    // A bare array is wrapped in a DataFrame so the same axis-1 sum and NA-to-False reduction
    // apply.
    nb::object frame = b.frame.is_none() ? nb::module_::import_("pandas").attr("DataFrame")(b.vals)
                                         : b.frame;
    nb::object sums = frame.attr("sum")(nb::arg("axis") = 1);
    nb::object gt = nb::steal(PyObject_RichCompare(sums.ptr(), nb::float_(limit).ptr(), Py_GT));
    if (!gt.is_valid())
        throw nb::python_error();
    return any_true(np, gt, true);
}

nb::object as_float(nb::handle np, const Block &b) {
    // A native int64 block is materialised and converted; a float64 block is returned as
    // materialised.
    if (b.native()) {
        nb::object vals = materialize(np, b);
        return b.kind == Kind::F64 ? vals : vals.attr("astype")(np.attr("float64"));
    }
    std::string kind = nb::str(b.vals.attr("dtype").attr("kind")).c_str();
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f")
        return b.vals.attr("astype")(np.attr("float64"));
    // Anything else meets numpy's NaN test and joins float NaN, as the float matrix needs:
    // text and objects fail the test, dates and durations (whose NaT would otherwise become
    // an enormous number) cannot be joined with floats; both raise numpy's own TypeError.
    nb::object vals = np.attr("where")(np.attr("isnan")(b.vals), np.attr("nan"), b.vals);
    return vals.attr("astype")(np.attr("float64"));
}

// Half-open range [lo, hi); empty when hi <= lo.
std::vector<Py_ssize_t> positions(Py_ssize_t lo, Py_ssize_t hi) {
    std::vector<Py_ssize_t> out;
    for (Py_ssize_t p = lo; p < hi; ++p)
        out.push_back(p);
    return out;
}

// PyObject_Length returns -1 on failure, and that becomes a Python error.
Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

Py_ssize_t ncols(nb::handle frame) { return length(frame.attr("columns")); }

nb::object working_frame(const Call &call) {
    // The shallow copy lets `insert` add IDX at position 0 without changing call.y_df's columns.
    // pandas' insert raises if an "IDX" column already exists.
    nb::object df = call.y_df.attr("copy")(nb::arg("deep") = false);
    df.attr("insert")(0, "IDX", call.ind);
    return df;
}

// A table with unique columns returns at once. Otherwise the call stops at the first listed label
// that occurs more than once among the table's columns.
void refuse_repeated(Call &call, nb::handle labels) {
    nb::object columns = call.y_df.attr("columns");
    if (tovrak::truth(columns.attr("is_unique")))
        return;
    nb::object repeated = columns[columns.attr("duplicated")()];
    for (nb::handle label : labels) {
        int r = PySequence_Contains(repeated.ptr(), label.ptr());
        if (r < 0)
            throw nb::python_error();
        if (r)
            call.stop("Response must not repeat the column '" + to_utf8(nb::str(label)) + "'.");
    }
}

// PyNumber_Long truncates like int(). A value beyond long long saturates to LLONG_MAX / 4 or
// LLONG_MIN / 4; for example, 2**70 gives LLONG_MAX / 4.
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
