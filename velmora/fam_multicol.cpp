// Branches of the multi-column response families: agaussian (five Y columns chosen by name)
// and fl (nine columns by position plus a constant `fake`).
#include "velmora/call.hpp"
#include "velmora/frame_blocks.hpp"
#include "velmora/helpers.hpp"

namespace velmora {

namespace {

// The list ["IDX", *labels].
nb::list with_idx(nb::handle labels) {
    nb::list out;
    out.append("IDX");
    for (nb::handle l : labels)
        out.append(l);
    return out;
}

} // namespace

// IDX and the five columns named Y<digits>, in table order; rows with all five missing dropped.
nb::object branch_fam_agaussian(Call &call) {
    nb::object numpy = np(call);
    nb::object df = fb::working_frame(call);
    nb::list col_y = grep_columns(df, "^Y[0-9]+$");
    if (nb::len(col_y) != 5)
        call.stop("For family='agaussian', response must have exactly 5 Y-columns (Y1..Y5).");

    fb::Keep keep = fb::keep_unflagged(fb::missing_rows(numpy, fb::of_labels(numpy, df, col_y), true));
    fb::Block all = fb::of_labels(numpy, df, with_idx(col_y));
    return fb::materialize(numpy, fb::take_rows(numpy, all, keep, false));
}

// IDX, the nine columns after it and `fake` (0); rows with any of the nine missing dropped.
nb::object branch_fam_fl(Call &call) {
    nb::object numpy = np(call);
    nb::object df = working_frame(call); // a deep copy: `fake` is set on it
    df["fake"] = 0;
    nb::object columns = df.attr("columns");
    if (fb::length(columns) != 11)
        call.stop("For family='fl', expected 9 c_i columns plus IDX and fake.");

    nb::object ci_cols = nb::steal(PySequence_List(
        nb::object(columns[nb::slice(nb::int_(1), nb::int_(10), nb::none())]).ptr()));
    if (!ci_cols.is_valid())
        throw nb::python_error();
    fb::Keep keep =
        fb::keep_unflagged(fb::missing_rows(numpy, fb::of_labels(numpy, df, ci_cols), false));

    nb::object y_cols = nb::steal(PySequence_List(
        nb::object(columns[nb::slice(nb::int_(1), nb::none(), nb::none())]).ptr()));
    if (!y_cols.is_valid())
        throw nb::python_error();
    fb::Block all = fb::of_labels(numpy, df, with_idx(y_cols));
    return fb::materialize(numpy, fb::take_rows(numpy, all, keep, false));
}

} // namespace velmora
