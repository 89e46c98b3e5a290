// Null space of a constraint matrix: the Python-facing routine (numpy's full SVD, so callers see
// numpy's basis) and a native kernel for the places where only the subspace matters.
//
// This header and tarquel/nullspace.cpp are built into both tovrak.tarquel and tovrak.zorvat.
#pragma once

#include <Eigen/Dense>
#include <nanobind/nanobind.h>

namespace tovrak {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Orthonormal basis U (n x m, m = n - r) of {x : A x = 0} for a k x n constraint matrix A, where r
// counts the singular values of A strictly above rtol times the largest (A with no rows: U = I).
//
// The basis is held implicitly as G = H * blockdiag(W, I), H a product of Householder
// reflections and W a small orthogonal matrix, U being the trailing m columns of G; projecting an
// n x n matrix onto the null space then costs O(k n^2) instead of two dense n x n x m products.
// Any orthonormal basis of the subspace gives the same log-determinants and generalized
// inverses, so this basis need not be numpy's.
class NullSpace {
public:
    NullSpace(const Eigen::Ref<const RowMat> &A, double rtol = 1e-12);

    Eigen::Index n() const { return n_; }
    Eigen::Index rank() const { return r_; }
    Eigen::Index dim() const { return n_ - r_; }

    // U^T X U (m x m) for an n x n matrix X.
    RowMat project(const Eigen::Ref<const RowMat> &X) const;
    // U Y U^T (n x n) for an m x m matrix Y.
    RowMat expand(const Eigen::Ref<const RowMat> &Y) const;
    // U itself (n x m).
    RowMat basis() const;

private:
    // X <- G^T X G, in place (n x n).
    void to_rotated(RowMat &X) const;
    // X <- G X G^T, in place (n x n).
    void from_rotated(RowMat &X) const;

    Eigen::Index n_ = 0, r_ = 0;
    int kind_ = 0;        // 0: identity, 1: Householder reflections + W, 2: explicit G
    RowMat hh_;           // kind 1: the compact Householder QR of A^T (n x k)
    Eigen::VectorXd hc_;  // kind 1: its Householder coefficients
    RowMat W_;            // kind 1: k x k left singular vectors of the triangular factor
    RowMat G_;            // kind 2: explicit n x n orthogonal matrix
};

// `_nullspace(A, rtol=1e-12)` as the module functions expose it: numpy's full SVD, called
// through the numpy module `np` given (the module's own binding of the name at call time).
nanobind::object nullspace_py(nanobind::handle np, nanobind::handle A, nanobind::handle rtol);

} // namespace tovrak
