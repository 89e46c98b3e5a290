// Branches of the covariate-block families: ggaussian, ggaussianS and the zero-prefixed
// keywords. The response table holds, by position, y, one per-observation column and any number
// of covariates; the data matrix is IDX, the per-observation column, the covariates, y.
#include "velmora/call.hpp"
#include "velmora/frame_blocks.hpp"
#include "velmora/helpers.hpp"

namespace velmora {

namespace {

nb::object iloc_cols(nb::handle df, nb::handle cols) {
    return df.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), cols)];
}

// `count_msg(ncovariates)` is the message for a table of fewer than two columns, `na_msg` the
// message for a missing value left in the per-observation column.
template <class CountMsg>
nb::object covariate_block(Call &call, CountMsg count_msg, const std::string &na_msg) {
    nb::object numpy = np(call);
    nb::object df = working_frame(call);

    // rows with a missing y are dropped (a table without columns fails here, in pandas)
    nb::object y_series = iloc_cols(df, nb::int_(1));
    fb::RowMask keep =
        fb::invert(fb::missing_rows(fb::of_frame(y_series.attr("to_frame")()), false));

    const Py_ssize_t ncovariates = fb::ncols(df) - 3;
    if (ncovariates < 0)
        call.stop(count_msg(ncovariates));

    const Py_ssize_t kept = fb::count(keep);
    fb::Block x;
    if (ncovariates > 0 && kept > 0)
        x = fb::take_rows(numpy, fb::of_frame(iloc_cols(df, nb::slice(nb::int_(3), nb::none(), nb::none()))),
                          keep, true);
    else
        x = fb::filled(numpy, kept, 0, 0.0);

    nb::list one_col_2, one_col_1;
    one_col_2.append(2);
    one_col_1.append(1);
    fb::Block per_obs = fb::take_rows(numpy, fb::of_frame(iloc_cols(df, one_col_2)), keep, false);
    fb::Block y = fb::take_rows(numpy, fb::of_frame(iloc_cols(df, one_col_1)), keep, false);
    fb::Block idx = fb::idx_column(numpy, call.ind, keep);

    nb::object response = fb::hstack(numpy, {idx, per_obs, x, y});
    if (any_nan(response))
        call.stop(na_msg);
    return response;
}

std::string count_of(Py_ssize_t n) { return std::to_string(n); }

} // namespace

nb::object branch_fam_ggaussian(Call &call) {
    return covariate_block(
        call,
        [&](Py_ssize_t n) {
            return "family=" + call.family + ". Number of covariates is " + count_of(n) +
                   ". Did you forget the 's' argument?";
        },
        family_msg(call, ". NA's in argument 's' are not allowed"));
}

nb::object branch_fam_ggaussianS(Call &call) {
    return covariate_block(
        call,
        [&](Py_ssize_t n) {
            return "family=" + call.family + ". Number of covariates is " + count_of(n) +
                   ". Did you forget the 'offset' argument?";
        },
        family_msg(call, ". NA's in argument 'OFFSET' are not allowed"));
}

nb::object branch_fam_zero_prefix(Call &call) {
    return covariate_block(
        call,
        [&](Py_ssize_t) {
            return "family=" + call.family + ". Need at least 3 columns: IDX, Y, EorNtrials.";
        },
        family_msg(call, ". NA's in argument 'E/Ntrials' are not allowed"));
}

} // namespace velmora
