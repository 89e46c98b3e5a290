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
        if (std::isnan(v) || v < 0.0)
            v = 0.0;
        p[i] = v;
        if (!any || v > mx) {
            mx = v;
            any = true;
        }
    }
    return any ? mx : 0.0;
}

// True when any element of the view is NaN.
inline bool any_nan(const Strided2D &m) {
    for (std::ptrdiff_t i = 0; i < m.rows; ++i)
        for (std::ptrdiff_t j = 0; j < m.cols; ++j)
            if (std::isnan(m.at(i, j)))
                return true;
    return false;
}

// Number of rows whose value in column `col` is not NaN.
inline std::ptrdiff_t count_kept_rows(const Strided2D &m, std::ptrdiff_t col) {
    std::ptrdiff_t kept = 0;
    for (std::ptrdiff_t i = 0; i < m.rows; ++i)
        kept += !std::isnan(m.at(i, col));
    return kept;
}

// Copy the rows whose value in column `col` is not NaN, in order, into `out`
// (C order, room for count_kept_rows() rows of m.cols values).
inline void copy_kept_rows(const Strided2D &m, std::ptrdiff_t col, double *out) {
    for (std::ptrdiff_t i = 0; i < m.rows; ++i) {
        if (std::isnan(m.at(i, col)))
            continue;
        for (std::ptrdiff_t j = 0; j < m.cols; ++j)
            *out++ = m.at(i, j);
    }
}

} // namespace velmora::kernels
