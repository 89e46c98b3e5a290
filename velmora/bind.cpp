// The column binder.
#include "velmora/buffer.hpp"
#include "velmora/call.hpp"
#include "velmora/helpers.hpp"
#include "velmora/kernels.hpp"
#include "velmora/module.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace velmora {

using namespace nb::literals;

namespace {

// The pieces as native float64/int64 blocks, when every one of them is such an ndarray of one
// or two dimensions and all have the same number of rows.
struct Gathered {
    std::vector<std::unique_ptr<F64Buffer>> bufs; // keep the buffer views alive
    std::vector<kernels::Piece> parts;
    std::ptrdiff_t rows = -1, total = 0;
    bool any_float = false;
    bool ok = false;
};

void gather(nb::handle numpy, std::initializer_list<nb::handle> pieces, Gathered &g) {
    if (pieces.size() == 0)
        return;
    for (nb::handle piece : pieces) {
        auto buf = std::make_unique<F64Buffer>(piece, numpy, true);
        if (!buf->ok() || buf->ndim() < 1)
            return;
        kernels::Strided2D v = buf->view2d();
        if (g.rows >= 0 && v.rows != g.rows)
            return; // numpy reports the mismatch
        g.rows = v.rows;
        kernels::Piece p;
        p.base = v.base;
        p.cols = v.cols;
        p.rs = v.rs;
        p.cs = v.cs;
        p.is_int = buf->is_int();
        g.any_float |= !p.is_int;
        g.total += p.cols;
        g.parts.push_back(p);
        g.bufs.push_back(std::move(buf));
    }
    g.ok = true;
}

nb::object new_matrix(nb::handle numpy, std::ptrdiff_t rows, std::ptrdiff_t cols, bool is_float) {
    return numpy.attr("empty")(nb::make_tuple(rows, cols),
                               "dtype"_a = numpy.attr(is_float ? "float64" : "int64"));
}

void check_ndim(std::initializer_list<nb::handle> pieces) {
    for (nb::handle piece : pieces)
        (void) piece.attr("ndim"); // a piece without a dimension count is an AttributeError
}

nb::object cbind_numpy(nb::handle numpy, std::initializer_list<nb::handle> pieces) {
    nb::list cols;
    for (nb::handle piece : pieces) {
        nb::object nd = piece.attr("ndim");
        nb::object arr = numpy.attr("asarray")(piece);
        if (nd.equal(nb::int_(1)))
            arr = arr.attr("reshape")(-1, 1);
        cols.append(arr);
    }
    return numpy.attr("hstack")(cols);
}

} // namespace

nb::object cbind(std::initializer_list<nb::handle> pieces) {
    nb::object numpy = module_handle().attr("np");
    check_ndim(pieces);
    Gathered g;
    gather(numpy, pieces, g);
    if (!g.ok)
        return cbind_numpy(numpy, pieces);
    nb::object out = new_matrix(numpy, g.rows, g.total, g.any_float);
    OutBuffer ov(out, g.rows, g.total, !g.any_float);
    if (!ov.ok())
        return cbind_numpy(numpy, pieces); // not a plain new array: numpy's own stacking
    {
        nb::gil_scoped_release nogil;
        std::ptrdiff_t offset = 0;
        for (const kernels::Piece &p : g.parts) {
            if (g.any_float)
                kernels::place_piece(p, g.rows, static_cast<double *>(ov.data()), g.total, offset);
            else
                kernels::place_piece(p, g.rows, static_cast<std::int64_t *>(ov.data()), g.total,
                                     offset);
            offset += p.cols;
        }
    }
    return out;
}

} // namespace velmora
