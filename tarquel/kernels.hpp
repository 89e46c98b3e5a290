// Native kernels of tovrak.tarquel: plain C++ on Eigen matrices, no Python objects.
// Everything here may run with the interpreter's lock released, on several threads at once (no
// shared mutable state).
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "linalg/nullspace.hpp"

namespace tovrak {
namespace tarquel {

using RowMat = tovrak::RowMat;
using Index = Eigen::Index;

// ---------------------------------------------------------------------------------------------
// Call with the interpreter's lock held before running the kernels below (cheap after the first
// call): it loads the optimised LAPACK routines the factorisations use when they are available.
void prepare_kernels();

// ---------------------------------------------------------------------------------------------
// Graph Laplacian Q = D - A of an adjacency matrix (diagonal of A ignored, degrees = row sums
// of A without its diagonal). Requires a square matrix.
RowMat laplacian(const Eigen::Ref<const RowMat> &adj);

// ---------------------------------------------------------------------------------------------
// Connected components of the off-diagonal nonzero pattern of Q (|Q[u,v]| > 0, u != v; NaN links
// nothing), read row by row and not symmetrised; columns past the last row are not read (the
// binding reports a link to them as an error). Components are sorted, in the order of their
// smallest node.
std::vector<std::vector<Index>> connected_components(const Eigen::Ref<const RowMat> &Q);

// ---------------------------------------------------------------------------------------------
// Cholesky log-determinant with the retry of `sparse_det_bym`: factorise R (lower triangle read);
// if that fails, factorise R + 1e-12 I instead.
enum class CholStatus { First, Retry, Failed };
// R must be exactly symmetric (NullSpace::project makes it so) and may be overwritten. On
// First/Retry `logdet` = 2 sum(log(diag L)) and R holds the factor; on Failed (also for a
// non-finite entry, without factorising) `logdet` is untouched, R's contents are unspecified and
// the caller raises the linear-algebra error.
CholStatus chol_logdet_retry_inplace(RowMat &R, double &logdet);

// Projected, regularised matrix of `sparse_det_bym`:
//   R = U^T (Q + eps * mean(diag Q) * I) U,  U an orthonormal basis of null(A).
// Q must be n x n and symmetric; the result is exactly symmetric.
RowMat projected_matrix(const Eigen::Ref<const RowMat> &Q, const NullSpace &ns, double eps);

// The whole native `sparse_det_bym` once Q and A are known:
//   log det(U^T (Q + eps * mean(diag Q) * I) U) with the Cholesky retry.
// Returns the status; on Failed, `R_out` (if given) receives R for the caller's error path.
CholStatus constrained_logdet(const Eigen::Ref<const RowMat> &Q, const Eigen::Ref<const RowMat> &A,
                              double eps, double &logdet, RowMat *R_out = nullptr);

// Same, with a null-space basis computed once and reused (A fixed across calls):
CholStatus constrained_logdet(const Eigen::Ref<const RowMat> &Q, const NullSpace &ns, double eps,
                              double &logdet, RowMat *R_out = nullptr);

} // namespace tarquel
} // namespace tovrak
