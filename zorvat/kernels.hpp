// Native kernels of tovrak.zorvat: plain C++ on Eigen matrices, no Python objects.
#pragma once

#include <Eigen/Dense>

#include "tarquel/nullspace.hpp"

namespace tovrak {
namespace zorvat {

using RowMat = tovrak::RowMat;

// Inverse of a square matrix, in place: by Cholesky when `symmetric` and positive definite, by
// LU with partial pivoting otherwise. Returns false when the LU meets an exactly zero pivot (the
// matrix is then in an unspecified state).
bool invert(RowMat &M, bool symmetric);

enum class Status { Ok, Singular };

struct Result {
    Status status = Status::Ok;
    RowMat Sigma;  // Ok: the n x n generalized inverse
    RowMat U, S;   // Singular: the basis and the projected matrix that could not be inverted
};

// Sigma = U (U^T (Q + jitter I) U)^-1 U^T, U an orthonormal basis of null(A) (rtol 1e-12);
// jitter = 1e-12 * trace(Q) / n when `default_jitter`. No free direction: Sigma = 0.
// Q is n x n and finite, A is k x n and finite; `symmetric` says Q is exactly symmetric.
Result constrained_inverse(const RowMat &Q, const RowMat &A, bool default_jitter, double jitter,
                           bool symmetric);

// The same with Sigma written into `out` (n x n). On Singular, `U` and `S` receive the basis and
// the projected matrix, and `out` holds no result.
Status constrained_inverse_into(const Eigen::Ref<const RowMat> &Q, const Eigen::Ref<const RowMat> &A,
                                bool default_jitter, double jitter, bool symmetric,
                                Eigen::Ref<RowMat> out, RowMat &U, RowMat &S);

} // namespace zorvat
} // namespace tovrak
