// Float64 matrices between numpy and Eigen, shared by tovrak.tarquel and tovrak.zorvat.
#pragma once

#include <Eigen/Dense>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>

#include "common/native_array.hpp"

namespace tovrak {

// Copy of a two-dimensional numpy float64 array (any strides) into `out`; false for anything
// else, with `out` then left as it was. The values are copied bytewise, so an array whose
// elements are not aligned (numpy makes them at any byte offset) is read as well.
inline bool read_f64_matrix(nanobind::handle obj,
                            Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> &out) {
    namespace nb = nanobind;
    using Index = Eigen::Index;
    if (!nb::ndarray_check(obj))
        return false;
    nb::ndarray<const double, nb::device::cpu> arr;
    if (!nb::try_cast(obj, arr, false) || arr.ndim() != 2)
        return false;
    const Index r = static_cast<Index>(arr.shape(0)), c = static_cast<Index>(arr.shape(1));
    // strides in bytes
    const int64_t s0 = arr.stride(0) * int64_t(sizeof(double));
    const int64_t s1 = arr.stride(1) * int64_t(sizeof(double));
    const char *p = reinterpret_cast<const char *>(arr.data());
    out.resize(r, c);
    if (r * c == 0)
        return true;
    if (s1 == int64_t(sizeof(double)) && s0 == c * s1) {
        std::memcpy(out.data(), p, static_cast<size_t>(r * c) * sizeof(double));
    } else {
        for (Index i = 0; i < r; ++i)
            for (Index j = 0; j < c; ++j)
                std::memcpy(&out(i, j), p + i * s0 + j * s1, sizeof(double));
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
