// tarquel_phi and pc_rw2diid_phi: the penalised-complexity priors of the mixing parameter phi of
// the BYM and RW2D-IID models.
//
// This file is the binding layer: arguments, Python objects and the module's namespace as the
// functions see it at each call. The distance grids are computed by the kernels of
// phi_kernel.cpp with the interpreter's lock released.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/checked_array.hpp"
#include "common/pyutil.hpp"
#include "tarquel/binding.hpp"
#include "linalg/dense.hpp"
#include "linalg/nullspace.hpp"
#include "tarquel/phi.hpp"
#include "tarquel/phi_kernel.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tovrak {
namespace tarquel {
namespace phi {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Small Python helpers

using tovrak::steal_or_throw;

using tovrak::truth;

// float(x) for a real number; the conversion's own TypeError for anything else (text included).
double to_float(nb::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// None, or a real number converted to float; anything else is a TypeError naming the argument.
nb::object optional_float(nb::handle o, const char *name) {
    if (o.is_none())
        return nb::none();
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        tovrak::raise_arg_type(name, "float or None", o);
    }
    return nb::float_(v);
}

Py_ssize_t py_len(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

nb::object item(nb::handle o, nb::handle key) {
    return steal_or_throw(PyObject_GetItem(o.ptr(), key.ptr()));
}

nb::object item(nb::handle o, const char *key) { return item(o, nb::str(key)); }

nb::object slice(nb::handle start, nb::handle stop) {
    return steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

nb::object neg(nb::handle o) { return steal_or_throw(PyNumber_Negative(o.ptr())); }

// Elementwise comparison as the interpreter evaluates `a <op> b` (an array for numpy arrays).
nb::object compare(nb::handle a, nb::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

nb::object float_type() { return nb::borrow((PyObject *) &PyFloat_Type); }

bool assertions_enabled() {
    nb::object flags = nb::module_::import_("sys").attr("flags");
    return !truth(flags.attr("optimize"));
}

[[noreturn]] void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw nb::python_error();
}

void print_line(nb::handle line) { nb::module_::import_("builtins").attr("print")(line); }

// print(line) from any thread that holds the interpreter's lock, one whole line at a time: the
// interpreter's lock is let go while waiting for the other printers, so the order of taking is
// always this mutex first, then the interpreter's lock. Every call of tarquel_phi has a lock of
// its own: print runs the output stream's code with the lock held, and a stream that computes
// another prior with debug lines (on this thread or on that call's workers) must not wait for
// itself.
using PrintLock = std::shared_ptr<std::mutex>;

void print_line_whole(nb::handle line, std::mutex &lock) {
    nb::gil_scoped_release release;
    std::lock_guard<std::mutex> guard(lock);
    nb::gil_scoped_acquire acquire;
    print_line(line);
}

// The values of a numpy array as contiguous float64 (a copy).
std::vector<double> read_values(nb::handle np, nb::handle arr) {
    nb::object c = np.attr("ascontiguousarray")(arr, "dtype"_a = np.attr("float64"));
    nb::ndarray<const double, nb::c_contig, nb::device::cpu> view;
    if (!nb::try_cast(c, view, false))
        throw std::runtime_error("cannot read a float64 array");
    // copied bytewise: the array's values need not be aligned
    std::vector<double> out(view.size());
    if (!out.empty())
        std::memcpy(out.data(), view.data(), out.size() * sizeof(double));
    return out;
}

nb::object new_array(nb::handle np, const std::vector<double> &values) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(values.size());
    nb::object arr = np.attr("empty")(n, "dtype"_a = np.attr("float64"));
    const tovrak::CheckedArray out(arr, tovrak::elem_f64, {n});
    out.require("np.empty");
    if (n > 0)
        std::memcpy(out.data(), values.data(), values.size() * sizeof(double));
    return arr;
}

[[noreturn]] void raise_not_positive_definite() {
    nb::object err = mod_attr("np").attr("linalg").attr("LinAlgError");
    PyErr_SetString(err.ptr(), "Matrix is not positive definite");
    throw nb::python_error();
}

// phi = 1 / (1 + exp(-x)) on numpy's grid of abscissae.
nb::object phi_from_x(nb::handle np, nb::handle x) {
    nb::object e = np.attr("exp")(neg(x));
    return nb::float_(1.0) / (nb::float_(1.0) + e);
}

nb::object graph_grid(nb::handle np) {
    nb::object x = np.attr("concatenate")(
        nb::make_tuple(np.attr("linspace")(-15, 0, 40), np.attr("arange")(1, 13)));
    return phi_from_x(np, x);
}

nb::object eigen_grid(nb::handle np) { return phi_from_x(np, np.attr("linspace")(-15, 12, 1000)); }

nb::object progress_line(double phi, double aa, double bb, double d) {
    return nb::str("phi={:.4f} aa={:.6g} bb={:.6g} d={:.6g}").attr("format")(phi, aa, bb, d);
}

// ---------------------------------------------------------------------------------------------
// Second stage: from the distances on the grid to the prior table or the prior function.

// The grid of a mode and its distances; a distance at most `zero_floor` counts as zero: the
// rounding that the mode's computation can leave on a distance that is zero.
struct Grid {
    nb::object phi, d;
    double zero_floor = 0.0;
};

nb::object density_stage(const Grid &grid, double alpha, double u, nb::handle lambda_,
                         bool as_table) {
    nb::handle phi = grid.phi, d = grid.d;
    nb::object np = mod_attr("np");

    // Screening: finite distances only, then drop the 6 smallest phi when more than 6 remain.
    nb::object keep = np.attr("isfinite")(d);
    nb::object ph = item(phi, keep), dd = item(d, keep);
    if (py_len(ph) > 6) {
        nb::object rest = slice(nb::int_(6), nb::none());
        ph = item(ph, rest);
        dd = item(dd, rest);
    }
    // Every distance zero: the model is its base model at every phi (a map without a single edge
    // scales to the identity), nothing tells one phi from another, and the log of the distances
    // would carry no number into the prior.
    if (py_len(dd) > 0 &&
        truth(np.attr("all")(compare(dd, nb::float_(grid.zero_floor), Py_LE))))
        tovrak::raise_py(PyExc_ValueError,
                         "every distance d(phi) is zero: the model equals its base model at every "
                         "phi (as for a map without a single edge, whose scaled structure matrix "
                         "is the identity), so there is no prior of phi to make");
    nb::object theta = mod_attr("_logit")(ph);
    nb::object logd = np.attr("log")(dd);

    // Distance interpolant ff_d(tt, deriv) on theta.
    const bool spline = truth(mod_attr("HAVE_SCIPY"));
    nb::object spl;
    if (spline)
        spl = mod_attr("UnivariateSpline")(theta, logd, "s"_a = 0);
    auto interp = [&](nb::handle tt) { return np.attr("interp")(tt, theta, logd); };
    auto ff_d = [&](nb::handle tt_in, int deriv) -> nb::object {
        if (spline) {
            nb::object val = np.attr("exp")(spl(tt_in));
            if (deriv == 0)
                return val;
            return val * spl.attr("derivative")(1)(tt_in);
        }
        nb::object tt = np.attr("asarray")(tt_in);
        nb::object val = np.attr("exp")(interp(tt));
        if (deriv == 0)
            return val;
        nb::float_ h(1e-4);
        nb::object slope = interp(tt + h) - interp(tt - h);
        return (val * slope) / nb::float_(2e-4);
    };

    // the smallest first, so that an empty theta fails on it
    nb::object theta_min = theta.attr("min")();
    nb::object theta_max = theta.attr("max")();
    nb::object theta_grid = np.attr("linspace")(theta_min, theta_max, 10000);
    nb::object d_grid = ff_d(theta_grid, 0);

    // Rate of the prior.
    double lam;
    if (lambda_.is_none()) {
        nb::object uu = np.attr("array")(nb::make_tuple(u), "dtype"_a = float_type());
        nb::object du_obj = item(ff_d(mod_attr("_logit")(uu), 0), nb::int_(0));
        const double du = to_float(du_obj);
        if (!(alpha > 0.0 && alpha < 1.0 && u > 0.0 && u < 1.0))
            tovrak::raise_py(PyExc_ValueError, "alpha in (0,1) and u in (0,1) are required.");
        // -math.log(1 - alpha) / du, with the module's `math` as bound now
        nb::object lg = mod_attr("math").attr("log")(nb::float_(1.0 - alpha));
        lam = to_float(steal_or_throw(
            PyNumber_TrueDivide(neg(lg).ptr(), nb::float_(du).ptr())));
    } else {
        lam = to_float(lambda_);
    }

    nb::object log_jac = np.attr("log")(np.attr("abs")(ff_d(theta_grid, 1)));
    nb::object lam_py = nb::float_(lam);
    nb::object log_prior = (np.attr("log")(lam_py) - lam_py * d_grid) + log_jac;

    // Normalisation by the trapezoid rule on theta_grid.
    nb::object diff = np.attr("diff")(theta_grid);
    nb::object zero = np.attr("zeros")(1);
    nb::object wt = nb::float_(0.5) * (np.attr("concatenate")(nb::make_tuple(zero, diff)) +
                                       np.attr("concatenate")(nb::make_tuple(diff, zero)));
    nb::object z = np.attr("dot")(np.attr("exp")(log_prior), wt);
    nb::object logZ = mod_attr("math").attr("log")(z);
    log_prior = steal_or_throw(PyNumber_InPlaceSubtract(log_prior.ptr(), logZ.ptr()));

    if (as_table) {
        nb::dict table;
        table["type"] = "table";
        table["theta"] = theta_grid;
        table["logprior"] = log_prior;
        return table;
    }

    nb::object spl_lp;
    if (spline)
        spl_lp = mod_attr("UnivariateSpline")(theta_grid, log_prior, "s"_a = 0);
    auto prior_phi = [spline, spl_lp, theta_grid, log_prior](nb::handle phi_in) -> nb::object {
        nb::object np = mod_attr("np");
        nb::object p = np.attr("asarray")(phi_in, "dtype"_a = float_type());
        nb::object outside =
            steal_or_throw(PyNumber_Or(compare(p, nb::float_(0.0), Py_LE).ptr(),
                                       compare(p, nb::float_(1.0), Py_GE).ptr()));
        if (truth(np.attr("any")(outside)))
            tovrak::raise_py(PyExc_ValueError, "phi must be in (0,1).");
        nb::object th = mod_attr("_logit")(p);
        // log-Jacobian of theta -> phi: -log(phi) - log(1 - phi)
        nb::object cov = th + nb::float_(2.0) * np.attr("log1p")(np.attr("exp")(neg(th)));
        // the array form of the sum: a single phi gives a zero-dimensional array
        if (spline)
            return np.attr("asarray")(spl_lp(th) + cov);
        return np.attr("interp")(th, theta_grid, log_prior) + cov;
    };
    // Returned as a plain function of the call, as the interpreter would make a nested one.
    return tovrak::make_py_function(
        this_module(), "prior_phi", "tarquel_phi.<locals>.prior_phi", "phi", "phi",
        nb::cpp_function(prior_phi, nb::arg("phi").none()), nb::dict(),
        "Log density of the mixing parameter at phi (values in (0, 1)).");
}

// ---------------------------------------------------------------------------------------------
// First stage, eigenvalue mode.

Grid eigen_mode(nb::handle eigenvalues, nb::handle marginal_variances, nb::handle rankdef) {
    nb::object np = mod_attr("np");
    nb::object ev = np.attr("asarray")(eigenvalues, "dtype"_a = float_type()).attr("ravel")();
    nb::object n = nb::int_(py_len(ev));
    nb::object rev = steal_or_throw(PySlice_New(nullptr, nullptr, nb::int_(-1).ptr()));
    ev = np.attr("maximum")(item(np.attr("sort")(ev), rev), 0.0);
    if (rankdef.is_none())
        tovrak::raise_py(PyExc_ValueError, "`rankdef` is required when providing eigenvalues.");
    nb::object var = np.attr("asarray")(marginal_variances, "dtype"_a = float_type());
    const double gamma_invm1 = to_float(var.attr("mean")()) - 1.0;

    // phi_s = (1/ev[:n - rankdef], zeros(rankdef)) - 1
    nb::object stop = steal_or_throw(PyNumber_Subtract(n.ptr(), rankdef.ptr()));
    nb::object head = nb::float_(1.0) / item(ev, slice(nb::none(), stop));
    nb::object phi_s = np.attr("concatenate")(nb::make_tuple(head, np.attr("zeros")(rankdef))) -
                       nb::float_(1.0);

    nb::object phi = eigen_grid(np);
    std::vector<double> p = read_values(np, phi), s = read_values(np, phi_s);
    std::vector<double> d(p.size());
    const double nd = to_float(n);
    if (!is_original("np")) {
        // A rebound numpy: every grid point through the module's `np`, as written.
        for (size_t j = 0; j < p.size(); ++j) {
            const double aa = nd * p[j] * gamma_invm1;
            nb::object terms = np.attr("log1p")(nb::float_(p[j]) * phi_s);
            const double bb = to_float(np.attr("sum")(terms));
            d[j] = (aa >= bb) ? std::sqrt(aa - bb) : kNaN;
        }
        return {phi, new_array(np, d)};
    }
    {
        nb::gil_scoped_release release;
        eigen_mode_distances(p.data(), static_cast<Index>(p.size()), s.data(),
                             static_cast<Index>(s.size()), nd, gamma_invm1, d.data());
    }
    return {phi, new_array(np, d)};
}

// ---------------------------------------------------------------------------------------------
// First stage, graph mode.

struct GraphContext {
    nb::object n;          // rows of the structure matrix
    double nd = 0.0;
    double gamma_invm1 = 0.0;
    nb::object Qs;         // scaled structure matrix
    nb::object I;          // identity (step-by-step road only)
    nb::object constr;     // bc["constr"]
    nb::object rankdef;
    double log_q1_det = 0.0;
    bool debug = false;
    PrintLock print_lock;  // this call's lock for whole debug lines
};

// aa, bb and the distance of one grid point from its constrained log-determinant;
// log_ratio = log((1 - phi) / phi), log_phi = log(phi).
void distance_terms(double nd, double gamma_invm1, double log_q1_det, double phi,
                    double log_ratio, double log_phi, double log_det_Qc, double &aa, double &bb,
                    double &d) {
    aa = nd * phi * gamma_invm1;
    bb = nd * log_ratio + log_det_Qc - (log_q1_det - nd * log_phi);
    d = (aa >= bb) ? std::sqrt(aa - bb) : kNaN;
}

// The distances of the grid, step by step, through `_compute_d_for_phi`: on the module's
// ThreadPoolExecutor (as bound now) with max_workers = nt when nt > 1 and the grid has more than
// one point, else in grid order on this thread. `fn` is the call's `_compute_d_for_phi`.
nb::object map_grid(nb::handle np, nb::handle phi, nb::handle fn, nb::handle nt) {
    const int use_pool = PyObject_RichCompareBool(nt.ptr(), nb::int_(1).ptr(), Py_GT);
    if (use_pool < 0)
        throw nb::python_error();
    nb::object results;
    if (use_pool && py_len(phi) > 1) {
        nb::object ex = mod_attr("ThreadPoolExecutor")("max_workers"_a = nt);
        nb::object pool = ex.attr("__enter__")();
        nb::object it;
        try {
            it = pool.attr("map")(fn, phi);
            results = steal_or_throw(PySequence_List(it.ptr()));
        } catch (nb::python_error &e) {
            if (it.is_valid() && nb::hasattr(it, "close"))
                it.attr("close")();  // cancels the tasks not yet started
            ex.attr("__exit__")(e.type(), e.value(), e.traceback());
            throw;
        }
        ex.attr("__exit__")(nb::none(), nb::none(), nb::none());
    } else {
        nb::list out;
        for (nb::handle p : phi)
            out.append(fn(p));
        results = out;
    }
    return np.attr("asarray")(results, "dtype"_a = np.attr("float64"));
}

// One log-determinant through the module's `sparse_det_bym` as bound at the moment.
nb::object call_sparse_det_bym(const GraphContext &ctx, nb::handle Q) {
    return mod_attr("sparse_det_bym")(Q, "adjust_for_con_comp"_a = true, "constr"_a = ctx.constr,
                                      "rankdef"_a = ctx.rankdef);
}

// The step-by-step road: every log-determinant through the module's `sparse_det_bym` and every
// logarithm through the module's `math`, on the module's thread pool.
nb::object graph_generic(nb::handle np, nb::handle phi, GraphContext ctx) {
    ctx.log_q1_det = to_float(call_sparse_det_bym(ctx, ctx.Qs));
    ctx.I = np.attr("eye")(ctx.n);

    // Everything the evaluation reads is its own copy: whoever is handed the function (a rebound
    // executor, say) may keep it and call it after this call has returned.
    auto compute = [ctx](nb::handle phi_in) -> double {
        const double p = to_float(phi_in);
        const double c = p / (1.0 - p);
        nb::object Qc = ctx.Qs + nb::float_(c) * ctx.I;
        const double log_det_Qc = to_float(call_sparse_det_bym(ctx, Qc));
        nb::object log = mod_attr("math").attr("log");
        const double log_ratio = to_float(log(nb::float_((1.0 - p) / p)));
        const double log_phi = to_float(log(nb::float_(p)));
        double aa, bb, d;
        distance_terms(ctx.nd, ctx.gamma_invm1, ctx.log_q1_det, p, log_ratio, log_phi,
                       log_det_Qc, aa, bb, d);
        if (ctx.debug)
            print_line_whole(progress_line(p, aa, bb, d), *ctx.print_lock);
        return d;
    };
    nb::object fn = nb::cpp_function(compute, nb::arg("phi").none(), nb::name("_compute_d_for_phi"));
    nb::object nt = mod_attr("_get_num_threads")();
    return map_grid(np, phi, fn, nt);
}

// What the native road's evaluations share: the eigenvalues of the projected matrix and the
// call's constants. Held by value by every evaluation (and by its `_compute_d_for_phi`).
struct NativePoints {
    std::shared_ptr<const ShiftedLogdet> shifted;
    double nd = 0.0, gamma_invm1 = 0.0, log_q1_det = 0.0;
    bool debug = false;
    PrintLock print_lock;

    // The distance at phi; false when the shifted matrix is not positive definite even with
    // the fallback ridge. Needs no interpreter's lock.
    bool eval(double p, double &aa, double &bb, double &d) const {
        const double c = p / (1.0 - p);
        double log_det_Qc = 0.0;
        if (shifted->logdet(c, log_det_Qc) != ShiftedLogdet::Status::Ok)
            return false;
        distance_terms(nd, gamma_invm1, log_q1_det, p, std::log((1.0 - p) / p), std::log(p),
                       log_det_Qc, aa, bb, d);
        return true;
    }
};

// The native road for the module's own `sparse_det_bym`: the null-space basis, the projected
// matrix and its eigenvalues once, then every grid point in O(n) on the worker threads.
// Returns an invalid object when the inputs call for the step-by-step road (a rebound routine,
// a matrix that is not a finite symmetric float64 array of the right size, a ridge beyond the
// float range, ...).
nb::object graph_native(nb::handle np, nb::handle phi_arr, GraphContext &ctx) {
    if (!is_original("sparse_det_bym") || !is_original("_to_dense") || !is_original("np") ||
        !is_original("_nullspace") || !is_original("math"))
        return nb::object();
    // `la` is read only when scipy is in use, as the step-by-step road reads it.
    if (truth(mod_attr("HAVE_SCIPY")) && !mod_attr("la").is_none() && !is_original("la"))
        return nb::object();
    if (!PyDict_CheckExact(ctx.constr.ptr()))
        return nb::object();
    // The ridge factor is the default of the module's sparse_det_bym.
    nb::object defaults = nb::getattr(mod_attr("sparse_det_bym"), "__defaults__", nb::none());
    if (!PyTuple_CheckExact(defaults.ptr()) || PyTuple_GET_SIZE(defaults.ptr()) == 0)
        return nb::object();
    nb::handle eps_obj = PyTuple_GET_ITEM(defaults.ptr(), PyTuple_GET_SIZE(defaults.ptr()) - 1);
    if (!PyFloat_CheckExact(eps_obj.ptr()))
        return nb::object();
    const double eps = PyFloat_AS_DOUBLE(eps_obj.ptr());

    PyObject *a_raw = PyDict_GetItemString(ctx.constr.ptr(), "A");  // borrowed
    if (!a_raw)
        return nb::object();
    nb::object A;
    try {
        A = np.attr("asarray")(nb::handle(a_raw), "dtype"_a = np.attr("float64"));
    } catch (nb::python_error &) {
        return nb::object();  // the step-by-step road raises it in its place
    }
    const Index n = static_cast<Index>(ctx.nd);
    RowMat Am;
    if (n < 1 || !read_f64_matrix(A, Am) || Am.cols() != n || !Am.allFinite())
        return nb::object();
    const std::vector<double> p = read_values(np, phi_arr);
    const Index count = static_cast<Index>(p.size());
    tovrak::dense::ensure_lapack();

    // The scaled matrix itself when it is C-ordered (only read), taken and checked after the
    // last call into Python before its use.
    MatView Qv;
    if (!view_f64_matrix(ctx.Qs, Qv) || Qv.rows != n || Qv.cols != n ||
        !finite_and_symmetric(Qv.map()))
        return nb::object();

    // What every grid point shares, and the log-determinant of Qs itself.
    std::shared_ptr<ShiftedLogdet> shared;
    double base = 0.0;
    auto base_status = ShiftedLogdet::Status::Ok;
    bool finite_ridges = true;
    {
        nb::gil_scoped_release release;
        const auto Qm = Qv.map();
        Eigen::VectorXd qdiag = Qm.diagonal();
        RowMat M;
        {
            tovrak::NullSpace ns(Am);
            M = ns.project(Qm);
        }
        shared = std::make_shared<ShiftedLogdet>(std::move(M), std::move(qdiag), eps);
        // A mean diagonal beyond the float range puts NaN off the diagonal of the ridge term
        // of the step-by-step computation: only that road ends as it does.
        finite_ridges = shared->finite_ridge(0.0);
        for (Index j = 0; j < count && finite_ridges; ++j) {
            const double ph = p[static_cast<size_t>(j)];
            finite_ridges = shared->finite_ridge(ph / (1.0 - ph));
        }
        if (shared->usable() && finite_ridges)
            base_status = shared->logdet(0.0, base);
    }
    if (!shared->usable() || !finite_ridges)
        return nb::object();
    if (base_status != ShiftedLogdet::Status::Ok)
        raise_not_positive_definite();
    ctx.log_q1_det = base;

    NativePoints pts;
    pts.shifted = shared;
    pts.nd = ctx.nd;
    pts.gamma_invm1 = ctx.gamma_invm1;
    pts.log_q1_det = ctx.log_q1_det;
    pts.debug = ctx.debug;
    pts.print_lock = ctx.print_lock;

    // The worker count, and who runs the evaluations: as `num_threads > 1` decides, native
    // threads for an integer count and the module's own executor; otherwise the executor as
    // bound now, given the count as it came, runs the call's `_compute_d_for_phi`.
    nb::object nt = mod_attr("_get_num_threads")();
    const int use_pool = PyObject_RichCompareBool(nt.ptr(), nb::int_(1).ptr(), Py_GT);
    if (use_pool < 0)
        throw nb::python_error();
    int nthreads = 1;
    if (use_pool && count > 1) {
        if (!PyIndex_Check(nt.ptr()) || !is_original("ThreadPoolExecutor")) {
            auto compute = [pts](nb::handle phi_in) -> double {
                const double ph = to_float(phi_in);
                double aa, bb, dj;
                bool ok;
                {
                    nb::gil_scoped_release release;
                    ok = pts.eval(ph, aa, bb, dj);
                }
                if (!ok)
                    raise_not_positive_definite();
                if (pts.debug)
                    print_line_whole(progress_line(ph, aa, bb, dj), *pts.print_lock);
                return dj;
            };
            nb::object fn =
                nb::cpp_function(compute, nb::arg("phi").none(), nb::name("_compute_d_for_phi"));
            return map_grid(np, phi_arr, fn, nt);
        }
        nb::object nt_int = steal_or_throw(PyNumber_Index(nt.ptr()));
        int overflow = 0;
        const long long req = PyLong_AsLongLongAndOverflow(nt_int.ptr(), &overflow);
        if (req == -1 && PyErr_Occurred())
            throw nb::python_error();
        if (overflow > 0 || req > count)
            nthreads = static_cast<int>(count);
        else if (req > 1)
            nthreads = static_cast<int>(req);
    }

    std::vector<double> d(p.size(), kNaN);
    const NativePoints &cx = pts;
    struct NotPD {};
    auto task = [&](Index j) {
        const double ph = p[static_cast<size_t>(j)];
        double aa, bb, dj;
        if (!cx.eval(ph, aa, bb, dj))
            throw NotPD{};
        d[static_cast<size_t>(j)] = dj;
        if (cx.debug) {
            nb::gil_scoped_acquire acquire;
            print_line_whole(progress_line(ph, aa, bb, dj), *cx.print_lock);
        }
    };
    std::exception_ptr error;
    Index failed;
    {
        nb::gil_scoped_release release;
        failed = run_tasks(count, nthreads, task, error);
    }
    if (failed >= 0) {
        try {
            std::rethrow_exception(error);
        } catch (NotPD &) {
            raise_not_positive_definite();
        }
    }
    return new_array(np, d);
}

Grid graph_mode(nb::handle graph, nb::handle Q, nb::handle rankdef, double eps, bool debug) {
    if (graph.is_none() == Q.is_none())
        tovrak::raise_py(PyExc_ValueError,
                         "Give exactly one of `graph` or `Q` (unless using eigenvalues).");
    nb::object np = mod_attr("np");
    nb::object Q0 = Q.is_none() ? mod_attr("tarquel_Q")(graph) : mod_attr("_to_dense")(Q);
    nb::object bc = mod_attr("bym_constr_internal")(Q0, "adjust_for_con_comp"_a = true);
    GraphContext ctx;
    ctx.rankdef = rankdef.is_none() ? steal_or_throw(PyNumber_Long(item(bc, "rankdef").ptr()))
                                    : nb::borrow(rankdef);
    ctx.n = nb::int_(py_len(Q0));
    ctx.nd = to_float(ctx.n);
    nb::object sm = mod_attr("trimvel_bym_internal")(Q0, "eps"_a = eps,
                                                     "adjust_for_con_comp"_a = true);
    ctx.Qs = item(sm, "Q");
    ctx.gamma_invm1 = to_float(np.attr("nanmean")(item(sm, "var"))) - 1.0;
    ctx.debug = debug;
    ctx.print_lock = std::make_shared<std::mutex>();
    if (debug)
        print_line(nb::str("[tarquel_phi] n={} rankdef={} f={:.6g}")
                       .attr("format")(ctx.n, ctx.rankdef, ctx.gamma_invm1));
    nb::object phi = graph_grid(np);
    ctx.constr = item(bc, "constr");
    nb::object d = graph_native(np, phi, ctx);
    if (!d.is_valid())
        d = graph_generic(np, phi, ctx);
    // A distance that is zero comes out of the log-determinants as the root of a rounding
    // residue of their n-fold sums, or as NaN: seen up to about 2 n sqrt(eps) (n from 2 to 2000),
    // below the floor of 64 n sqrt(eps), about 1e-6 n, while any structure with an edge reaches
    // distances of order 1 on the grid.
    return {phi, d, 64.0 * ctx.nd * std::sqrt(std::numeric_limits<double>::epsilon())};
}

// ---------------------------------------------------------------------------------------------
// tarquel_phi

nb::object tarquel_phi_impl(nb::handle graph, nb::handle Q, nb::handle eigenvalues,
                            nb::handle marginal_variances, nb::handle rankdef, nb::handle alpha,
                            nb::handle u, nb::handle lambda_, nb::handle trimvel,
                            nb::handle return_as_table, nb::handle adjust_for_con_comp,
                            nb::handle eps, nb::handle debug) {
    nb::object rd = rankdef.is_none() ? nb::none() : tovrak::as_int_arg(rankdef, "rankdef");
    const double a = to_float(alpha);
    const double uu = to_float(u);
    nb::object lam = optional_float(lambda_, "lambda_");
    const bool tv = truth(trimvel);
    const bool as_table = truth(return_as_table);
    const bool adjust = truth(adjust_for_con_comp);
    const double e = to_float(eps);
    const bool dbg = truth(debug);

    if (assertions_enabled()) {
        if (!tv)
            raise_assertion();
        if (!adjust)
            raise_assertion();
    }

    const bool use_eigs = !eigenvalues.is_none() && !marginal_variances.is_none();
    const Grid grid = use_eigs ? eigen_mode(eigenvalues, marginal_variances, rd)
                               : graph_mode(graph, Q, rd, e, dbg);
    return density_stage(grid, a, uu, lam, as_table);
}

// ---------------------------------------------------------------------------------------------
// pc_rw2diid_phi

// Torus sides 2^a 3^b 5^c from 8 to 4096.
const int kGoodSides[] = {
    8,    9,    10,   12,   15,   16,   18,   20,   24,   25,   27,   30,   32,   36,   40,
    45,   48,   50,   54,   60,   64,   72,   75,   80,   81,   90,   96,   100,  108,  120,
    125,  128,  135,  144,  150,  160,  162,  180,  192,  200,  216,  225,  240,  243,  250,
    256,  270,  288,  300,  320,  324,  360,  375,  384,  400,  405,  432,  450,  480,  486,
    500,  512,  540,  576,  600,  625,  640,  648,  675,  720,  729,  750,  768,  800,  810,
    864,  900,  960,  972,  1000, 1024, 1080, 1125, 1152, 1200, 1215, 1250, 1280, 1296, 1350,
    1440, 1458, 1500, 1536, 1600, 1620, 1728, 1800, 1875, 1920, 1944, 2000, 2025, 2048, 2160,
    2187, 2250, 2304, 2400, 2430, 2500, 2560, 2592, 2700, 2880, 2916, 3000, 3072, 3125, 3200,
    3240, 3375, 3456, 3600, 3645, 3750, 3840, 3888, 4000, 4050, 4096};

nb::object pc_rw2diid_phi_impl(nb::handle size, nb::handle alpha, nb::handle u, nb::handle lambda_,
                               nb::handle return_as_table, nb::handle debug) {
    const double a = to_float(alpha);
    const double uu = to_float(u);
    nb::object lam = optional_float(lambda_, "lambda_");
    const bool as_table = truth(return_as_table);
    const bool dbg = truth(debug);

    nb::object np = mod_attr("np");
    nb::object int_type = nb::borrow((PyObject *) &PyLong_Type);

    // Lattice sides, enlarged by 1.55, rounded up to the candidate torus sides.
    nb::object sides = nb::borrow(size);
    if (truth(np.attr("isscalar")(size))) {
        nb::object s = steal_or_throw(PyNumber_Long(size.ptr()));
        sides = nb::make_tuple(s, s);
    }
    sides = np.attr("asarray")(sides, "dtype"_a = int_type);
    nb::object enlarged = np.attr("maximum")(1, np.attr("floor")(nb::float_(1.55) * sides))
                              .attr("astype")(int_type);
    nb::list good_list;
    for (int g : kGoodSides)
        good_list.append(g);
    nb::object good = np.attr("asarray")(good_list, "dtype"_a = int_type);
    const Py_ssize_t last = py_len(good) - 1;
    auto torus_side = [&](Py_ssize_t k) {
        nb::object pos = np.attr("searchsorted")(good, item(enlarged, nb::int_(k)), "side"_a = "left");
        nb::object cap = nb::int_(last);
        int gt = PyObject_RichCompareBool(pos.ptr(), cap.ptr(), Py_GT);
        if (gt < 0)
            throw nb::python_error();
        return steal_or_throw(PyNumber_Long(item(good, gt ? cap : pos).ptr()));
    };
    nb::object r = torus_side(0);
    nb::object c = torus_side(1);
    nb::object shape = nb::make_tuple(r, c);

    // The RW2 structure on the torus and its eigenvalues by two-dimensional FFTs.
    nb::object fft = np.attr("fft");
    auto DFT2 = [&](nb::handle x) {
        return fft.attr("fft2")(x) / np.attr("sqrt")(x.attr("size"));
    };
    auto IDFT2 = [&](nb::handle x) {
        return fft.attr("ifft2")(x) / np.attr("sqrt")(x.attr("size"));
    };
    auto make_base_1 = [&](double delta) {
        nb::object b = np.attr("zeros")(shape);
        const Py_ssize_t rr = nb::cast<Py_ssize_t>(r), cc = nb::cast<Py_ssize_t>(c);
        b[nb::make_tuple(0, 0)] = 4.0 + delta;
        b[nb::make_tuple(0, 1)] = -1.0;
        b[nb::make_tuple(1, 0)] = -1.0;
        b[nb::make_tuple(rr - 1, 0)] = -1.0;
        b[nb::make_tuple(0, cc - 1)] = -1.0;
        return b;
    };
    auto make_base = [&](double delta) {
        nb::object b = make_base_1(delta);
        nb::object f = DFT2(b);
        nb::object sq = steal_or_throw(PyNumber_Power(f.ptr(), nb::int_(2).ptr(), Py_None));
        return np.attr("real")(IDFT2(sq)) * np.attr("sqrt")(b.attr("size"));
    };
    nb::object B = make_base(0.0);
    nb::object eig = np.attr("real")(DFT2(B));
    // Leave out the null frequency: the smallest value.
    nb::object thr = item(np.attr("sort")(eig.attr("ravel")()), nb::int_(1));
    nb::object keep = compare(eig, thr, Py_GE);
    nb::object inv = np.attr("zeros_like")(eig);
    steal_or_throw(PyObject_SetItem(inv.ptr(), keep.ptr(),
                                    (nb::float_(1.0) / item(eig, keep)).ptr()) == 0
                       ? Py_NewRef(Py_None)
                       : nullptr);
    nb::object s = np.attr("real")(item(fft.attr("ifft2")(inv), nb::make_tuple(0, 0)));
    B = B * s;
    nb::object e_values = np.attr("maximum")(0.0, np.attr("real")(DFT2(B))).attr("ravel")();

    return mod_attr("tarquel_phi")("eigenvalues"_a = e_values, "marginal_variances"_a = 1.0,
                                   "return_as_table"_a = nb::bool_(as_table),
                                   "debug"_a = nb::bool_(dbg), "alpha"_a = a, "u"_a = uu,
                                   "lambda_"_a = lam, "rankdef"_a = 1);
}

const char *DOC_TARQUEL_PHI = R"(Penalised-complexity prior of the BYM mixing parameter phi.

Parameters (keyword-only)
----------
graph, Q : array_like, optional
    The graph's adjacency matrix, or the structure (precision) matrix itself; exactly one of
    them unless eigenvalues are given.
eigenvalues, marginal_variances : array_like, optional
    Eigenvalues and marginal variances of a structure matrix; given together they select the
    closed-form distance (and `rankdef` is required).
rankdef : int, optional
    Number of null eigenvalues (graph mode: replaces the one derived from the constraints).
alpha, u : float
    Set the rate when `lambda_` is None: lambda = -log(1 - alpha) / d(u), d(u) being the
    distance of phi = u from the base model. An exponential prior on the distance over
    [0, inf) would then give P(phi < u) = alpha; the density is normalised on the theta grid,
    which covers a bounded range of distances, so the prior's P(phi < u) is not alpha (0.750
    for an 8 x 10 lattice graph with alpha = 2/3, u = 0.5).
lambda_ : float, optional
    Rate of the prior.
trimvel, adjust_for_con_comp : bool
    Must be true.
return_as_table : bool
    Return {"type": "table", "theta": ..., "logprior": ...} instead of the log-density function.
eps : float
    Ridge factor handed to the scaling of the structure matrix.
debug : bool
    Print progress lines (graph mode).

Returns
-------
callable or dict
    The log density of phi as a function of phi in (0, 1), or the prior table on theta =
    logit(phi).

Raises
------
ValueError
    When every distance of the grid is zero: the model equals its base model whatever phi is,
    as for a map without a single edge (its scaled structure matrix is the identity), and
    nothing tells one phi from another.
)";

const char *DOC_PC_RW2DIID_PHI = R"(Penalised-complexity prior of the RW2D-IID mixing parameter phi.

Parameters
----------
size : int or (int, int)
    Rows and columns of the lattice (a scalar s means s x s).
alpha, u : float
    Set the rate when `lambda_` is None, as in tarquel_phi: the prior's P(phi < u) is not
    alpha (0.726 for size (8, 10) with alpha = 2/3, u = 0.5).
lambda_ : float, optional
    Rate of the prior.
return_as_table : bool
    Return the prior table instead of the log-density function.
debug : bool
    Accepted for symmetry with tarquel_phi; nothing is printed.

Returns
-------
callable or dict
    What tarquel_phi returns for the eigenvalues of the RW2 structure on an enlarged torus.
)";

using tovrak::annotations;

} // namespace
} // namespace phi
} // namespace tarquel
} // namespace tovrak

void register_phi(nanobind::module_ &m) {
    using namespace tovrak::tarquel;
    using namespace tovrak::tarquel::phi;
    nb::object np = m.attr("np");
    // The native road runs its own threads only while the module holds the executor class it
    // imported (see graph_native).
    remember_original("ThreadPoolExecutor", m.attr("ThreadPoolExecutor"));
    nb::dict extra;
    extra["_eps_default"] = m.attr("math").attr("sqrt")(
        np.attr("finfo")(nb::handle((PyObject *) &PyFloat_Type)).attr("eps"));
    nb::object fn = tovrak::def_py(
        m, "tarquel_phi",
        "*, graph=None, Q=None, eigenvalues=None, marginal_variances=None, rankdef=None, alpha, "
        "u=0.5, lambda_=None, trimvel=True, return_as_table=False, adjust_for_con_comp=True, "
        "eps=_eps_default, debug=False",
        "graph, Q, eigenvalues, marginal_variances, rankdef, alpha, u, lambda_, trimvel, "
        "return_as_table, adjust_for_con_comp, eps, debug",
        nb::cpp_function(&tarquel_phi_impl, nb::arg("graph").none(), nb::arg("Q").none(),
                         nb::arg("eigenvalues").none(), nb::arg("marginal_variances").none(),
                         nb::arg("rankdef").none(), nb::arg("alpha").none(), nb::arg("u").none(),
                         nb::arg("lambda_").none(), nb::arg("trimvel").none(),
                         nb::arg("return_as_table").none(),
                         nb::arg("adjust_for_con_comp").none(), nb::arg("eps").none(),
                         nb::arg("debug").none()),
        annotations({{"graph", "Optional[np.ndarray]"},
                     {"Q", "Optional[np.ndarray]"},
                     {"eigenvalues", "Optional[np.ndarray]"},
                     {"marginal_variances", "Optional[Union[np.ndarray, float]]"},
                     {"rankdef", "Optional[int]"},
                     {"alpha", "float"},
                     {"u", "float"},
                     {"lambda_", "Optional[float]"},
                     {"trimvel", "bool"},
                     {"return_as_table", "bool"},
                     {"adjust_for_con_comp", "bool"},
                     {"eps", "float"},
                     {"debug", "bool"}}),
        DOC_TARQUEL_PHI, extra);
    remember_original("tarquel_phi", fn);
    fn = tovrak::def_py(
        m, "pc_rw2diid_phi", "size, alpha, u=0.5, lambda_=None, return_as_table=False, debug=False",
        "size, alpha, u, lambda_, return_as_table, debug",
        nb::cpp_function(&pc_rw2diid_phi_impl, nb::arg("size").none(), nb::arg("alpha").none(),
                         nb::arg("u").none(), nb::arg("lambda_").none(),
                         nb::arg("return_as_table").none(), nb::arg("debug").none()),
        annotations({{"size", "Union[int, Tuple[int, int]]"},
                     {"alpha", "float"},
                     {"u", "float"},
                     {"lambda_", "Optional[float]"},
                     {"return_as_table", "bool"},
                     {"debug", "bool"}}),
        DOC_PC_RW2DIID_PHI);
    remember_original("pc_rw2diid_phi", fn);
}
