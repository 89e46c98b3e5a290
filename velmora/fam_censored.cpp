// Branches of the censored-count families cenpoisson2 and cennbinomial2 (a count with an
// interval) and of the four-column family gaussianjw.
#include "velmora/call.hpp"
#include "velmora/fam_stack.hpp"
#include "velmora/helpers.hpp"
#include "velmora/rowpack_numpy.hpp"

namespace velmora {

namespace {

using namespace nb::literals;

// _ensure_len with a missing value taken as 1.0 (a callable also gives ones).
nb::object vector_default_one(const Call &call, const char *name, nb::handle val) {
    // A None value becomes the Python float 1.0 here, so vector_or_ones is given a scalar rather
    // than None.
    nb::object v = val.is_none() ? nb::object(nb::float_(1.0)) : nb::borrow(val);
    return vector_or_ones(call, name, v);
}

Py_ssize_t width_of(nb::handle mat) { return nb::cast<Py_ssize_t>(mat.attr("shape")[1]); }

// A copy of an interval bound column with its infinite and negative entries set to -1.
nb::object bound_column(const Call &call, nb::handle mat, Py_ssize_t j) {
    nb::object numpy = np(call);
    // Copied so that the masked write below changes only the returned column, never mat itself.
    nb::object b = column(mat, j).attr("copy")();
    // A null result means Python raised, so the pending error is rethrown. NaN is neither below 0
    // nor infinite, so NaN entries keep their NaN for the caller's NaN test.
    nb::object lt = nb::steal(PyObject_RichCompare(b.ptr(), nb::int_(0).ptr(), Py_LT));
    if (!lt.is_valid())
        throw nb::python_error();
    nb::object mask = numpy.attr("logical_or")(numpy.attr("isinf")(b), lt);
    b[mask] = nb::int_(-1);
    return b;
}

// cenpoisson2 (with_scale false) and cennbinomial2 (with_scale true): IDX, E, [S,] LOW, HIGH,
// count.
nb::object censored_count(Call &call, bool with_scale) {
    nb::object s;
    if (with_scale)
        s = vector_default_one(call, "scale", call.scale);
    nb::object e = vector_default_one(call, "E", call.E);
    nb::object y = table_matrix(call.y_df);
    // With a scale the input is IDX, E, S, Y1, Y2, Y3, giving count, low and high 3, 4 and 5.
    // Without it, IDX, E, Y1, Y2, Y3 gives 2, 3 and 4. Y1 is the count.
    const Py_ssize_t want = with_scale ? 6 : 5;
    const Py_ssize_t count = want - 3, low = want - 2, high = want - 1;
    const std::string width_msg = "For family='" + call.family + "', y_orig must have 3 columns (Y1,Y2,Y3).";
    const std::string nan_msg =
        family_msg(call, with_scale ? ". NA's in E/S/LOW/HIGH not allowed" : ". NA's in E/LOW/HIGH not allowed");

    nb::object response;
    bool has_nan = false;
    {
        RowPacker packer(call);
        packer.row_number();
        packer.piece(e);
        if (with_scale)
            packer.piece(s);
        packer.piece(y);
        // If the packer cannot take these pieces, response stays invalid and the numpy route below
        // builds the same matrix after the packer's scope has closed.
        if (packer.native()) {
            if ((Py_ssize_t) packer.width() != want)
                call.stop(width_msg);
            // The output is the leading columns, then LOW and HIGH, then the count moved last; for
            // cenpoisson2 that is IDX, E, Y2, Y3, Y1.
            for (Py_ssize_t j = 0; j < count; ++j)
                packer.out((std::size_t) j);
            packer.out((std::size_t) low, rowpack::Rule::bound);
            packer.out((std::size_t) high, rowpack::Rule::bound);
            packer.out((std::size_t) count);
            // Only rows with a NaN count are dropped; a NaN elsewhere is only reported through
            // has_nan.
            packer.drop_on((std::size_t) count);
            response = packer.run(has_nan);
        }
    }
    if (!response.is_valid()) {
        response = with_scale ? cbind({call.ind, e, s, y}) : cbind({call.ind, e, y});
        if (width_of(response) != want)
            call.stop(width_msg);
        // Rows are dropped first so that the copied bound columns line up with the kept rows.
        response = drop_rows_on_first_y_nan(response, count);
        nb::object hi = bound_column(call, response, high);
        nb::object lo = bound_column(call, response, low);
        nb::list cols;
        for (Py_ssize_t j = 0; j < count; ++j)
            cols.append(column(response, j));
        cols.append(lo);
        cols.append(hi);
        cols.append(column(response, count));
        response = np(call).attr("column_stack")(cols);
        // Rows with a NaN count are gone and infinite bounds are now -1, so a NaN found here lies
        // in another column.
        has_nan = any_nan(response);
    }
    if (has_nan)
        call.stop(nan_msg);
    return response;
}

} // namespace

nb::object branch_fam_cenpoisson2(Call &call) { return censored_count(call, false); }

nb::object branch_fam_cennbinomial2(Call &call) { return censored_count(call, true); }

// IDX, Y3, Y4, Y2, Y1 of a four-column response; rows whose Y1 or Y2 is NaN dropped.
nb::object branch_fam_gaussianjw(Call &call) {
    nb::object y = table_matrix(call.y_df);
    const std::string width_msg = "For family='gaussianjw', y_orig must have exactly 4 columns (Y1..Y4).";
    const std::string nan_msg = family_msg(call, ". NA's in N/DF/VAR not allowed");
    // Positions in the stacked IDX, Y1, Y2, Y3, Y4 matrix; the output is IDX, Y3, Y4, Y2, Y1 on
    // both routes.
    static const std::size_t order[] = {0, 3, 4, 2, 1};

    nb::object response;
    bool has_nan = false;
    {
        RowPacker packer(call);
        packer.row_number();
        packer.piece(y);
        if (packer.native()) {
            if (packer.width() != 5)
                call.stop(width_msg);
            for (std::size_t j : order)
                packer.out(j);
            // Both positions refer to the input matrix, so a row goes if its Y1 or its Y2 is NaN.
            packer.drop_on(1);
            packer.drop_on(2);
            response = packer.run(has_nan);
        }
    }
    if (!response.is_valid()) {
        response = cbind({call.ind, y});
        if (width_of(response) != 5)
            call.stop(width_msg);
        // Dropping rows moves no columns, so positions 1 and 2 still mean Y1 and Y2 here.
        response = drop_rows_on_first_y_nan(response, 1);
        response = drop_rows_on_first_y_nan(response, 2);
        nb::list cols;
        for (std::size_t j : order)
            cols.append(j);
        // This is response[:, [0, 3, 4, 2, 1]], picking the columns in that order.
        response = response[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), cols)];
        has_nan = any_nan(response);
    }
    if (has_nan)
        call.stop(nan_msg);
    return response;
}

} // namespace velmora
