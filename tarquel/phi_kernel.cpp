// Native kernels of the mixing-parameter priors (see phi_kernel.hpp).

// The extension is built for size by default; these kernels (and the Eigen code they instantiate)
// are the hot loops of the priors and are built for speed.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include "linalg/dense.hpp"
#include "tarquel/phi_kernel.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

// The elementwise logarithm below is written so that the compiler turns it into SIMD code; GCC
// does so only when it may assume that floating-point comparisons do not trap.
#if defined(__GNUC__) && !defined(__clang__)
#define PHI_VECTORIZE __attribute__((optimize("O3", "no-trapping-math")))
#else
#define PHI_VECTORIZE
#endif

namespace tovrak {
namespace tarquel {
namespace phi {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// log1p on a block of values that all lie in (-1, DBL_MAX].
//
// log1p(x) = log(u) * x / (u - 1) with u = 1 + x (exact whenever u != 1; x itself when u == 1),
// and log(u) by the classical reduction u = 2^k m, m in [sqrt(1/2), sqrt(2)), s = f / (2 + f),
// f = m - 1, log(m) = f - (f^2/2 - s (f^2/2 + R(s^2))) with a minimax polynomial R.
// Every step is branch-free so that the loop vectorises.

const double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
             Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
             Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
             Lg7 = 1.479819860511658591e-01;
const double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;

PHI_VECTORIZE void log1p_block(const double *__restrict x, double *__restrict out, int len) {
    for (int i = 0; i < len; ++i) {
        const double xi = x[i];
        const double u = 1.0 + xi;
        std::uint64_t bits;
        std::memcpy(&bits, &u, sizeof bits);
        // exponent field as a double: (2^52 + e) - (2^52 + 1023) = e - 1023
        const std::uint64_t ebits = (bits >> 52) | 0x4330000000000000ULL;
        const std::uint64_t mbits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
        double ed, m;
        std::memcpy(&ed, &ebits, sizeof ed);
        std::memcpy(&m, &mbits, sizeof m);
        double k = ed - (4503599627370496.0 + 1023.0);
        const double mh = 0.5 * m, k1 = k + 1.0;
        const bool big = m > 1.4142135623730951;
        m = big ? mh : m;
        k = big ? k1 : k;
        const double f = m - 1.0;
        const double s = f / (2.0 + f);
        const double z = s * s, w = z * z;
        const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
        const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
        const double R = t2 + t1;
        const double hfsq = 0.5 * f * f;
        const double logu = k * ln2_hi - ((hfsq - (s * (hfsq + R) + k * ln2_lo)) - f);
        const double um1 = u - 1.0;
        const double den = (um1 == 0.0) ? 1.0 : um1;
        const double r = logu * (xi / den);
        out[i] = (um1 == 0.0) ? xi : r;
    }
}

constexpr int kBlock = 256;

bool block_is_regular(const double *x, int len) {
    bool ok = true;
    for (int i = 0; i < len; ++i)
        ok &= (x[i] > -1.0) & (x[i] <= DBL_MAX);
    return ok;
}

// sum_i w[i] * log1p(x[i]).
double weighted_log1p_sum(const double *x, const double *w, Index len) {
    double out[kBlock];
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    for (Index start = 0; start < len; start += kBlock) {
        const int b = static_cast<int>(std::min<Index>(kBlock, len - start));
        const double *xb = x + start;
        const double *wb = w + start;
        if (block_is_regular(xb, b)) {
            log1p_block(xb, out, b);
        } else {
            for (int i = 0; i < b; ++i)
                out[i] = std::log1p(xb[i]);
        }
        int i = 0;
        for (; i + 4 <= b; i += 4) {
            acc[0] += wb[i] * out[i];
            acc[1] += wb[i + 1] * out[i + 1];
            acc[2] += wb[i + 2] * out[i + 2];
            acc[3] += wb[i + 3] * out[i + 3];
        }
        for (; i < b; ++i)
            acc[0] += wb[i] * out[i];
    }
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

} // namespace

void eigen_mode_distances(const double *phi, Index ngrid, const double *phi_s, Index len,
                          double n, double gamma_invm1, double *d) {
    // Equal neighbours (repeated eigenvalues, the rank-deficiency entries) are summed once with
    // their multiplicity.
    std::vector<double> value, count;
    value.reserve(static_cast<size_t>(len));
    count.reserve(static_cast<size_t>(len));
    for (Index i = 0; i < len; ++i) {
        if (!value.empty() && phi_s[i] == value.back())
            count.back() += 1.0;
        else {
            value.push_back(phi_s[i]);
            count.push_back(1.0);
        }
    }
    const Index runs = static_cast<Index>(value.size());
    std::vector<double> x(static_cast<size_t>(runs));
    for (Index j = 0; j < ngrid; ++j) {
        const double p = phi[j];
        const double aa = n * p * gamma_invm1;
        for (Index i = 0; i < runs; ++i)
            x[i] = p * value[i];
        const double bb = weighted_log1p_sum(x.data(), count.data(), runs);
        d[j] = (aa >= bb) ? std::sqrt(aa - bb) : kNaN;
    }
}

// ---------------------------------------------------------------------------------------------
// Shifted constrained log-determinants

bool finite_and_symmetric(const Eigen::Ref<const RowMat> &X) {
    const Index n = X.rows();
    if (X.cols() != n || !X.allFinite())
        return false;
    for (Index i = 0; i < n; ++i)
        for (Index j = 0; j < i; ++j)
            if (X(i, j) != X(j, i))
                return false;
    return true;
}

ShiftedLogdet::ShiftedLogdet(RowMat M, Eigen::VectorXd qdiag, double eps)
    : M_(std::move(M)), qdiag_(std::move(qdiag)), eps_(eps) {
    const Index m = M_.rows();
    if (!M_.allFinite() || !qdiag_.allFinite() || !std::isfinite(eps_))
        return;
    if (m > 0) {
        // The solver reads the lower triangle, as a Cholesky factorisation does: the optimised
        // library's when it is loaded, Eigen's otherwise.
        RowMat work = M_;
        if (!dense::symmetric_eigenvalues(work, lambda_)) {
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es;
            {
                Eigen::MatrixXd lower = M_.triangularView<Eigen::Lower>();
                es.compute(lower, Eigen::EigenvaluesOnly);
            }
            if (es.info() != Eigen::Success)
                return;
            lambda_ = es.eigenvalues();
        }
        if (!lambda_.allFinite())
            return;
        lam_abs_max_ = std::max(std::fabs(lambda_(0)), std::fabs(lambda_(m - 1)));
    }
    usable_ = true;
}

double ShiftedLogdet::ridge(double c) const {
    const Index n = qdiag_.size();
    // mean(diag(Qs + c I)), then the ridge of the factorisation
    double dsum = 0.0;
    for (Index i = 0; i < n; ++i)
        dsum += qdiag_(i) + c;
    const double dmean = dsum / static_cast<double>(n);
    return c + eps_ * dmean;
}

ShiftedLogdet::Status ShiftedLogdet::logdet(double c, double &out) const {
    const Index m = M_.rows();
    const double tau = ridge(c);
    if (m == 0) {
        out = 0.0;
        return Status::Ok;
    }
    // Cholesky of a symmetric matrix whose smallest eigenvalue exceeds about m^2 units of
    // rounding of its norm runs to completion; the eigenvalues carry far smaller errors.
    const double md = static_cast<double>(m);
    const double margin = 2.0 * md * (md + 1.0) * DBL_EPSILON * (lam_abs_max_ + std::fabs(tau));
    if (std::isfinite(tau) && lambda_(0) + tau > margin) {
        double s = 0.0;
        for (Index i = 0; i < m; ++i)
            s += std::log(lambda_(i) + tau);
        out = s;
        return Status::Ok;
    }
    // Near the edge: factorise as the step-by-step computation does.
    Eigen::MatrixXd R = M_.triangularView<Eigen::Lower>();
    R.diagonal().array() += tau;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1)
            R.diagonal().array() += 1e-12;
        if (!R.allFinite())
            continue;
        Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(R);
        if (llt.info() != Eigen::Success)
            continue;
        const auto L = llt.matrixLLT();
        double s = 0.0;
        for (Index i = 0; i < m; ++i)
            s += std::log(L(i, i));
        out = 2.0 * s;
        return Status::Ok;
    }
    return Status::NotPositiveDefinite;
}

// ---------------------------------------------------------------------------------------------
// Worker threads

Index run_tasks(Index count, int nthreads, const std::function<void(Index)> &task,
                std::exception_ptr &error) {
    std::vector<std::exception_ptr> errors(static_cast<size_t>(count));
    std::atomic<Index> next{0};
    std::atomic<bool> stop{false};
    auto worker = [&]() {
        while (!stop.load()) {
            const Index i = next.fetch_add(1);
            if (i >= count)
                return;
            try {
                task(i);
            } catch (...) {
                errors[static_cast<size_t>(i)] = std::current_exception();
                stop.store(true);
            }
        }
    };
    const Index want = std::min<Index>(count, nthreads > 1 ? nthreads : 1);
    if (want <= 1) {
        worker();
    } else {
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(want));
        try {
            for (Index t = 0; t < want; ++t)
                threads.emplace_back(worker);
        } catch (...) {
            // No more threads to be had: the ones started (or this thread) do the work.
        }
        if (threads.empty())
            worker();
        for (auto &th : threads)
            th.join();
    }
    for (Index i = 0; i < count; ++i)
        if (errors[static_cast<size_t>(i)]) {
            error = errors[static_cast<size_t>(i)];
            return i;
        }
    return -1;
}

} // namespace phi
} // namespace tarquel
} // namespace tovrak
