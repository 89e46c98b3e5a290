// Branches of the families whose rows carry a scale, an exposure or a stratum beside the
// response: bcgaussian, tstrata, the Poisson-like group, nbinomial and the strata-inflated
// zero-inflated negative binomials.
#include "velmora/call.hpp"
#include "velmora/fam_stack.hpp"
#include "velmora/helpers.hpp"

namespace velmora {

// IDX, mean, scale, y: the three response columns (y, mean, scale) with y moved last.
nb::object branch_fam_bcgauss(Call &call) {
    if (nb::len(nb::object(call.y_df.attr("columns"))) != 3)
        call.stop("For family='bcgaussian', y_orig must have exactly 3 columns: (y, mean, scale).");
    nb::object y = table_matrix(call.y_df);
    nb::object mean = column(y, 1), scale = column(y, 2), obs = column(y, 0);
    return stack_drop_check(call, {call.ind, mean, scale, obs}, 3,
                            family_msg(call, ". NA's in argument 'scale' or 'mean' are not allowed"));
}

// IDX, scale, stratum code - 1, every response column.
nb::object branch_fam_tstrata(Call &call) {
    nb::object s = vector_or_ones(call, "scale", call.scale);
    nb::object st = strata_codes(call);
    if (codes_outside(call, st, 1, INT64_MAX))
        call.stop("'strata' must be > 0 for all entries.");
    nb::object y = table_matrix(call.y_df);
    return stack_drop_check(call, {call.ind, s, {st, true}, y}, 3,
                            family_msg(call, ". NA's in argument 'scale' or 'strata' are not allowed"));
}

// IDX, exposure, every response column.
nb::object branch_fam_poisson_like(Call &call) {
    nb::object e = vector_or_ones(call, "E", call.E);
    nb::object y = table_matrix(call.y_df);
    return stack_drop_check(call, {call.ind, e, y}, 2,
                            family_msg(call, ". NA's in argument 'E' are not allowed"));
}

// IDX, exposure, scale, every response column. Both lengths are checked before either default.
nb::object branch_fam_nbinomial(Call &call) {
    nb::object e = per_obs_vector(call, "E", call.E);
    nb::object s = per_obs_vector(call, "scale", call.scale);
    if (e.is_none())
        e = ones(call, call.n_data);
    if (s.is_none())
        s = ones(call, call.n_data);
    nb::object y = table_matrix(call.y_df);
    return stack_drop_check(call, {call.ind, e, s, y}, 3,
                            family_msg(call, ". NA's in argument 'E' or 'scale' are not allowed"));
}

// IDX, exposure, stratum code - 1 (codes 1 to 10), every response column.
nb::object branch_fam_zinb_strata(Call &call) {
    nb::object e = vector_or_ones(call, "E", call.E);
    nb::object st = strata_codes(call);
    if (codes_outside(call, st, 1, 10))
        call.stop("'strata' must be in 1..10 for this family.");
    nb::object y = table_matrix(call.y_df);
    // A NaN left here lies in the exposure or in a response column after the first.
    return stack_drop_check(
        call, {call.ind, e, {st, true}, y}, 3,
        family_msg(call, ". NA's in argument 'E' or in the response columns after the first are not allowed"));
}

} // namespace velmora
