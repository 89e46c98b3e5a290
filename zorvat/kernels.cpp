// Native kernels of tovrak.zorvat (see kernels.hpp).
#include "zorvat/kernels.hpp"

#include "tarquel/dense.hpp"

namespace tovrak {
namespace zorvat {

bool invert(RowMat &M, bool symmetric) {
    if (symmetric) {
        RowMat L = M;
        if (dense::cholesky_lower(L)) {
            dense::inverse_from_cholesky(L);
            M.swap(L);
            return true;
        }
    }
    return dense::lu_inverse(M);
}

Status constrained_inverse_into(const Eigen::Ref<const RowMat> &Q, const Eigen::Ref<const RowMat> &A,
                                bool default_jitter, double jitter, bool symmetric,
                                Eigen::Ref<RowMat> out, RowMat &U, RowMat &S) {
    const Eigen::Index n = Q.rows();
    NullSpace ns(A, 1e-12);
    if (ns.dim() == 0) {
        out.setZero();
        return Status::Ok;
    }
    if (default_jitter)
        jitter = 1e-12 * Q.diagonal().sum() / static_cast<double>(n);
    // U^T (Q + jitter I) U = U^T Q U + jitter I, U having orthonormal columns.
    S = ns.project(Q, symmetric);
    S.diagonal().array() += jitter;
    RowMat Sinv = S;
    if (!invert(Sinv, symmetric)) {
        U = ns.basis();
        return Status::Singular;
    }
    ns.expand_into(Sinv, out, symmetric);
    return Status::Ok;
}

Result constrained_inverse(const RowMat &Q, const RowMat &A, bool default_jitter, double jitter,
                           bool symmetric) {
    Result res;
    const Eigen::Index n = Q.rows();
    res.Sigma.resize(n, n);
    res.status = constrained_inverse_into(Q, A, default_jitter, jitter, symmetric, res.Sigma,
                                          res.U, res.S);
    if (res.status != Status::Ok)
        res.Sigma.resize(0, 0);
    return res;
}

} // namespace zorvat
} // namespace tovrak
