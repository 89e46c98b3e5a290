// Branches of the occupancy and cloglike families, whose column blocks are given by the layout
// attribute: [2, ny, m, ...] for occupancy, [1, ny, ...] for cloglike.
#include "velmora/call.hpp"
#include "velmora/frame_blocks.hpp"
#include "velmora/helpers.hpp"

#include <algorithm>
#include <climits>

namespace velmora {

namespace {

// seq[i] (numpy's own IndexError for an empty vector)
nb::object element(nb::handle vec, Py_ssize_t i) {
    nb::object r = nb::steal(PyObject_GetItem(vec.ptr(), nb::int_(i).ptr()));
    if (!r.is_valid())
        throw nb::python_error();
    return r;
}

bool differs(nb::handle a, long code) {
    nb::object r = nb::steal(PyObject_RichCompare(a.ptr(), nb::int_(code).ptr(), Py_NE));
    if (!r.is_valid())
        throw nb::python_error();
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0)
        throw nb::python_error();
    return t != 0;
}

// int() of a layout element (the interpreter's own error for NaN or infinity).
nb::object whole(nb::handle v) {
    nb::object r = nb::steal(PyNumber_Long(v.ptr()));
    if (!r.is_valid())
        throw nb::python_error();
    return r;
}

bool compare(nb::handle a, long b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), nb::int_(b).ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// A block size from the layout attribute, capped so that sums of sizes stay in range (a size
// this large only has to exceed every table's width).
long long block_size(nb::handle whole_number) {
    return std::min(fb::saturating_int(whole_number), LLONG_MAX / 4);
}

// Positions [first, first + width) clipped to the frame's columns.
std::pair<Py_ssize_t, Py_ssize_t> clip(Py_ssize_t ncols, long long first, long long width) {
    long long lo = std::min<long long>(first, ncols);
    long long hi = std::min<long long>(first + width, ncols);
    return {static_cast<Py_ssize_t>(lo), static_cast<Py_ssize_t>(std::max(lo, hi))};
}

} // namespace

nb::object branch_fam_occupancy(Call &call) {
    nb::object numpy = np(call);
    nb::handle attr = call.y_attr_vec;
    if (differs(element(attr, 0), 2))
        call.stop("occupancy: missing/invalid `mirl.ncols` attribute (expect first element == 2).");
    if (fb::length(attr) < 3)
        call.stop("occupancy: `mirl.ncols` must include ny and m.");
    nb::object ny_obj = whole(element(attr, 1));
    nb::object m_obj = whole(element(attr, 2));
    bool invalid = compare(ny_obj, 0, Py_LE) || compare(m_obj, 0, Py_LE);
    if (!invalid) {
        nb::object rem = nb::steal(PyNumber_Remainder(m_obj.ptr(), ny_obj.ptr()));
        if (!rem.is_valid())
            throw nb::python_error();
        invalid = compare(rem, 0, Py_NE);
    }
    if (invalid)
        call.stop("occupancy: invalid (ny, m) in `mirl.ncols`.");
    const long long ny = block_size(ny_obj);
    const long long m = block_size(m_obj);

    nb::object df = fb::working_frame(call);
    const Py_ssize_t ncols = fb::ncols(df);
    auto [y0, y1] = clip(ncols, 1, ny);
    auto [x0, x1] = clip(ncols, 1 + ny, m);

    fb::Block yb = fb::of_columns(numpy, df, fb::positions(y0, y1));
    fb::Keep keep = fb::keep_unflagged(fb::missing_rows(numpy, yb, true));
    if (static_cast<long long>(x1 - x0) != m)
        call.stop("occupancy: mismatch in X block size vs `m`.");

    fb::Block y = fb::take_rows(numpy, yb, keep, false);
    fb::Block x = fb::take_rows(numpy, fb::of_columns(numpy, df, fb::positions(x0, x1)), keep, false);
    fb::Block idx = fb::take_rows(numpy, fb::of_vector(numpy, call.ind), keep, false);
    fb::Block yfake = fb::constant_column(idx.rows, 0.0);
    return fb::hstack(numpy, {idx, y, x, yfake});
}

nb::object branch_fam_cloglike(Call &call) {
    nb::object numpy = np(call);
    nb::handle attr = call.y_attr_vec;
    if (differs(element(attr, 0), 1))
        call.stop("cloglike: missing/invalid `mirl.ncols` attribute (expect first element == 1).");
    if (fb::length(attr) < 2)
        call.stop("cloglike: `mirl.ncols` must include ny.");
    nb::object ny_obj = whole(element(attr, 1));
    if (compare(ny_obj, 0, Py_LE))
        call.stop("cloglike: invalid ny in `mirl.ncols`.");
    const long long ny = block_size(ny_obj);

    nb::object df = fb::working_frame(call);
    const Py_ssize_t ncols = fb::ncols(df);
    auto [y0, y1] = clip(ncols, 1, ny);

    fb::Block yb = fb::of_columns(numpy, df, fb::positions(y0, y1));
    fb::Keep keep = fb::keep_unflagged(fb::missing_rows(numpy, yb, true));
    fb::Block y = fb::take_rows(numpy, yb, keep, false);
    fb::Block idx = fb::take_rows(numpy, fb::of_vector(numpy, call.ind), keep, false);
    return fb::hstack(numpy, {idx, y});
}

} // namespace velmora
