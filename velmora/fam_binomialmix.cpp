// Branch of the binomial-mixture family: two response columns at the front, two mixture
// weights at the back, 3 + 2m middle columns between them. The data matrix is IDX, the middle
// block (missing values 0.0), the weights, the second response column, the first one.
#include "velmora/call.hpp"
#include "velmora/frame_blocks.hpp"
#include "velmora/helpers.hpp"

namespace velmora {

namespace {

nb::object iloc_cols(nb::handle df, std::initializer_list<Py_ssize_t> positions) {
    nb::list cols;
    for (Py_ssize_t p : positions)
        cols.append(p);
    return df.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), cols)];
}

} // namespace

nb::object branch_fam_binomialmix(Call &call) {
    nb::object numpy = np(call);
    nb::object table = call.y_df;
    nb::object columns = table.attr("columns");
    const Py_ssize_t ncy = fb::length(columns);
    if (ncy - 7 < 0 || (ncy - 7) % 2 != 0)
        call.stop("For family='binomialmix', expected #cols = 7 + 2*m (m >= 0 integer).");

    nb::object yy0 = iloc_cols(table, {0});
    nb::object yy1 = iloc_cols(table, {1});
    nb::object ww = iloc_cols(table, {ncy - 2, ncy - 1});
    // the middle block: every column whose name is not one of the four outer columns' names
    nb::list outer;
    for (Py_ssize_t p : {Py_ssize_t(0), Py_ssize_t(1), ncy - 2, ncy - 1})
        outer.append(columns[nb::int_(p)]);
    nb::object zz = table.attr("drop")(nb::arg("columns") = outer);

    fb::RowMask keep = fb::invert(fb::missing_rows(fb::of_frame(yy0), false));

    fb::Block z = fb::take_rows(numpy, fb::of_frame(zz), keep, true);
    fb::Block w = fb::take_rows(numpy, fb::of_frame(ww), keep, false);
    if (fb::any_negative(w))
        call.stop("binomialmix: W entries must be >= 0.");
    if (fb::any_row_sum_above(w, 1.0))
        call.stop("binomialmix: rowSums(W) must be <= 1.");

    fb::Block y1 = fb::take_rows(numpy, fb::of_frame(yy1), keep, false);
    fb::Block y0 = fb::take_rows(numpy, fb::of_frame(yy0), keep, false);
    fb::Block idx = fb::idx_column(numpy, call.ind, keep);
    return fb::hstack(numpy, {idx, z, w, y1, y0});
}

} // namespace velmora
