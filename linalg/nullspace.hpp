// Null space of a constraint matrix: the Python-facing routine (numpy's full SVD, so callers see
// numpy's basis) and a native kernel for the places where only the subspace matters.
//
// This header and linalg/nullspace.cpp are built into both tovrak.tarquel and tovrak.zorvat.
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
    // The singular values of A scaled by the power of two that brings its largest magnitude into
    // [0.5, 1) (descending; min(k, n) of them, none when A has no rows). They come from the SVD of
    // the square triangular factor of A's QR decomposition, which has the same singular values.
    const Eigen::VectorXd &singular_values() const { return s_; }

    // U^T X U (m x m) for an n x n matrix X. With `symmetric` (X symmetric) the result is made
    // exactly symmetric from its computed lower triangle.
    RowMat project(const Eigen::Ref<const RowMat> &X, bool symmetric = true) const;
    // U Y U^T (n x n) for an m x m matrix Y; `symmetric` as for project.
    RowMat expand(const Eigen::Ref<const RowMat> &Y, bool symmetric = true) const;
    // The same written into `out` (n x n, any contents on entry).
    void expand_into(const Eigen::Ref<const RowMat> &Y, Eigen::Ref<RowMat> out,
                     bool symmetric = true) const;
    // U itself (n x m).
    RowMat basis() const;

private:
    // H = I - V T V^T, the product of the Householder reflections (compact WY form).
    // Returns H^T X H (or H X H^T when `transposed`).
    RowMat sandwich(const Eigen::Ref<const RowMat> &X, bool transposed) const;

    Eigen::Index n_ = 0, r_ = 0, k_ = 0;
    int kind_ = 0;  // 0: identity, 1: Householder reflections + W, 2: explicit G
    RowMat V_;      // kind 1: n x k unit lower trapezoidal Householder vectors
    RowMat T_;      // kind 1: k x k upper triangular factor of the WY form
    RowMat W_;      // kind 1: k x k left singular vectors of the triangular factor of A^T
    RowMat G_;      // kind 2: explicit n x n orthogonal matrix, U = trailing m columns
    Eigen::VectorXd s_;
};

// Whether the implicit basis pays off for k constraints on n nodes. Each projection costs
// O(k n^2) in products on one thread; with many constraints the library road, whose dense
// factorisations and products run on all of the optimised library's threads, is faster.
inline bool few_constraints(Eigen::Index k, Eigen::Index n) { return k <= 8 || 10 * k <= n; }

// Raises ValueError "<what> must not contain infs or NaNs" when A, converted by `np.asarray` as
// numpy's decomposition converts it, is an array of two or more dimensions holding an infinity or
// a NaN. Every constraint matrix passes here before it reaches a decomposition: numpy's SVD may
// never return on such a matrix, and where it does, a NaN singular value makes the rank 0 and
// silently drops the constraints. Conversion errors pass through; what converts to no array, and
// arrays whose elements cannot be infinite (integers, objects, ...), are left to the callers'
// own steps.
void require_finite_matrix(nanobind::handle np, nanobind::handle A, const char *what);

// `_nullspace(A, rtol=1e-12)` as the module functions expose it: numpy's full SVD, called
// through the numpy module `np` given (the module's own binding of the name at call time).
nanobind::object nullspace_py(nanobind::handle np, nanobind::handle A, nanobind::handle rtol);

// Its docstring.
extern const char *const kNullspaceDoc;

} // namespace tovrak
