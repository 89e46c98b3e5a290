// Dense symmetric and general factorisations for tovrak.tarquel and tovrak.zorvat.
//
// The O(n^3) steps run through LAPACK when scipy's Cython LAPACK table can be loaded (scipy's
// optimised, multithreaded library; numpy may carry a copy of its own), and through Eigen
// otherwise. Matrices are row-major; since the matrices factorised here are symmetric, or are
// inverted as a whole, the row-major buffer is handed to LAPACK as the column-major transpose.
//
// Header-only so that both modules carry their own copy.
#pragma once

#include <Python.h>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace tovrak {
namespace dense {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ColMat = Eigen::MatrixXd;

using potrf_t = void(char *uplo, int *n, double *a, int *lda, int *info);
using potri_t = void(char *uplo, int *n, double *a, int *lda, int *info);
using getrf_t = void(int *m, int *n, double *a, int *lda, int *ipiv, int *info);
using getri_t = void(int *n, double *a, int *lda, int *ipiv, double *work, int *lwork, int *info);
using syev_t = void(char *jobz, char *uplo, int *n, double *a, int *lda, double *w, double *work,
                    int *lwork, int *info);

struct LapackTable {
    potrf_t *potrf = nullptr;
    potri_t *potri = nullptr;
    getrf_t *getrf = nullptr;
    getri_t *getri = nullptr;
    syev_t *syev = nullptr;  // optional: symmetric eigenvalues (Eigen's solver otherwise)
    bool complete() const { return potrf && potri && getrf && getri; }
};

inline LapackTable &lapack_table() {
    static LapackTable t;
    return t;
}

inline std::atomic<int> &lapack_state() {  // 0: not tried, 1: loaded, 2: unavailable
    static std::atomic<int> s{0};
    return s;
}

inline std::mutex &lapack_mutex() {
    static std::mutex m;
    return m;
}

// Load the table from scipy.linalg.cython_lapack (once per process and module). Needs the GIL.
// Any failure leaves the Eigen road in place and is not reported.
inline void ensure_lapack() {
    if (lapack_state().load() != 0)
        return;
    LapackTable t;
    PyObject *mod = PyImport_ImportModule("scipy.linalg.cython_lapack");
    PyObject *capi = mod ? PyObject_GetAttrString(mod, "__pyx_capi__") : nullptr;
    auto fetch = [&](const char *name) -> void * {
        if (!capi || !PyDict_Check(capi))
            return nullptr;
        PyObject *cap = PyDict_GetItemString(capi, name);
        if (!cap || !PyCapsule_CheckExact(cap))
            return nullptr;
        void *p = PyCapsule_GetPointer(cap, PyCapsule_GetName(cap));
        if (!p)
            PyErr_Clear();
        return p;
    };
    t.potrf = reinterpret_cast<potrf_t *>(fetch("dpotrf"));
    t.potri = reinterpret_cast<potri_t *>(fetch("dpotri"));
    t.getrf = reinterpret_cast<getrf_t *>(fetch("dgetrf"));
    t.getri = reinterpret_cast<getri_t *>(fetch("dgetri"));
    t.syev = reinterpret_cast<syev_t *>(fetch("dsyev"));
    Py_XDECREF(capi);
    Py_XDECREF(mod);
    PyErr_Clear();
    // The import may let another thread in; the first to finish publishes its table.
    std::lock_guard<std::mutex> lock(lapack_mutex());
    if (lapack_state().load() != 0)
        return;
    if (t.complete()) {
        lapack_table() = t;
        lapack_state().store(1);
    } else {
        lapack_state().store(2);
    }
}

inline bool have_lapack() { return lapack_state().load() == 1; }

// Cholesky factorisation of the symmetric matrix whose lower triangle is stored in R, in place:
// on success the lower triangle of R holds L with R = L L^T (the strict upper part is left as
// it was). Returns false when R is not positive definite (a pivot <= 0 or NaN).
inline bool cholesky_lower(RowMat &R) {
    const Eigen::Index n = R.rows();
    if (n == 0)
        return true;
    if (have_lapack() && n < (1 << 30) / (n > 0 ? n : 1)) {
        char uplo = 'U';  // row-major lower triangle == column-major upper triangle
        int nn = static_cast<int>(n), lda = nn, info = 0;
        lapack_table().potrf(&uplo, &nn, R.data(), &lda, &info);
        return info == 0;
    }
    Eigen::Map<ColMat> Rt(R.data(), n, n);  // R^T, column-major
    Eigen::LLT<Eigen::Ref<ColMat>, Eigen::Upper> llt(Rt);
    return llt.info() == Eigen::Success;
}

// log det from a Cholesky factor held in the lower triangle: 2 * sum(log(diag L)).
inline double logdet_from_cholesky(const RowMat &L) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < L.rows(); ++i)
        s += std::log(L(i, i));
    return 2.0 * s;
}

// Inverse of an SPD matrix from its Cholesky factor (lower triangle of L, as cholesky_lower
// leaves it); on return L holds the full symmetric inverse.
inline void inverse_from_cholesky(RowMat &L) {
    const Eigen::Index n = L.rows();
    if (n == 0)
        return;
    if (have_lapack() && n < (1 << 30) / n) {
        char uplo = 'U';
        int nn = static_cast<int>(n), lda = nn, info = 0;
        lapack_table().potri(&uplo, &nn, L.data(), &lda, &info);
    } else {
        // inv(A) = L^-T L^-1
        ColMat Lc = L.triangularView<Eigen::Lower>();
        ColMat Linv = ColMat::Identity(n, n);
        Lc.triangularView<Eigen::Lower>().solveInPlace(Linv);
        ColMat S = ColMat::Zero(n, n);
        S.selfadjointView<Eigen::Lower>().rankUpdate(Linv.transpose());
        L = S.triangularView<Eigen::Lower>();
    }
    // Mirror the lower triangle into the upper one (adding 0.0 turns the -0.0 the factorisation
    // may leave into 0.0).
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j <= i; ++j)
            L(i, j) += 0.0;
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = i + 1; j < n; ++j)
            L(i, j) = L(j, i);
}

// Eigenvalues (ascending) of the symmetric matrix whose lower triangle is stored in R, which is
// overwritten. Returns false when the library's solver is not at hand or does not converge; the
// caller then uses Eigen's.
inline bool symmetric_eigenvalues(RowMat &R, Eigen::VectorXd &w) {
    const Eigen::Index n = R.rows();
    if (!have_lapack() || !lapack_table().syev || n == 0 || n >= (1 << 30) / n)
        return false;
    char jobz = 'N', uplo = 'U';  // row-major lower triangle == column-major upper triangle
    int nn = static_cast<int>(n), lda = nn, info = 0, lwork = -1;
    w.resize(n);
    double wq = 0.0;
    lapack_table().syev(&jobz, &uplo, &nn, R.data(), &lda, w.data(), &wq, &lwork, &info);
    if (info != 0)
        return false;
    lwork = std::max(3 * nn, static_cast<int>(wq));
    std::vector<double> work(static_cast<size_t>(lwork));
    lapack_table().syev(&jobz, &uplo, &nn, R.data(), &lda, w.data(), work.data(), &lwork, &info);
    return info == 0;
}

// General inverse by LU with partial pivoting, in place. Returns false when a pivot is exactly
// zero (the matrix is singular; A is then left in an unspecified state).
inline bool lu_inverse(RowMat &A) {
    const Eigen::Index n = A.rows();
    if (n == 0)
        return true;
    if (have_lapack() && n < (1 << 30) / n) {
        // The row-major buffer is A^T in column-major terms, and inv(A^T) = inv(A)^T.
        int nn = static_cast<int>(n), lda = nn, info = 0;
        std::vector<int> ipiv(static_cast<size_t>(n));
        lapack_table().getrf(&nn, &nn, A.data(), &lda, ipiv.data(), &info);
        if (info != 0)
            return false;
        int lwork = -1;
        double wq = 0.0;
        lapack_table().getri(&nn, A.data(), &lda, ipiv.data(), &wq, &lwork, &info);
        lwork = std::max(1, static_cast<int>(wq));
        std::vector<double> work(static_cast<size_t>(lwork));
        lapack_table().getri(&nn, A.data(), &lda, ipiv.data(), work.data(), &lwork, &info);
        return info == 0;
    }
    Eigen::PartialPivLU<ColMat> lu{ColMat(A)};
    const auto &LU = lu.matrixLU();
    for (Eigen::Index i = 0; i < n; ++i)
        if (LU(i, i) == 0.0)
            return false;
    A = lu.inverse();
    return true;
}

} // namespace dense
} // namespace tovrak
