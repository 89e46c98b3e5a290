// Branch of the binomial-mixture family: two response columns at the front, two mixture
// weights at the back, 3 + 2m middle columns between them. The data matrix is IDX, the middle
// block (missing values 0.0), the weights, the second response column, the first one.
#include "velmora/call.hpp"
#include "velmora/frame_blocks.hpp"
#include "velmora/helpers.hpp"

#include <string>

namespace velmora {

namespace {

// The table with its nullable weight columns (Int64, Float64, boolean, ...) as float64, <NA>
// becoming NaN: a missing weight is written as a missing value, and the weights join the
// matrix as plain floats instead of turning it into an object matrix. The caller's table is
// not changed.
nb::object weights_as_float(nb::handle numpy, nb::handle table, Py_ssize_t ncy) {
    nb::object out = nb::borrow(table);
    nb::object dtypes = table.attr("dtypes");
    nb::object np_dtype = numpy.attr("dtype");
    for (Py_ssize_t j : {ncy - 2, ncy - 1}) {
        nb::object dt = dtypes.attr("iloc")[nb::int_(j)];
        int plain = PyObject_IsInstance(dt.ptr(), np_dtype.ptr());
        if (plain < 0)
            throw nb::python_error();
        if (plain)
            continue;
        nb::object kind = nb::getattr(dt, "kind", nb::none());
        if (!nb::isinstance<nb::str>(kind))
            continue;
        const std::string k = nb::str(kind).c_str();
        if (k != "i" && k != "u" && k != "f" && k != "b")
            continue;
        if (out.is(table))
            out = table.attr("copy")(nb::arg("deep") = false);
        nb::object col = table.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
        out.attr("isetitem")(j, col.attr("astype")(numpy.attr("float64")));
    }
    return out;
}

} // namespace

nb::object branch_fam_binomialmix(Call &call) {
    nb::object numpy = np(call);
    nb::object table = call.y_df;
    nb::object columns = table.attr("columns");
    const Py_ssize_t ncy = fb::length(columns);
    if (ncy - 7 < 0 || (ncy - 7) % 2 != 0)
        call.stop("For family='binomialmix', expected #cols = 7 + 2*m (m >= 0 integer).");

    fb::Block yy0 = fb::of_columns(numpy, table, {0});
    fb::Block yy1 = fb::of_columns(numpy, table, {1});
    fb::Block ww = fb::of_columns(numpy, weights_as_float(numpy, table, ncy), {ncy - 2, ncy - 1});
    // the middle block: every column whose name is not one of the four outer columns' names
    fb::Block zz;
    if (nb::cast<bool>(columns.attr("is_unique"))) {
        zz = fb::of_columns(numpy, table, fb::positions(2, ncy - 2));
    } else {
        nb::list outer;
        for (Py_ssize_t p : {Py_ssize_t(0), Py_ssize_t(1), ncy - 2, ncy - 1})
            outer.append(columns[nb::int_(p)]);
        zz = fb::of_frame(table.attr("drop")(nb::arg("columns") = outer));
    }

    fb::Keep keep = fb::keep_unflagged(fb::missing_rows(numpy, yy0, false));

    fb::Block z = fb::take_rows(numpy, zz, keep, true);
    fb::Block w = fb::take_rows(numpy, ww, keep, false);
    if (fb::any_negative(numpy, w))
        call.stop("binomialmix: W entries must be >= 0.");
    if (fb::any_row_sum_above(numpy, w, 1.0))
        call.stop("binomialmix: rowSums(W) must be <= 1.");

    fb::Block y1 = fb::take_rows(numpy, yy1, keep, false);
    fb::Block y0 = fb::take_rows(numpy, yy0, keep, false);
    fb::Block idx = fb::take_rows(numpy, fb::of_vector(numpy, call.ind), keep, false);
    return fb::hstack(numpy, {idx, z, w, y1, y0});
}

} // namespace velmora
