// Branches of the gaussian-like and sem family groups.
#include "velmora/call.hpp"
#include "velmora/helpers.hpp"

namespace velmora {

// IDX, scale, every response column; rows with a NaN first response dropped; no NaN may remain.
nb::object branch_fam_gauss_like(Call &call) {
    nb::object s = ensure_len_or_ones(call, "scale", call.scale);
    nb::object y = table_matrix(call.y_df);
    Bound b = bind_drop({call.ind, s, y}, 2);
    if (b.has_nan)
        call.stop(family_msg(call, ". NA's in argument 'scale' are not allowed"));
    return b.matrix;
}

// IDX, every response column; rows with a NaN first response dropped; other NaN stay.
nb::object branch_fam_sem(Call &call) {
    nb::object y = table_matrix(call.y_df);
    return bind_drop({call.ind, y}, 1, false).matrix;
}

} // namespace velmora
