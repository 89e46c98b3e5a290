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

// x when x > 0, else +0.0 (NaN, negative values, -0.0): a mask, not a branch, since the signs
// of a scale vector are often unpredictable.
inline double positive_or_zero(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof x);
    bits &= std::uint64_t{0} - static_cast<std::uint64_t>(x > 0.0);
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Linear-predictor scale clean-up: out[i] = in[i], with NaN and negative values (-0.0 and
// -inf included) written as +0.0; +inf stays. `in` is read `stride` bytes apart and may be
// `out` itself. Returns the largest value written, 0.0 when n is 0.
inline double clamp_scale(const char *in, std::ptrdiff_t stride, double *out, std::size_t n) {
    // Every value written is >= +0.0, so 0.0 is the neutral start of the maximum; four running
    // maxima keep the loop free of a serial dependency.
    double mx[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    if (stride == sizeof(double)) {
        for (; i + 4 <= n; i += 4)
            for (std::size_t k = 0; k < 4; ++k) {
                double v;
                std::memcpy(&v, in + (i + k) * sizeof v, sizeof v);
                v = positive_or_zero(v);
                out[i + k] = v;
                mx[k] = v > mx[k] ? v : mx[k];
            }
    }
    for (; i < n; ++i) {
        double v;
        std::memcpy(&v, in + static_cast<std::ptrdiff_t>(i) * stride, sizeof v);
        v = positive_or_zero(v);
        out[i] = v;
        mx[0] = v > mx[0] ? v : mx[0];
    }
    double a = mx[0] > mx[1] ? mx[0] : mx[1], b = mx[2] > mx[3] ? mx[2] : mx[3];
    return a > b ? a : b;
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

} // namespace velmora::kernels
