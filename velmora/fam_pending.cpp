// Family groups whose branches are not built yet. Each stub is a weak definition: a file
// that defines the branch for real replaces it at link time.
#include "velmora/call.hpp"
#include "velmora/helpers.hpp"

namespace velmora {

namespace {

// This sets NotImplementedError with a message and throws nb::python_error, which carries the
// pending error back to Python. Being noreturn lets the stubs below end without a return.
[[noreturn]] void not_built(const Call &call) {
    PyErr_SetObject(PyExc_NotImplementedError,
                    from_utf8("Family '" + call.family + "' is not implemented yet in velmora.").ptr());
    throw nb::python_error();
}

} // namespace

// Strong definitions of this branch and of tstrata, poisson_like, nbinomial and zinb_strata are in
// fam_scale_strata.cpp, so when that file is linked they replace these stubs.
__attribute__((weak)) nb::object branch_fam_bcgauss(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_tstrata(Call &call) { not_built(call); }
// For a branch serving a group, the message names call.family, the keyword the call was made with,
// not the group.
__attribute__((weak)) nb::object branch_fam_poisson_like(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_nbinomial(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_brisel_basic(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_zinb_strata(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_xbinom(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_binomial(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_betabinomialna(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_cbinomial(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_survival(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_y_only(Call &call) { not_built(call); }
// The names from here through cloglike, except binomialmix, have strong definitions in
// fam_nmix.cpp, fam_multicol.cpp, fam_rcpoisson.cpp, fam_censored.cpp, fam_covblock.cpp and
// fam_occupancy.cpp.
__attribute__((weak)) nb::object branch_fam_nmix(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_agaussian(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_fl(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_rcpoisson(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_cenpoisson2(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_cennbinomial2(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_gaussianjw(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_ggaussian(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_ggaussianS(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_zero_prefix(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_binomialmix(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_occupancy(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_cloglike(Call &call) { not_built(call); }
__attribute__((weak)) nb::object branch_fam_bgev(Call &call) { not_built(call); }

} // namespace velmora
