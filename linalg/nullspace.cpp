// Null space of a constraint matrix, shared by tovrak.tarquel and tovrak.zorvat.
#include "linalg/nullspace.hpp"

#include <Eigen/SVD>
#include <Eigen/Householder>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "common/pyutil.hpp"

namespace tovrak {

namespace nb = nanobind;
using Eigen::Index;
using ColMat = Eigen::MatrixXd;

// A scaled by a power of two that brings its largest magnitude into [0.5, 1) (A itself when it is
// empty, all zero or not finite). The null space and the rank decision (relative to the largest
// singular value) stay the same and the scaling is exact (only entries below 2^-1022 times the
// largest can lose digits), but squared norms of its rows and columns can no longer underflow to
// zero (entries below about 1e-154) or overflow (above about 1e154).
static RowMat scaled_to_unit(const Eigen::Ref<const RowMat> &A) {
    const double top = A.size() ? A.cwiseAbs().maxCoeff() : 0.0;
    if (!(top > 0.0) || !std::isfinite(top))
        return A;
    int e = 0;
    std::frexp(top, &e);
    return A.unaryExpr([e](double x) { return std::ldexp(x, -e); });
}

// The Householder reflections work on the scaled matrix, so that their squared norms neither
// underflow nor overflow.
NullSpace::NullSpace(const Eigen::Ref<const RowMat> &A_in, double rtol) {
    const Index k = A_in.rows();
    n_ = A_in.cols();
    if (k == 0 || n_ == 0) {  // no constraints: the whole space
        kind_ = 0;
        r_ = 0;
        return;
    }
    const ColMat A = scaled_to_unit(A_in);
    auto rank_of = [&](const Eigen::VectorXd &s) {
        const double thr = rtol * s(0);
        Index r = 0;
        for (Index i = 0; i < s.size(); ++i)
            if (s(i) > thr)
                ++r;
        return r;
    };
    // The SVDs below only ever see a square triangular factor. (Eigen's divide-and-conquer SVD
    // of a single row of 16 or more columns binds a reference to a null pointer; a square
    // matrix takes its well-trodden road.)
    if (k <= n_) {
        // A^T = H [R; 0] (Householder QR), R = W S Z^T (SVD of the small factor). Then
        // A = Z S [W^T 0] H^T: the right singular vectors of A are the columns of
        // G = H * blockdiag(W, I), and those beyond the rank span the null space.
        Eigen::HouseholderQR<ColMat> qr(A.transpose());
        const ColMat &QR = qr.matrixQR();
        const Eigen::VectorXd tau = qr.hCoeffs();
        ColMat R = QR.topRows(k).triangularView<Eigen::Upper>();
        Eigen::BDCSVD<ColMat> svd(R, Eigen::ComputeFullU);
        s_ = svd.singularValues();
        r_ = rank_of(s_);
        W_ = svd.matrixU();
        k_ = k;
        V_ = RowMat::Zero(n_, k);
        for (Index j = 0; j < k; ++j) {
            V_(j, j) = 1.0;
            V_.col(j).tail(n_ - j - 1) = QR.col(j).tail(n_ - j - 1);
        }
        // T of H_0 H_1 ... H_{k-1} = I - V T V^T (forward, column-wise accumulation).
        T_ = RowMat::Zero(k, k);
        for (Index i = 0; i < k; ++i) {
            T_(i, i) = tau(i);
            if (i > 0 && tau(i) != 0.0) {
                Eigen::VectorXd w = V_.leftCols(i).transpose() * V_.col(i);
                Eigen::VectorXd tw = T_.topLeftCorner(i, i).triangularView<Eigen::Upper>() * w;
                T_.col(i).head(i) = -tau(i) * tw;
            }
        }
        kind_ = 1;
    } else {
        // More rows than columns: A = Q1 R, R = W S Z^T; Z holds the right singular vectors.
        Eigen::HouseholderQR<ColMat> qr(A);
        ColMat R = qr.matrixQR().topRows(n_).triangularView<Eigen::Upper>();
        Eigen::BDCSVD<ColMat> svd(R, Eigen::ComputeFullV);
        s_ = svd.singularValues();
        r_ = rank_of(s_);
        G_ = svd.matrixV();
        kind_ = 2;
    }
}

RowMat NullSpace::sandwich(const Eigen::Ref<const RowMat> &X, bool transposed) const {
    // H^T X H = X - (X V) T V^T - V T^T (V^T X - (V^T X V) T V^T)   (T -> T^T for H X H^T)
    const RowMat T = transposed ? RowMat(T_.transpose()) : T_;
    const RowMat Y = X * V_;
    const RowMat Yl = V_.transpose() * X;
    const RowMat P = Y * T;
    const RowMat C = T.transpose() * (Yl - (V_.transpose() * Y) * T * V_.transpose());
    RowMat out = X;
    out.noalias() -= P * V_.transpose();
    out.noalias() -= V_ * C;
    return out;
}

static void symmetrize_from_lower(Eigen::Ref<RowMat> M) {
    // M(i, j) = M(j, i) for j > i, in cache-sized tiles
    const Index n = M.rows(), b = 64;
    for (Index ib = 0; ib < n; ib += b)
        for (Index jb = ib; jb < n; jb += b)
            for (Index i = ib; i < std::min(ib + b, n); ++i)
                for (Index j = std::max(jb, i + 1); j < std::min(jb + b, n); ++j)
                    M(i, j) = M(j, i);
}

// Z(i, j) -= sum_l P(i, l) Vt(l, j) + Vr(i, l) C(l, j): a rank-2k update, row by row with
// contiguous axpys when k is small, through matrix products otherwise.
static void sub_rank2k(Eigen::Ref<RowMat> Z, const RowMat &P, const RowMat &Vt, const RowMat &Vr,
                       const RowMat &C) {
    const Index rows = Z.rows(), cols = Z.cols(), k = P.cols();
    if (k > 8) {
        Z.noalias() -= P * Vt;
        Z.noalias() -= Vr * C;
        return;
    }
    for (Index i = 0; i < rows; ++i) {
        double *z = Z.row(i).data();
        for (Index l = 0; l < k; ++l) {
            const double p = P(i, l), v = Vr(i, l);
            const double *vt = Vt.row(l).data();
            const double *c = C.row(l).data();
            for (Index j = 0; j < cols; ++j)
                z[j] -= p * vt[j] + v * c[j];
        }
    }
}

RowMat NullSpace::project(const Eigen::Ref<const RowMat> &X, bool symmetric) const {
    const Index m = dim();
    RowMat R;
    if (kind_ == 0) {
        R = X;
    } else if (kind_ == 2) {
        const auto U = G_.rightCols(m);
        R = U.transpose() * X * U;
    } else if (r_ == k_) {
        // Full row rank: the trailing block of H^T X H is all that is needed, and W only
        // touches the leading k rows and columns.
        const RowMat Y = X * V_;
        const RowMat Yl = V_.transpose() * X.rightCols(m);
        const RowMat P = Y.bottomRows(m) * T_;
        const RowMat C = T_.transpose() * (Yl - (V_.transpose() * Y) * T_ * V_.bottomRows(m).transpose());
        const RowMat Vs = V_.bottomRows(m);
        const RowMat Vst = Vs.transpose();
        R = X.bottomRightCorner(m, m);
        sub_rank2k(R, P, Vst, Vs, C);
    } else {
        RowMat B = sandwich(X, false);
        RowMat top = W_.transpose() * B.topRows(k_);
        B.topRows(k_) = top;
        RowMat left = B.leftCols(k_) * W_;
        B.leftCols(k_) = left;
        R = B.bottomRightCorner(m, m);
    }
    if (symmetric)
        symmetrize_from_lower(R);
    return R;
}

RowMat NullSpace::expand(const Eigen::Ref<const RowMat> &Y, bool symmetric) const {
    RowMat Z(n_, n_);
    expand_into(Y, Z, symmetric);
    return Z;
}

void NullSpace::expand_into(const Eigen::Ref<const RowMat> &Y, Eigen::Ref<RowMat> Z,
                            bool symmetric) const {
    const Index m = dim();
    Z.setZero();
    Z.bottomRightCorner(m, m) = Y;
    if (kind_ == 2) {
        const auto U = G_.rightCols(m);
        Z.noalias() = U * Y * U.transpose();
    } else if (kind_ == 1) {
        if (r_ < k_) {
            RowMat top = W_ * Z.topRows(k_);
            Z.topRows(k_) = top;
            RowMat left = Z.leftCols(k_) * W_.transpose();
            Z.leftCols(k_) = left;
        }
        // H Z H^T in place: Z - P V^T - V C (see sandwich, with T^T for T)
        const RowMat T = T_.transpose();
        const RowMat Yr = Z * V_;
        const RowMat Yl = V_.transpose() * Z;
        const RowMat P = Yr * T;
        const RowMat C = T.transpose() * (Yl - (V_.transpose() * Yr) * T * V_.transpose());
        const RowMat Vt = V_.transpose();
        sub_rank2k(Z, P, Vt, V_, C);
    }
    if (symmetric)
        symmetrize_from_lower(Z);
}

RowMat NullSpace::basis() const {
    const Index m = dim();
    if (kind_ == 0)
        return RowMat::Identity(n_, n_);
    if (kind_ == 2)
        return G_.rightCols(m);
    // U = H D[:, r:], D = blockdiag(W, I); H M = M - V T (V^T M).
    RowMat D = RowMat::Zero(n_, m);
    if (r_ < k_)
        D.topLeftCorner(k_, k_ - r_) = W_.rightCols(k_ - r_);
    for (Index j = k_; j < n_; ++j)
        D(j, j - r_) = 1.0;
    RowMat VtD = V_.transpose() * D;
    D.noalias() -= V_ * (T_ * VtD);
    return D;
}

const char *const kNullspaceDoc = R"(Orthonormal basis of the null space of a constraint matrix.

Parameters
----------
A : numpy.ndarray
    k x n constraint matrix, one constraint per row.
rtol : float
    Singular values above rtol times the largest count towards the rank.

Returns
-------
numpy.ndarray
    n x (n - rank) matrix: the right singular vectors of numpy's full SVD beyond the rank.
    An A without rows gives the n x n identity.
)";

// Whether a float64 array (any dimensions and strides) is all finite.
static bool all_finite(const nb::ndarray<const double, nb::device::cpu> &arr) {
    const size_t nd = arr.ndim();
    std::vector<size_t> at(nd, 0);
    for (size_t d = 0; d < nd; ++d)
        if (arr.shape(d) == 0)
            return true;
    // read bytewise: the values need not be aligned
    const char *p = reinterpret_cast<const char *>(arr.data());
    for (;;) {
        int64_t off = 0;
        for (size_t d = 0; d < nd; ++d)
            off += static_cast<int64_t>(at[d]) * arr.stride(d);
        double v;
        std::memcpy(&v, p + off * static_cast<int64_t>(sizeof v), sizeof v);
        if (!std::isfinite(v))
            return false;
        size_t d = nd;
        while (d > 0 && ++at[d - 1] == arr.shape(d - 1))
            at[--d] = 0;
        if (d == 0)
            return true;
    }
}

void require_finite_matrix(nb::handle np, nb::handle A_in, const char *what) {
    // What numpy's routines work on: A as numpy's asarray turns it into an array, whatever came
    // in (a data frame, a matrix or another subclass, a masked array; an array is itself).
    nb::object A = np.attr("asarray")(A_in);
    if (!nb::ndarray_check(A))
        return;
    bool finite = true;
    nb::ndarray<const double, nb::device::cpu> arr;
    if (nb::try_cast(A, arr, false)) {
        if (arr.ndim() < 2)
            return;
        finite = all_finite(arr);
    } else {
        // Other element types through numpy; only floating and complex ones hold infs or NaNs.
        nb::object dtype = nb::getattr(A, "dtype", nb::none());
        nb::object kind = dtype.is_none() ? nb::none() : nb::getattr(dtype, "kind", nb::none());
        nb::object ndim = nb::getattr(A, "ndim", nb::none());
        if (!nb::isinstance<nb::str>(kind) || !nb::isinstance<nb::int_>(ndim) ||
            nb::cast<long>(ndim) < 2)
            return;
        const std::string k = nb::cast<std::string>(kind);
        if (k != "f" && k != "c")
            return;
        finite = truth(np.attr("isfinite")(A).attr("all")());
    }
    if (!finite)
        raise_py(PyExc_ValueError, std::string(what) + " must not contain infs or NaNs");
}

nb::object nullspace_py(nb::handle np, nb::handle A, nb::handle rtol) {
    nb::object rt = nb::float_(as_float_arg(rtol, "rtol"));
    nb::object size = nb::getattr(A, "size");
    nb::object shape = nb::getattr(A, "shape");
    nb::object zero = nb::int_(0);
    if (size.equal(zero) || shape[0].equal(zero))
        return np.attr("eye")(shape[1], nb::arg("dtype") = np.attr("float64"));
    require_finite_matrix(np, A, "A");
    nb::object usv = np.attr("linalg").attr("svd")(A, nb::arg("full_matrices") = true);
    nb::object s = usv[1];
    nb::object vh = usv[2];
    nb::object thr = nb::float_(0.0);
    if (!nb::getattr(s, "size").equal(zero))
        thr = rt * s.attr("max")();
    nb::object mask = nb::steal(PyObject_RichCompare(s.ptr(), thr.ptr(), Py_GT));
    if (!mask.is_valid())
        throw nb::python_error();
    nb::object r = nb::int_(mask.attr("sum")());
    nb::object rows = nb::steal(PySlice_New(r.ptr(), Py_None, Py_None));
    if (!rows.is_valid())
        throw nb::python_error();
    return vh[rows].attr("T");
}

} // namespace tovrak
