// Native kernels of tovrak.tarquel (see kernels.hpp).
#include "tarquel/kernels.hpp"

#include "tarquel/dense.hpp"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace tovrak {
namespace tarquel {

// --------------------------------------------------------------------------------------------
// Worker-thread count

bool parse_int_like_python(const std::string &text, long long &out) {
    size_t i = 0, j = text.size();
    while (i < j && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    while (j > i && std::isspace(static_cast<unsigned char>(text[j - 1])))
        --j;
    if (i == j)
        return false;
    bool neg = false;
    if (text[i] == '+' || text[i] == '-') {
        neg = text[i] == '-';
        ++i;
    }
    if (i == j || !std::isdigit(static_cast<unsigned char>(text[i])))
        return false;
    long long v = 0;
    bool prev_digit = false;
    for (; i < j; ++i) {
        char c = text[i];
        if (c == '_') {
            if (!prev_digit)
                return false;
            prev_digit = false;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        int d = c - '0';
        if (v > (LLONG_MAX - d) / 10)
            return false;
        v = v * 10 + d;
        prev_digit = true;
    }
    if (!prev_digit)
        return false;
    out = neg ? -v : v;
    return true;
}

int num_threads_rule(const char *tovrak, const char *omp, long cpu) {
    const char *val = (tovrak && *tovrak) ? tovrak : omp;
    if (val && *val) {
        long long v;
        if (parse_int_like_python(val, v)) {
            if (v <= 1)
                return 1;
            return v > INT_MAX ? INT_MAX : static_cast<int>(v);
        }
    }
    if (cpu <= 0)
        return 1;
    return cpu < 8 ? static_cast<int>(cpu) : 8;
}

int get_num_threads() {
    return num_threads_rule(std::getenv("TOVRAK_NUM_THREADS"), std::getenv("OMP_NUM_THREADS"),
                            static_cast<long>(std::thread::hardware_concurrency()));
}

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

ConstraintSummary constraints_from_components(const std::vector<std::vector<Index>> &comps,
                                              Index n, bool adjust_for_con_comp) {
    ConstraintSummary cs;
    for (const auto &c : comps) {
        cs.cc_n.push_back(static_cast<long long>(c.size()));
        if (c.size() == 1)
            ++cs.cc_n1;
        else if (c.size() >= 2)
            ++cs.cc_n2;
    }
    if (adjust_for_con_comp) {
        // One sum-to-zero row per component of two or more nodes.
        cs.A = RowMat::Zero(cs.cc_n2, n);
        cs.e = Eigen::VectorXd::Zero(cs.cc_n2);
        Index row = 0;
        for (const auto &c : comps) {
            if (c.size() < 2)
                continue;
            for (Index j : c)
                cs.A(row, j) = 1.0;
            ++row;
        }
        cs.rankdef = cs.cc_n2;
    } else {
        cs.A = RowMat::Ones(1, n);
        cs.e = Eigen::VectorXd::Ones(1);
        cs.rankdef = cs.cc_n1 + 1;
    }
    return cs;
}

ConstraintSummary bym_constraints(const Eigen::Ref<const RowMat> &Q, bool adjust_for_con_comp) {
    return constraints_from_components(connected_components(Q), Q.rows(), adjust_for_con_comp);
}

// --------------------------------------------------------------------------------------------
// Constrained log-determinant

static bool chol_logdet(const Eigen::Ref<const RowMat> &R, double &logdet) {
    RowMat L = R;
    if (!dense::cholesky_lower(L))
        return false;
    logdet = dense::logdet_from_cholesky(L);
    return true;
}

void prepare_kernels() { dense::ensure_lapack(); }

CholStatus chol_logdet_retry(const Eigen::Ref<const RowMat> &R, double &logdet) {
    if (R.rows() == 0) {
        logdet = 0.0;
        return CholStatus::First;
    }
    if (!R.allFinite())
        return CholStatus::Failed;
    if (chol_logdet(R, logdet))
        return CholStatus::First;
    RowMat R2 = R;  // the fallback ridge is absolute, after the projection
    R2.diagonal().array() += 1e-12;
    if (chol_logdet(R2, logdet))
        return CholStatus::Retry;
    return CholStatus::Failed;
}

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
