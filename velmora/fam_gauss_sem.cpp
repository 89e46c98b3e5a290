// Branches of the gaussian-like and sem family groups.
#include "velmora/call.hpp"
#include "velmora/fam_stack.hpp"
#include "velmora/helpers.hpp"

namespace velmora {

// IDX, scale, every response column; rows with a NaN first response dropped; no NaN may remain.
// Without a scale the column of ones is written directly into the matrix.
nb::object branch_fam_gauss_like(Call &call) {
    nb::object s = per_obs_vector(call, "scale", call.scale);
    nb::object y = table_matrix(call.y_df);
    return stack_drop_check(call, {call.ind, s.is_none() ? Piece::all_ones() : Piece(s), y}, 2,
                            family_msg(call, ". NA's in argument 'scale' are not allowed"), true);
}

// IDX, every response column; rows with a NaN first response dropped; other NaN stay.
// (Both branches make their matrix through numpy's route when a rebound np.empty hands back an
// array the row packer cannot fill.)
nb::object branch_fam_sem(Call &call) {
    nb::object y = table_matrix(call.y_df);
    return stack_drop_check(call, {call.ind, y}, 1, std::nullopt, true);
}

} // namespace velmora
