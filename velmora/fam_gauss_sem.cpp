// Branches of the gaussian-like and sem family groups.
#include "velmora/call.hpp"
#include "velmora/helpers.hpp"

namespace velmora {

// IDX, scale, every response column; rows with a NaN first response dropped; no NaN may remain.
nb::object branch_fam_gauss_like(Call &call) {
    nb::object s = ensure_len("scale", call.scale, call.n_data);
    if (s.is_none())
        s = ones(call, call.n_data);
    nb::object y = table_matrix(call.y_df);
    nb::object response = cbind({call.ind, s, y});
    response = drop_rows_on_first_y_nan(response, 2);
    if (any_nan(response))
        call.stop(family_msg(call, ". NA's in argument 'scale' are not allowed"));
    return response;
}

// IDX, every response column; rows with a NaN first response dropped; other NaN stay.
nb::object branch_fam_sem(Call &call) {
    nb::object y = table_matrix(call.y_df);
    nb::object response = cbind({call.ind, y});
    return drop_rows_on_first_y_nan(response, 1);
}

} // namespace velmora
