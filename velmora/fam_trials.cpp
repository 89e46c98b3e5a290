// Branches of the families whose rows carry a number of trials: xbinomial, the binomial group,
// betabinomialna and cbinomial.
#include "velmora/call.hpp"
#include "velmora/fam_stack.hpp"
#include "velmora/helpers.hpp"

namespace velmora {

namespace {

// The trials vector: Ntrials through _ensure_len, an absent (None) Ntrials taken as 1. A
// callable Ntrials counts as absent too, as a callable does for every per-observation argument.
nb::object trials_vector(const Call &call) {
    nb::object val = call.Ntrials.is_none() ? nb::object(nb::int_(1)) : call.Ntrials;
    return vector_or_ones(call, "Ntrials", val);
}

} // namespace

// IDX, trials, scale, every response column. The scale's length is checked first.
nb::object branch_fam_xbinom(Call &call) {
    nb::object s = vector_or_ones(call, "scale", call.scale);
    nb::object nt = trials_vector(call);
    nb::object y = table_matrix(call.y_df);
    return stack_drop_check(call, {call.ind, nt, s, y}, 3,
                            std::string("NA's in argument 'Ntrials' or 'scale' are not allowed"));
}

// IDX, trials, every response column.
nb::object branch_fam_binomial(Call &call) {
    nb::object nt = trials_vector(call);
    nb::object y = table_matrix(call.y_df);
    return stack_drop_check(call, {call.ind, nt, y}, 2,
                            std::string("NA's in argument 'Ntrials' are not allowed"));
}

// IDX, trials, scale, every response column. The trials' length is checked first.
nb::object branch_fam_betabinomialna(Call &call) {
    nb::object nt = trials_vector(call);
    nb::object sval = call.scale.is_none() ? nb::object(nb::float_(1.0)) : call.scale;
    nb::object s = vector_or_ones(call, "scale", sval);
    nb::object y = table_matrix(call.y_df);
    return stack_drop_check(
        call, {call.ind, nt, s, y}, 3,
        family_msg(call, ". NA's in argument 'Ntrials' or 'scale' are not allowed"));
}

// IDX, the two columns of the n_data x 2 trials matrix, every response column.
nb::object branch_fam_cbinomial(Call &call) {
    nb::object nt = np(call).attr("asarray")(call.Ntrials);
    nb::object shape = nt.attr("shape");
    bool ok = nb::len(shape) == 2 && nb::cast<Py_ssize_t>(shape[0]) == call.n_data &&
              nb::cast<Py_ssize_t>(shape[1]) == 2;
    if (!ok)
        call.stop("Argument 'Ntrials' for family='cbinomial' must be an " +
                  std::to_string(call.n_data) + "x2 matrix.");
    nb::object y = table_matrix(call.y_df);
    return stack_drop_check(call, {call.ind, nt, y}, 3,
                            family_msg(call, ". NA's in argument 'Ntrials' are not allowed"));
}

} // namespace velmora
