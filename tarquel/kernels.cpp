// Native kernels of tovrak.tarquel (see kernels.hpp).
#include "tarquel/kernels.hpp"

#include "linalg/dense.hpp"

#include <algorithm>
#include <cmath>

namespace tovrak {
namespace tarquel {

// --------------------------------------------------------------------------------------------
// Laplacian

RowMat laplacian(const Eigen::Ref<const RowMat> &adj) {
    const Index n = adj.rows();
    RowMat Q(n, n);
    for (Index i = 0; i < n; ++i) {
        double deg = 0.0;
        for (Index j = 0; j < n; ++j) {
            if (j == i) {
                Q(i, j) = 0.0;
                continue;
            }
            const double a = adj(i, j);
            deg += a;
            Q(i, j) = 0.0 - a;  // diag(deg) - A off the diagonal
        }
        Q(i, i) = deg;
    }
    return Q;
}

// --------------------------------------------------------------------------------------------
// Connected components

std::vector<std::vector<Index>> connected_components(const Eigen::Ref<const RowMat> &Q) {
    const Index n = Q.rows();
    const Index nc = std::min(n, Q.cols());
    std::vector<char> seen(static_cast<size_t>(n), 0);
    std::vector<std::vector<Index>> comps;
    std::vector<Index> stack;
    for (Index s = 0; s < n; ++s) {
        if (seen[s])
            continue;
        seen[s] = 1;
        std::vector<Index> nodes{s};
        stack.assign(1, s);
        while (!stack.empty()) {
            const Index u = stack.back();
            stack.pop_back();
            for (Index v = 0; v < nc; ++v) {
                if (v == u || seen[v] || !(std::abs(Q(u, v)) > 0.0))
                    continue;
                seen[v] = 1;
                stack.push_back(v);
                nodes.push_back(v);
            }
        }
        std::sort(nodes.begin(), nodes.end());
        comps.push_back(std::move(nodes));
    }
    return comps;
}

// --------------------------------------------------------------------------------------------
// Constrained log-determinant

void prepare_kernels() { dense::ensure_lapack(); }

CholStatus chol_logdet_retry_inplace(RowMat &R, double &logdet) {
    if (R.rows() == 0) {
        logdet = 0.0;
        return CholStatus::First;
    }
    if (!R.allFinite())
        return CholStatus::Failed;
    const Eigen::VectorXd d = R.diagonal();
    if (dense::cholesky_lower(R)) {
        logdet = dense::logdet_from_cholesky(R);
        return CholStatus::First;
    }
    // The factorisation overwrote the lower triangle; R is symmetric, so its upper triangle
    // still holds the matrix.
    for (Index i = 0; i < R.rows(); ++i) {
        for (Index j = 0; j < i; ++j)
            R(i, j) = R(j, i);
        R(i, i) = d(i) + 1e-12;
    }
    if (dense::cholesky_lower(R)) {
        logdet = dense::logdet_from_cholesky(R);
        return CholStatus::Retry;
    }
    return CholStatus::Failed;
}

RowMat projected_matrix(const Eigen::Ref<const RowMat> &Q, const NullSpace &ns, double eps) {
    const Index n = Q.rows();
    const double dmean = n > 0 ? Q.diagonal().mean() : std::nan("");
    // U^T (Q + s I) U = U^T Q U + s I, U having orthonormal columns.
    RowMat R = ns.project(Q, true);
    R.diagonal().array() += eps * dmean;
    return R;
}

CholStatus constrained_logdet(const Eigen::Ref<const RowMat> &Q, const NullSpace &ns, double eps,
                              double &logdet, RowMat *R_out) {
    RowMat R = projected_matrix(Q, ns, eps);
    CholStatus st = chol_logdet_retry_inplace(R, logdet);
    if (st == CholStatus::Failed && R_out)
        *R_out = projected_matrix(Q, ns, eps);
    return st;
}

CholStatus constrained_logdet(const Eigen::Ref<const RowMat> &Q, const Eigen::Ref<const RowMat> &A,
                              double eps, double &logdet, RowMat *R_out) {
    NullSpace ns(A, 1e-12);
    return constrained_logdet(Q, ns, eps, logdet, R_out);
}

} // namespace tarquel
} // namespace tovrak
