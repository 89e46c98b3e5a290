// Float64 matrices between numpy and Eigen, shared by tovrak.tarquel and tovrak.zorvat.
#pragma once

#include <Eigen/Dense>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

#include "common/native_array.hpp"

namespace tovrak {

// Copy of a two-dimensional numpy float64 array (any strides) into `out`; false for anything
// else, with `out` then left as it was.
inline bool read_f64_matrix(nanobind::handle obj,
                            Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> &out) {
    namespace nb = nanobind;
    using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using Index = Eigen::Index;
    if (!nb::ndarray_check(obj))
        return false;
    nb::ndarray<const double, nb::device::cpu> arr;
    if (!nb::try_cast(obj, arr, false) || arr.ndim() != 2)
        return false;
    const Index r = static_cast<Index>(arr.shape(0)), c = static_cast<Index>(arr.shape(1));
    const int64_t s0 = arr.stride(0), s1 = arr.stride(1);
    const double *p = arr.data();
    out.resize(r, c);
    if (s1 == 1 && s0 == c) {
        out = Eigen::Map<const RowMat>(p, r, c);
    } else {
        for (Index i = 0; i < r; ++i)
            for (Index j = 0; j < c; ++j)
                out(i, j) = p[i * s0 + j * s1];
    }
    return true;
}

// A new C-ordered numpy float64 array holding a copy of M.
inline nanobind::object to_numpy(
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> &M) {
    using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    NativeArray<double> out({static_cast<size_t>(M.rows()), static_cast<size_t>(M.cols())});
    Eigen::Map<RowMat>(out.data(), M.rows(), M.cols()) = M;
    return out.to_numpy();
}

} // namespace tovrak
