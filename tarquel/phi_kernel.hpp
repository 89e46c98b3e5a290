// Native kernels of the mixing-parameter priors: plain C++ on Eigen, no Python objects.
// Everything here may run with the interpreter's lock released.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <exception>
#include <functional>
#include <vector>

namespace tovrak {
namespace tarquel {
namespace phi {

using Index = Eigen::Index;
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// ---------------------------------------------------------------------------------------------
// Eigenvalue mode.
//
// For every grid value p = phi[j]:
//   aa = n * p * gamma_invm1,   bb = sum_i log1p(p * phi_s[i]),
//   d[j] = sqrt(aa - bb) when aa >= bb, NaN otherwise (a NaN on the way gives NaN).
// `n` is the number of eigenvalues; `phi_s` may have another length (it is the caller's vector).
void eigen_mode_distances(const double *phi, Index ngrid, const double *phi_s, Index len,
                          double n, double gamma_invm1, double *d);

// ---------------------------------------------------------------------------------------------
// Graph mode: the constrained log-determinants of Qs + c I for many shifts c.
//
// With U an orthonormal basis of the null space of the constraints and M = U^T Qs U, every
//   log det(U^T (Qs + c I + eps * mean(diag(Qs + c I)) I) U) = sum_i log(lambda_i(M) + tau(c)),
//   tau(c) = c + eps * mean(diag(Qs + c I)),
// so one symmetric eigendecomposition of M serves every shift. A Cholesky factorisation of that
// matrix succeeds whenever its smallest eigenvalue exceeds a rounding margin; below the margin
// the shift is done the long way: Cholesky of M + tau I, and on failure of M + (tau + 1e-12) I.
class ShiftedLogdet {
public:
    // M: the projected matrix (m x m, symmetric, lower triangle read); qdiag: the diagonal of Qs
    // (length n); eps: the relative ridge factor.
    ShiftedLogdet(RowMat M, Eigen::VectorXd qdiag, double eps);

    // False when M or its eigenvalues are not all finite (the caller then takes another road).
    bool usable() const { return usable_; }

    enum class Status { Ok, NotPositiveDefinite };
    // log det for the shift c (c = 0 gives the log-determinant of Qs itself).
    Status logdet(double c, double &out) const;

    Index dim() const { return M_.rows(); }

    // True when the ridge of the shift c, c + eps * mean(diag(Qs + c I)), is a finite number
    // (computed as logdet computes it).
    bool finite_ridge(double c) const { return std::isfinite(ridge(c)); }

private:
    double ridge(double c) const;

    RowMat M_;
    Eigen::VectorXd qdiag_;
    Eigen::VectorXd lambda_;  // eigenvalues of M, ascending
    double eps_ = 0.0;
    double lam_abs_max_ = 0.0;
    bool usable_ = false;
};

// True when X is square, exactly symmetric and finite.
bool finite_and_symmetric(const Eigen::Ref<const RowMat> &X);

// ---------------------------------------------------------------------------------------------
// Runs task(i) for i = 0 .. count - 1, handing out the indices in increasing order, on up to
// `nthreads` worker threads (on the calling thread when nthreads <= 1). Once a task throws, no
// further index is handed out; the tasks already running finish. Every thread is joined before
// the function returns. Returns the smallest index whose task threw, or -1, with its exception.
Index run_tasks(Index count, int nthreads, const std::function<void(Index)> &task,
                std::exception_ptr &error);

} // namespace phi
} // namespace tarquel
} // namespace tovrak
