// Branches of the covariate-block families: ggaussian, ggaussianS and the zero-prefixed
// keywords. The response table holds, by position, y, one per-observation column and any number
// of covariates; the data matrix is IDX, the per-observation column, the covariates, y.
#include "velmora/call.hpp"
#include "velmora/frame_blocks.hpp"
#include "velmora/helpers.hpp"

namespace velmora {

namespace {

// `count_msg(ncovariates)` is the message for a table of fewer than two columns, `na_msg` the
// message for a missing value left in the per-observation column.
template <class CountMsg>
nb::object covariate_block(Call &call, CountMsg count_msg, const std::string &na_msg) {
    nb::object numpy = np(call);
    nb::object df = fb::working_frame(call);

    // rows with a missing y are dropped (a table without columns fails here, in pandas)
    fb::Block yb = fb::of_columns(numpy, df, {1});
    fb::Keep keep = fb::keep_unflagged(fb::missing_rows(numpy, yb, false));

    const Py_ssize_t width = fb::ncols(df);
    const Py_ssize_t ncovariates = width - 3;
    if (ncovariates < 0)
        call.stop(count_msg(ncovariates));

    const Py_ssize_t kept = keep.count();
    fb::Block x = (ncovariates > 0 && kept > 0)
                      ? fb::take_rows(numpy, fb::of_columns(numpy, df, fb::positions(3, width)), keep, true)
                      : fb::no_columns(kept);
    fb::Block per_obs = fb::take_rows(numpy, fb::of_columns(numpy, df, {2}), keep, false);
    fb::Block y = fb::take_rows(numpy, yb, keep, false);
    fb::Block idx = fb::take_rows(numpy, fb::of_vector(numpy, call.ind), keep, false);

    int nan_seen = -1;
    nb::object response = fb::hstack(numpy, {idx, per_obs, x, y}, &nan_seen);
    if (nan_seen < 0 ? any_nan(response) : nan_seen == 1)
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
