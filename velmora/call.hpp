// One call of the response writer: its arguments, the values each stage hands to the next,
// and the failure routine. Family branches receive a Call and return the data matrix.
#pragma once

#include <nanobind/nanobind.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace velmora {

namespace nb = nanobind;

struct Call {
    // The module itself: helpers, numpy (np), pandas (pd), mirl_model_properties and the host
    // writer are looked up in its namespace at each use, so rebinding them takes effect.
    nb::object mod;
    nb::object helper(const char *name) const { return mod.attr(name); }

    // Arguments as given (after the entry checks).
    nb::object y_orig, mf, scale, weights, E, Ntrials, strata, lp_scale;
    nb::object data_dir;     // str or None
    nb::object reuse_names;  // dict or None
    std::string family;      // set once the family check has passed
    nb::object family_obj;   // the family argument itself (a str once the family check has passed)
    bool debug = false;

    // Prelude values.
    nb::object y_attr_vec;   // layout attribute, float64 ndarray (the bgev branch replaces it)
    nb::object y_df;         // response table, a pandas DataFrame
    Py_ssize_t n_data = 0;   // number of rows of y_df
    nb::object ind;          // int64 ndarray 0 .. n_data-1 (see core_road)

    // The family is a gaussian-like or sem keyword: its branch only reads the response table,
    // so a plain data frame is used without the copy, and the row numbers are written by the
    // row packer; `ind` is then made only when numpy's route needs it (no object until then).
    bool core_road = false;
    nb::object weights_vec;  // ndarray of n_data values, or None
    nb::object lp_vec;       // ndarray of n_data values, or None

    // Write stage: every output file created so far in this call.
    std::vector<std::string> created_paths;

    // The failure routine: removes every path in created_paths that exists (ignoring errors
    // while doing so), then raises ValueError(msg).
    [[noreturn]] void stop(const std::string &msg);
    // The same with the message as a Python str; `context`, when given, becomes the value
    // error's __context__ (the error being handled when the failure was detected).
    [[noreturn]] void stop(nb::handle msg, nb::handle context = nb::handle());
};

// _cbind: bind pieces (ndarrays, Series, DataFrames) side by side; 1-D pieces become columns.
nb::object cbind(std::initializer_list<nb::handle> pieces);

// The branch of each family group; each returns the data matrix (column 0 is IDX).
#define VELMORA_FAMILY_GROUPS(X)                                                              \
    X(fam_gauss_like) X(fam_sem) X(fam_bcgauss) X(fam_tstrata) X(fam_poisson_like)            \
    X(fam_nbinomial) X(fam_brisel_basic) X(fam_zinb_strata) X(fam_xbinom) X(fam_binomial)     \
    X(fam_betabinomialna) X(fam_cbinomial) X(fam_survival) X(fam_y_only) X(fam_nmix)          \
    X(fam_agaussian) X(fam_fl) X(fam_rcpoisson) X(fam_cenpoisson2) X(fam_cennbinomial2)       \
    X(fam_gaussianjw) X(fam_ggaussian) X(fam_ggaussianS) X(fam_zero_prefix)                   \
    X(fam_binomialmix) X(fam_occupancy) X(fam_cloglike) X(fam_bgev)

#define VELMORA_DECLARE_BRANCH(name) nb::object branch_##name(Call &call);
VELMORA_FAMILY_GROUPS(VELMORA_DECLARE_BRANCH)
#undef VELMORA_DECLARE_BRANCH

} // namespace velmora
