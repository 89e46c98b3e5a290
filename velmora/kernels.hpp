// Numeric kernels of the response writer: plain C++ over float64 buffers, no Python objects.
// Strides are in bytes, so any numpy layout (C order, Fortran order, slices) can be walked.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::kernels {

// A two-dimensional float64 view: element (i, j) sits at base + i*rs + j*cs.
struct Strided2D {
    const char *base = nullptr;
    std::ptrdiff_t rows = 0, cols = 0;
    std::ptrdiff_t rs = 0, cs = 0;
    double at(std::ptrdiff_t i, std::ptrdiff_t j) const {
        double v;
        std::memcpy(&v, base + i * rs + j * cs, sizeof v);
        return v;
    }
};

// Linear-predictor scale clean-up in place: NaN -> 0, negative -> 0 (+inf stays).
// Returns the largest element afterwards, 0.0 for an empty buffer.
inline double clamp_scale(double *p, std::size_t n) {
    double mx = 0.0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        double v = p[i];
        if (!(v > 0.0)) // NaN, negative values and -0.0 all become +0.0
            v = 0.0;
        p[i] = v;
        if (!any || v > mx) {
            mx = v;
            any = true;
        }
    }
    return any ? mx : 0.0;
}

// True when any of n contiguous values is NaN.
inline bool any_nan_contiguous(const double *p, std::size_t n) {
    constexpr std::size_t block = 4096;
    for (std::size_t start = 0; start < n; start += block) {
        std::size_t end = start + block < n ? start + block : n;
        bool bad = false;
        for (std::size_t i = start; i < end; ++i)
            bad |= (p[i] != p[i]);
        if (bad)
            return true;
    }
    return false;
}

// True when the view covers one contiguous block (C or Fortran order, or at most one element).
inline bool is_contiguous(const Strided2D &m) {
    const std::ptrdiff_t e = sizeof(double);
    if (m.rows * m.cols <= 1)
        return true;
    if (m.cols == 1)
        return m.rs == e;
    if (m.rows == 1)
        return m.cs == e;
    return (m.cs == e && m.rs == e * m.cols) || (m.rs == e && m.cs == e * m.rows);
}

// True when any element of the view is NaN.
inline bool any_nan(const Strided2D &m) {
    if (is_contiguous(m))
        return any_nan_contiguous(reinterpret_cast<const double *>(m.base),
                                  static_cast<std::size_t>(m.rows * m.cols));
    for (std::ptrdiff_t i = 0; i < m.rows; ++i)
        for (std::ptrdiff_t j = 0; j < m.cols; ++j)
            if (std::isnan(m.at(i, j)))
                return true;
    return false;
}

// Row numbers whose value in column `col` is not NaN, in order, into idx (room for m.rows);
// returns their count.
inline std::ptrdiff_t kept_rows(const Strided2D &m, std::ptrdiff_t col, std::ptrdiff_t *idx) {
    std::ptrdiff_t kept = 0;
    for (std::ptrdiff_t i = 0; i < m.rows; ++i)
        if (!std::isnan(m.at(i, col)))
            idx[kept++] = i;
    return kept;
}

// Copy the rows idx[0..kept) of m, in that order, into `out` (C order, kept x m.cols values).
inline void copy_rows(const Strided2D &m, const std::ptrdiff_t *idx, std::ptrdiff_t kept,
                      double *out) {
    for (std::ptrdiff_t r = 0; r < kept; ++r)
        for (std::ptrdiff_t j = 0; j < m.cols; ++j)
            *out++ = m.at(idx[r], j);
}

// One piece of a column binding: a rows x cols block of float64 or int64 values.
struct Piece {
    const char *base = nullptr;
    std::ptrdiff_t cols = 0;
    std::ptrdiff_t rs = 0, cs = 0;
    bool is_int = false; // int64 values
};

// Place `piece` into columns [offset, offset + piece.cols) of the C-order rows x out_cols
// matrix `out` (T is double or int64_t; int64 values are converted as numpy converts them).
template <typename T>
void place_piece(const Piece &piece, std::ptrdiff_t rows, T *out, std::ptrdiff_t out_cols,
                 std::ptrdiff_t offset) {
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        T *dst = out + i * out_cols + offset;
        const char *src = piece.base + i * piece.rs;
        for (std::ptrdiff_t j = 0; j < piece.cols; ++j) {
            if (piece.is_int) {
                std::int64_t v;
                std::memcpy(&v, src + j * piece.cs, sizeof v);
                dst[j] = static_cast<T>(v);
            } else {
                double v;
                std::memcpy(&v, src + j * piece.cs, sizeof v);
                dst[j] = static_cast<T>(v);
            }
        }
    }
}

// Read element (i, j) of a piece as T.
template <typename T> inline T piece_at(const Piece &p, std::ptrdiff_t i, std::ptrdiff_t j) {
    const char *src = p.base + i * p.rs + j * p.cs;
    if (p.is_int) {
        std::int64_t v;
        std::memcpy(&v, src, sizeof v);
        return static_cast<T>(v);
    }
    double v;
    std::memcpy(&v, src, sizeof v);
    return static_cast<T>(v);
}

// Rows (of `rows`) whose value in column j of piece `p` is not NaN; an int64 piece has no NaN.
inline std::ptrdiff_t count_present(const Piece &p, std::ptrdiff_t j, std::ptrdiff_t rows) {
    if (p.is_int)
        return rows;
    std::ptrdiff_t kept = 0;
    for (std::ptrdiff_t i = 0; i < rows; ++i)
        kept += !std::isnan(piece_at<double>(p, i, j));
    return kept;
}

// Row numbers (of `rows`) whose value in column j of piece `p` is not NaN, in order.
inline std::ptrdiff_t present_rows(const Piece &p, std::ptrdiff_t j, std::ptrdiff_t rows,
                                   std::ptrdiff_t *idx) {
    std::ptrdiff_t kept = 0;
    if (p.is_int) {
        for (std::ptrdiff_t i = 0; i < rows; ++i)
            idx[kept++] = i;
        return kept;
    }
    const char *col = p.base + j * p.cs;
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        double v;
        std::memcpy(&v, col + i * p.rs, sizeof v);
        if (!std::isnan(v))
            idx[kept++] = i;
    }
    return kept;
}

// Column j of piece p at the rows idx[0..kept) into the C-order matrix `out` (total columns)
// at column `at`. Returns whether a NaN was written.
template <typename Src, typename T>
bool gather_column(const Piece &p, std::ptrdiff_t j, const std::ptrdiff_t *idx,
                   std::ptrdiff_t kept, T *out, std::ptrdiff_t total, std::ptrdiff_t at) {
    const char *col = p.base + j * p.cs;
    bool nan_seen = false;
    T *dst = out + at;
    for (std::ptrdiff_t r = 0; r < kept; ++r) {
        Src v;
        std::memcpy(&v, col + idx[r] * p.rs, sizeof v);
        T t = static_cast<T>(v);
        nan_seen |= (t != t);
        dst[r * total] = t;
    }
    return nan_seen;
}

// Bind the pieces side by side at the rows idx[0..kept) into `out`. Returns whether a NaN
// was written (always false for T = int64).
template <typename T>
bool place_rows(const Piece *parts, std::size_t count, const std::ptrdiff_t *idx,
                std::ptrdiff_t kept, T *out, std::ptrdiff_t total) {
    bool nan_seen = false;
    std::ptrdiff_t at = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Piece &p = parts[k];
        for (std::ptrdiff_t j = 0; j < p.cols; ++j, ++at)
            nan_seen |= p.is_int ? gather_column<std::int64_t>(p, j, idx, kept, out, total, at)
                                 : gather_column<double>(p, j, idx, kept, out, total, at);
    }
    return nan_seen;
}

} // namespace velmora::kernels
