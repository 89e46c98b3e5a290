// Branch of the nmix family group ("nmix", "nmixnb"): IDX, a covariate block of exactly mmax
// columns, each row's responses sorted ascending with the missing ones last, and a filler -1.
#include "velmora/call.hpp"
#include "velmora/frame_blocks.hpp"
#include "velmora/helpers.hpp"

#include "common/checked_array.hpp"
#include "common/pyutil.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace velmora {

namespace {

// The largest number of covariate columns: hyper_count for nmix, max(hyper_count - 1, 1) for
// nmixnb. Kept as a Python integer so that the message shows it exactly.
nb::object covariate_limit(const Call &call) {
    nb::object props = model_properties(call);
    nb::object hyper = nb::steal(PyNumber_Index(props.attr("hyper_count").ptr()));
    if (!hyper.is_valid())
        throw nb::python_error();
    if (call.family != "nmixnb")
        return hyper;
    nb::object less = nb::steal(PyNumber_Subtract(hyper.ptr(), nb::int_(1).ptr()));
    if (!less.is_valid())
        throw nb::python_error();
    int gt = PyObject_RichCompareBool(less.ptr(), nb::int_(1).ptr(), Py_GT);
    if (gt < 0)
        throw nb::python_error();
    return gt ? less : nb::object(nb::int_(1));
}

// One output row per kept row, into a C-order matrix of x.rows rows and `width` columns:
// IDX, covariates (NaN -> 0), `pad` NaN columns, the sorted responses (NaN last), -1.
void assemble(const fb::View &idx, const fb::View &x, Py_ssize_t pad, const fb::View &y,
              double *out, Py_ssize_t width) {
    std::vector<double> present;
    present.reserve(static_cast<size_t>(y.cols));
    const double nan = std::nan("");
    for (Py_ssize_t i = 0; i < x.rows; ++i) {
        double *row = out + i * width;
        Py_ssize_t c = 0;
        auto put = [&](double v) { row[c++] = v; };
        put(static_cast<double>(idx.i64(i, 0)));
        for (Py_ssize_t j = 0; j < x.cols; ++j) {
            double v = x.f64(i, j);
            put(std::isnan(v) ? 0.0 : v);
        }
        for (Py_ssize_t j = 0; j < pad; ++j)
            put(nan);
        present.clear();
        for (Py_ssize_t j = 0; j < y.cols; ++j) {
            double v = y.f64(i, j);
            if (!std::isnan(v))
                present.push_back(v);
        }
        std::stable_sort(present.begin(), present.end());
        for (double v : present)
            put(v);
        for (Py_ssize_t j = static_cast<Py_ssize_t>(present.size()); j < y.cols; ++j)
            put(nan);
        put(-1.0);
    }
}

// The block's values as a float64 matrix. An object block without rows (columns whose values
// were all missing: None, or nullable columns) holds no value for the NaN test to refuse: its
// empty float64 matrix.
nb::object block_as_float(nb::handle np, const fb::Block &b) {
    if (b.rows == 0 && !b.native()) {
        nb::object kind = b.vals.attr("dtype").attr("kind");
        if (nb::isinstance<nb::str>(kind) && std::string(nb::str(kind).c_str()) == "O")
            return b.vals.attr("astype")(np.attr("float64"));
    }
    return fb::as_float(np, b);
}

} // namespace

nb::object branch_fam_nmix(Call &call) {
    nb::object numpy = np(call);
    nb::object mmax_obj = covariate_limit(call);
    // a limit this large only has to compare large and to make numpy refuse the block's size;
    // capped, the matrix width below cannot overflow
    const long long mmax = std::min(fb::saturating_int(mmax_obj), LLONG_MAX / 4);

    nb::object df = fb::working_frame(call);
    nb::list col_x = grep_columns(df, "^X[0-9]+$");
    nb::list col_y = grep_columns(df, "^Y[0-9]+$");

    const Py_ssize_t k = static_cast<Py_ssize_t>(nb::len(col_x));
    if (k < 1 || k > mmax)
        call.stop("Number of X-columns " + std::to_string(k) + " must be in [1, " +
                  std::string(nb::str(mmax_obj).c_str()) + "] for " + call.family + ".");

    // a repeated response label would write the column's values twice
    fb::refuse_repeated(call, col_y);

    // rows whose responses are all missing are dropped (no response column: every row)
    fb::Block yb = fb::of_labels(numpy, df, col_y);
    fb::Keep keep = fb::keep_unflagged(fb::missing_rows(numpy, yb, true));

    nb::object x = block_as_float(numpy, fb::take_rows(numpy, fb::of_labels(numpy, df, col_x), keep, false));
    nb::object y = block_as_float(numpy, fb::take_rows(numpy, yb, keep, false));
    nb::object idx = fb::materialize(numpy, fb::take_rows(numpy, fb::of_vector(numpy, call.ind), keep, false));

    const Py_ssize_t pad = static_cast<Py_ssize_t>(mmax - k);
    fb::View vi(idx), vx(x), vy(y);
    const Py_ssize_t rows = vi.rows;
    if (vx.rows != rows || vy.rows != rows)
        tovrak::raise_py(PyExc_RuntimeError, "internal error: nmix blocks of unequal lengths");
    const Py_ssize_t width = 1 + vx.cols + pad + vy.cols + 1;
    nb::object response = numpy.attr("empty")(nb::make_tuple(rows, width), numpy.attr("float64"));
    const tovrak::CheckedArray out(response, tovrak::elem_f64, {rows, width});
    out.require("np.empty");
    {
        double *dst = out.as<double>();
        nb::gil_scoped_release rel;
        assemble(vi, vx, pad, vy, dst, width);
    }
    return response;
}

} // namespace velmora
