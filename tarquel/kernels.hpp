// Native kernels of tovrak.tarquel: plain C++ on Eigen matrices, no Python objects.
// Everything here may run with the interpreter's lock released, on several threads at once (no
// shared mutable state).
#pragma once

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "tarquel/nullspace.hpp"

namespace tovrak {
namespace tarquel {

using RowMat = tovrak::RowMat;
using Index = Eigen::Index;

// ---------------------------------------------------------------------------------------------
// Call with the interpreter's lock held before running the kernels below (cheap after the first
// call): it loads the optimised LAPACK routines the factorisations use when they are available.
void prepare_kernels();

// ---------------------------------------------------------------------------------------------
// Worker-thread count.
//
// The rule of `_get_num_threads` on given texts: `tovrak` is TOVRAK_NUM_THREADS (nullptr when
// unset), `omp` is OMP_NUM_THREADS; the first non-empty of them, parsed like int(text), gives
// max(value, 1); a text that is not an integer falls through to the processor count `cpu`
// (<= 0 meaning unknown), clamped to 1..8.
int num_threads_rule(const char *tovrak, const char *omp, long cpu);
// The same rule on the process environment and std::thread::hardware_concurrency().
int get_num_threads();
// Parse `text` as int() would (surrounding white space, optional sign, digits with single
// underscores between them); false when it is not an integer or does not fit in a long long.
bool parse_int_like_python(const std::string &text, long long &out);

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

// Constraint summary of `bym_constr_internal`, in plain form.
struct ConstraintSummary {
    long long rankdef = 0;
    RowMat A;                   // k x n constraint rows
    Eigen::VectorXd e;          // right-hand side (zeros when adjusting, [1.0] when not)
    std::vector<long long> cc_n;  // component sizes, in component order
    long long cc_n1 = 0;        // singletons
    long long cc_n2 = 0;        // components of two or more nodes
};
ConstraintSummary constraints_from_components(const std::vector<std::vector<Index>> &comps,
                                              Index n, bool adjust_for_con_comp);
ConstraintSummary bym_constraints(const Eigen::Ref<const RowMat> &Q, bool adjust_for_con_comp);

// ---------------------------------------------------------------------------------------------
// Cholesky log-determinant with the retry of `sparse_det_bym`: factorise R (lower triangle read);
// if that fails, factorise R + 1e-12 I instead.
enum class CholStatus { First, Retry, Failed };
// On First/Retry `logdet` = 2 sum(log(diag L)). On Failed, `logdet` is untouched and the caller
// raises the linear-algebra error (the binding does so through numpy on R + 1e-12 I).
// A non-finite entry in R counts as Failed without factorising.
CholStatus chol_logdet_retry(const Eigen::Ref<const RowMat> &R, double &logdet);

// The same on a matrix that may be overwritten: R must be exactly symmetric (NullSpace::project
// makes it so). On First/Retry R holds the factor; on Failed its contents are unspecified.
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
