// Branch of the bgev family: IDX, the per-observation scale, the covariates X<digits> and the
// one response column Y<digits>; the layout attribute is rewritten for the engine.
#include "velmora/call.hpp"
#include "velmora/frame_blocks.hpp"
#include "velmora/helpers.hpp"

#include <nanobind/stl/vector.h>
#include <vector>

namespace velmora {

namespace {

// The scale at the kept rows, as one column. A vector or an n x 1 matrix is filtered natively;
// any other shape goes through numpy's boolean indexing (and its errors).
fb::Block kept_scale(nb::handle numpy, nb::handle s, Py_ssize_t n, const fb::Keep &keep) {
    nb::object shape = s.attr("shape");
    Py_ssize_t ndim = fb::length(shape);
    bool column = (ndim == 1 && nb::cast<Py_ssize_t>(shape[0]) == n) ||
                  (ndim == 2 && nb::cast<Py_ssize_t>(shape[0]) == n &&
                   nb::cast<Py_ssize_t>(shape[1]) == 1);
    if (column)
        return fb::take_rows(numpy, fb::of_vector(numpy, s.attr("reshape")(-1)), keep, false);
    nb::object sel = fb::mask_array(numpy, keep.mask());
    return fb::of_array(numpy, nb::object(s[sel]).attr("reshape")(-1, 1));
}

// [0] -> [3, 0, 0, 1]; [a, b, c, ...] -> [a, c, ..., b]; anything else unchanged.
nb::object rewrite_layout(nb::handle numpy, nb::handle attr) {
    std::vector<double> v = nb::cast<std::vector<double>>(numpy.attr("ravel")(attr).attr("tolist")());
    std::vector<double> out;
    if (v.size() == 1 && v[0] == 0.0) {
        out = {3.0, 0.0, 0.0, 1.0};
    } else if (v.size() >= 2) {
        out.push_back(v[0]);
        out.insert(out.end(), v.begin() + 2, v.end());
        out.push_back(v[1]);
    } else {
        return nb::borrow(attr);
    }
    nb::list items;
    for (double d : out)
        items.append(d);
    return numpy.attr("array")(items, numpy.attr("float64"));
}

} // namespace

nb::object branch_fam_bgev(Call &call) {
    nb::object numpy = np(call);
    nb::object s = ensure_len("scale", call.scale.is_none() ? nb::object(nb::float_(1.0)) : call.scale,
                              call.n_data);
    if (s.is_none())
        s = ones(call, call.n_data);

    nb::object df = fb::working_frame(call);
    nb::list xcols = grep_columns(df, "^X[0-9]+$");
    nb::list ycols = grep_columns(df, "^Y[0-9]+$");
    if (nb::len(ycols) != 1)
        call.stop("bgev: expected exactly one Y-column (Y1).");

    fb::Block yb = fb::of_labels(numpy, df, ycols);
    fb::Keep keep = fb::keep_unflagged(fb::missing_rows(numpy, yb, false));

    fb::Block sk = kept_scale(numpy, s, call.n_data, keep);
    fb::Block x = nb::len(xcols) > 0
                      ? fb::take_rows(numpy, fb::of_labels(numpy, df, xcols), keep, true)
                      : fb::no_columns(keep.count());
    fb::Block y = fb::take_rows(numpy, yb, keep, false);
    fb::Block idx = fb::take_rows(numpy, fb::of_vector(numpy, call.ind), keep, false);
    int nan_seen = -1;
    nb::object response = fb::hstack(numpy, {idx, sk, x, y}, &nan_seen);

    call.y_attr_vec = rewrite_layout(numpy, call.y_attr_vec);

    if (nan_seen < 0 ? any_nan(response) : nan_seen == 1)
        call.stop(family_msg(call, ". NA's in argument 'scale' are not allowed"));
    return response;
}

} // namespace velmora
