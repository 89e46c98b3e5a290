// Native kernels of tovrak.zorvat (see kernels.hpp).
#include "zorvat/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "linalg/dense.hpp"

namespace tovrak {
namespace zorvat {

namespace {

double norm1(const Eigen::Ref<const RowMat> &M) {
    if (M.size() == 0)
        return 0.0;
    return M.cwiseAbs().colwise().sum().maxCoeff();
}

} // namespace

bool invert(RowMat &M, bool symmetric, double scale, Eigen::Index size) {
    const Eigen::Index n = M.rows();
    if (n == 0)
        return true;
    const double normM = std::max(norm1(M), scale);
    bool ok = false;
    if (symmetric) {
        RowMat L = M;
        if (dense::cholesky_lower(L)) {
            dense::inverse_from_cholesky(L);
            M.swap(L);
            ok = true;
        }
    }
    if (!ok && !dense::lu_inverse(M))
        return false;
    const double kappa = normM * norm1(M) * static_cast<double>(std::max(n, size)) *
                         std::numeric_limits<double>::epsilon();
    return kappa <= kNearSingular;  // false for NaN and infinity too
}

bool rank_is_clear(const Eigen::VectorXd &s, double rtol, Eigen::Index size) {
    if (s.size() == 0 || !(s(0) > 0.0))
        return true;  // an all-zero A: every decomposition gives exact zeros, rank 0
    const double thr = rtol * s(0);
    const double band = 16.0 * std::sqrt(static_cast<double>(size)) *
                        std::numeric_limits<double>::epsilon() * s(0);
    for (Eigen::Index i = 0; i < s.size(); ++i)
        if (std::abs(s(i) - thr) <= band)
            return false;
    return true;
}

Status constrained_inverse_into(const Eigen::Ref<const RowMat> &Q, const Eigen::Ref<const RowMat> &A,
                                bool default_jitter, double jitter, bool symmetric,
                                Eigen::Ref<RowMat> out) {
    const Eigen::Index n = Q.rows();
    const double rtol = 1e-12;
    if (!few_constraints(A.rows(), n))
        return Status::Declined;
    NullSpace ns(A, rtol);
    if (!rank_is_clear(ns.singular_values(), rtol, std::max(A.rows(), n)))
        return Status::Declined;
    if (ns.dim() == 0) {
        out.setZero();
        return Status::Ok;
    }
    if (default_jitter)
        jitter = 1e-12 * Q.diagonal().sum() / static_cast<double>(n);
    // S carries the rounding of the n x n products that formed it: its own norm is no measure
    // of how close to singular it is (a 1 x 1 S of pure rounding has condition number 1).
    const double scale = norm1(Q) + std::abs(jitter);
    // U^T (Q + jitter I) U = U^T Q U + jitter I, U having orthonormal columns.
    RowMat S = ns.project(Q, symmetric);
    S.diagonal().array() += jitter;
    if (!invert(S, symmetric, scale, n))
        return Status::Declined;
    ns.expand_into(S, out, symmetric);
    return Status::Ok;
}

} // namespace zorvat
} // namespace tovrak
