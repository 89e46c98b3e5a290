// Branch of the rcpoisson and tpoisson families: count, exposure, event indicator, offset and
// covariates, all taken from the response table by position.
#include "velmora/call.hpp"
#include "velmora/helpers.hpp"
#include "velmora/rowpack_numpy.hpp"

#include <string>

namespace velmora {

namespace {

std::string too_few_columns(const Call &call) {
    return "For family='" + call.family + "', expected at least 5 columns after IDX (Y, E, event, offset, ...).";
}

nb::object all_rows() { return nb::slice(nb::none(), nb::none(), nb::none()); }

// The table read natively when it can hold the IDX column and every column is of a plain
// numeric numpy type; false sends the call down the pandas route.
bool rcpoisson_native(Call &call, nb::object &response) {
    nb::handle df = call.y_df;
    nb::object columns = df.attr("columns");
    if (nb::cast<int>(columns.attr("nlevels")) != 1)
        return false;
    int has_idx = PySequence_Contains(columns.ptr(), nb::str("IDX").ptr());
    if (has_idx < 0)
        throw nb::python_error();
    Py_ssize_t ncols = (Py_ssize_t) nb::len(columns);
    // A table that cannot take the IDX column, or has too few columns, goes the pandas way:
    // its insertion, row filter and column-count check fail in their own order (pandas' row
    // filter, for one, refuses some element types before the count is looked at).
    if (has_idx || ncols < 5)
        return false;
    nb::object dtypes = df.attr("dtypes");
    nb::object np_dtype = np(call).attr("dtype");
    for (Py_ssize_t j = 0; j < ncols; ++j) {
        nb::object dt = dtypes.attr("iloc")[nb::int_(j)];
        if (!nb::isinstance(dt, np_dtype))
            return false;
    }
    nb::object iloc = df.attr("iloc");
    nb::object cols[4];
    for (Py_ssize_t j = 0; j < 4; ++j)
        cols[j] = iloc[nb::make_tuple(all_rows(), j)].attr("to_numpy")();
    nb::object x = iloc[nb::make_tuple(all_rows(), nb::slice(nb::int_(4), nb::none(), nb::none()))]
                       .attr("to_numpy")();

    RowPacker packer(call);
    std::size_t idx = packer.row_number();
    std::size_t y = packer.piece(cols[0]);
    std::size_t e = packer.piece(cols[1]);
    std::size_t ev = packer.piece(cols[2]);
    std::size_t off = packer.piece(cols[3]);
    std::size_t x0 = packer.piece(x);
    if (!packer.native())
        return false;
    packer.out(idx);
    packer.out(e);
    packer.out(ev);
    packer.out(off);
    for (std::size_t j = x0; j < packer.width(); ++j)
        packer.out(j);
    packer.out(y);
    packer.drop_on(y);
    bool has_nan;
    response = packer.run(has_nan); // missing values other than the count stay
    return true;
}

// The same steps on the working frame through pandas.
nb::object rcpoisson_pandas(Call &call) {
    nb::object df = working_frame(call);
    nb::object na_y = df.attr("iloc")[nb::make_tuple(all_rows(), 1)].attr("isna")();
    df = df[na_y.attr("__invert__")()].attr("copy")();
    if (nb::len(nb::object(df.attr("columns"))) < 6)
        call.stop(too_few_columns(call));
    nb::object iloc = df.attr("iloc");
    auto block = [&](nb::object cols) { return iloc[nb::make_tuple(all_rows(), cols)].attr("to_numpy")(); };
    auto one = [&](int j) {
        nb::list l;
        l.append(j);
        return block(l);
    };
    nb::list parts;
    parts.append(one(0));
    parts.append(one(2));
    parts.append(one(3));
    parts.append(one(4));
    parts.append(block(nb::slice(nb::int_(5), nb::none(), nb::none())));
    parts.append(one(1));
    return np(call).attr("hstack")(parts);
}

} // namespace

// IDX, E, event, offset, the covariates, the count (last); rows without a count dropped.
nb::object branch_fam_rcpoisson(Call &call) {
    nb::object response;
    if (!rcpoisson_native(call, response))
        response = rcpoisson_pandas(call);
    return response;
}

} // namespace velmora
