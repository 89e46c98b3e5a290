// Native kernels of tovrak.zorvat: plain C++ on Eigen matrices, no Python objects.
//
// The native road only serves inputs on which it gives numpy's answer to rounding. Whenever
// numpy's own steps could decide differently (a matrix so close to singular that numpy's LU may
// meet an exactly zero pivot and raise, or a constraint matrix with a singular value within
// rounding of the rank tolerance), the kernels decline and the caller takes numpy's road.
#pragma once

#include <Eigen/Dense>

#include "linalg/nullspace.hpp"

namespace tovrak {
namespace zorvat {

using RowMat = tovrak::RowMat;

// Inverse of a square matrix, in place: by Cholesky when `symmetric` and positive definite, by
// LU with partial pivoting otherwise. Returns false (M then in an unspecified state) when the
// factorisation meets an exactly zero pivot, or when the result shows M to be numerically
// singular: max(||M||_1, scale) ||M^-1||_1 max(n, size) eps above kNearSingular, or a
// non-finite inverse. numpy's inversion must then decide (it raises for an exactly zero pivot of
// its own LU, which a different factorisation of the same nearly singular matrix need not
// meet). `scale` and `size` describe the matrix M was computed from, when its rounding errors
// are of that matrix's size rather than M's.
bool invert(RowMat &M, bool symmetric, double scale = 0.0, Eigen::Index size = 0);

// The 1-norm condition number times n eps above which `invert` declines. Exactly singular
// matrices give values of order 1 and above; numpy's LU can only meet an exact zero pivot on a
// matrix within rounding of a singular one.
constexpr double kNearSingular = 0.25;

// True when no singular value s of a k x n matrix (descending) lies within rounding of rtol
// times the largest, so that any backward-stable decomposition (numpy's included) finds the same
// rank. `size` is max(k, n).
bool rank_is_clear(const Eigen::VectorXd &s, double rtol, Eigen::Index size);

enum class Status { Ok, Declined };

// Sigma = U (U^T (Q + jitter I) U)^-1 U^T written into `out` (n x n), U an orthonormal basis
// of null(A) (rtol 1e-12); jitter = 1e-12 * trace(Q) / n when `default_jitter`. No free
// direction: Sigma = 0. Q is n x n and finite, A is k x n and finite; `symmetric` says Q is
// exactly symmetric. Declined (`out` then holds no result): the rank of A is not clear at the
// tolerance, or the projected matrix is numerically singular (see `invert`).
Status constrained_inverse_into(const Eigen::Ref<const RowMat> &Q, const Eigen::Ref<const RowMat> &A,
                                bool default_jitter, double jitter, bool symmetric,
                                Eigen::Ref<RowMat> out);

} // namespace zorvat
} // namespace tovrak
