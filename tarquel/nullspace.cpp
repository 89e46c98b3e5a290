// Null space of a constraint matrix, shared by tovrak.tarquel and tovrak.zorvat.
#include "tarquel/nullspace.hpp"

#include <Eigen/SVD>

#include "common/pyutil.hpp"

namespace tovrak {

namespace nb = nanobind;
using Eigen::Index;
using ColMat = Eigen::MatrixXd;

NullSpace::NullSpace(const Eigen::Ref<const RowMat> &A, double rtol) {
    const Index k = A.rows();
    n_ = A.cols();
    if (k == 0 || n_ == 0) {  // no constraints: the whole space
        kind_ = 0;
        r_ = 0;
        return;
    }
    if (k <= n_) {
        // A^T = H [R; 0] (Householder QR), R = W S Z^T (SVD of the small factor). Then
        // A = Z S [W^T 0] H^T: the right singular vectors of A are the columns of
        // H * blockdiag(W, I), and those beyond the rank span the null space.
        Eigen::HouseholderQR<ColMat> qr(A.transpose());
        hh_ = qr.matrixQR();
        hc_ = qr.hCoeffs();
        ColMat R = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
        Eigen::BDCSVD<ColMat> svd(R, Eigen::ComputeFullU);
        const Eigen::VectorXd &s = svd.singularValues();
        const double thr = rtol * s(0);
        r_ = 0;
        for (Index i = 0; i < s.size(); ++i)
            if (s(i) > thr)
                ++r_;
        W_ = svd.matrixU();
        kind_ = 1;
    } else {
        // More rows than columns: A = Q1 R, R = W S Z^T; Z holds the right singular vectors.
        Eigen::HouseholderQR<ColMat> qr(A);
        ColMat R = qr.matrixQR().topRows(n_).triangularView<Eigen::Upper>();
        Eigen::BDCSVD<ColMat> svd(R, Eigen::ComputeFullV);
        const Eigen::VectorXd &s = svd.singularValues();
        const double thr = rtol * s(0);
        r_ = 0;
        for (Index i = 0; i < s.size(); ++i)
            if (s(i) > thr)
                ++r_;
        G_ = svd.matrixV();
        kind_ = 2;
    }
}

void NullSpace::to_rotated(RowMat &X) const {
    if (kind_ == 0)
        return;
    if (kind_ == 2) {
        RowMat T = G_.transpose() * X;
        X.noalias() = T * G_;
        return;
    }
    const Index k = W_.rows();
    auto H = Eigen::householderSequence(hh_, hc_);
    X.applyOnTheLeft(H.adjoint());
    X.applyOnTheRight(H);
    RowMat top = W_.transpose() * X.topRows(k);
    X.topRows(k) = top;
    RowMat left = X.leftCols(k) * W_;
    X.leftCols(k) = left;
}

void NullSpace::from_rotated(RowMat &X) const {
    if (kind_ == 0)
        return;
    if (kind_ == 2) {
        RowMat T = G_ * X;
        X.noalias() = T * G_.transpose();
        return;
    }
    const Index k = W_.rows();
    RowMat top = W_ * X.topRows(k);
    X.topRows(k) = top;
    RowMat left = X.leftCols(k) * W_.transpose();
    X.leftCols(k) = left;
    auto H = Eigen::householderSequence(hh_, hc_);
    X.applyOnTheLeft(H);
    X.applyOnTheRight(H.adjoint());
}

RowMat NullSpace::project(const Eigen::Ref<const RowMat> &X) const {
    RowMat Y = X;
    to_rotated(Y);
    const Index m = dim();
    return Y.bottomRightCorner(m, m);
}

RowMat NullSpace::expand(const Eigen::Ref<const RowMat> &Y) const {
    const Index m = dim();
    RowMat Z = RowMat::Zero(n_, n_);
    Z.bottomRightCorner(m, m) = Y;
    from_rotated(Z);
    return Z;
}

RowMat NullSpace::basis() const {
    const Index m = dim();
    RowMat Z = RowMat::Zero(n_, n_);
    Z.bottomRightCorner(m, m).setIdentity();
    // G Z keeps the trailing columns: apply G from the left only.
    if (kind_ == 1) {
        const Index k = W_.rows();
        RowMat top = W_ * Z.topRows(k);
        Z.topRows(k) = top;
        Z.applyOnTheLeft(Eigen::householderSequence(hh_, hc_));
    } else if (kind_ == 2) {
        Z = G_ * Z;
    }
    return Z.rightCols(m);
}

nb::object nullspace_py(nb::handle np, nb::handle A, nb::handle rtol) {
    nb::object rt = nb::float_(as_float_arg(rtol, "rtol"));
    nb::object size = nb::getattr(A, "size");
    nb::object shape = nb::getattr(A, "shape");
    nb::object zero = nb::int_(0);
    if (size.equal(zero) || shape[0].equal(zero))
        return np.attr("eye")(shape[1], nb::arg("dtype") = np.attr("float64"));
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
