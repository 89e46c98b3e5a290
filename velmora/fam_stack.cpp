/*
 * Builds the per-observation vectors and strata codes that the family branches stack, and binds
 * those pieces beside the response. stack_drop_check first tries the native RowPacker when the
 * first piece is the call's `ind`. If the packer cannot take the pieces or gives no result, it
 * falls back to numpy, which may set `call.ind` as a side effect. Both routes drop the rows whose
 * column `drop` is NaN and then apply the same NaN refusal.
 */
#include "velmora/fam_stack.hpp"
#include "velmora/helpers.hpp"
#include "velmora/rowpack_numpy.hpp"

#include "common/pyutil.hpp"

#include <cstring>

namespace velmora {

// Fast path: an exact ndarray (a subclass fails the Py_TYPE test) of float64, one-dimensional,
// with n_data values is returned as the same object with a new reference. Anything else goes to
// ensure_len, whose result may be None, as vector_or_ones checks.
nb::object per_obs_vector(const Call &call, const char *name, nb::handle val) {
    // A float64 vector of n_data values is what _ensure_len would return a copy of; the
    // branches only read it, so it is used as it is.
    rowpack::Ty ty;
    nb::object nd = np(call).attr("ndarray");
    if ((PyObject *) Py_TYPE(val.ptr()) == nd.ptr() && rowpack_type(val, ty) && ty == rowpack::Ty::f64) {
        nb::object shape = val.attr("shape");
        if (nb::len(shape) == 1 && nb::cast<Py_ssize_t>(shape[0]) == call.n_data)
            return nb::borrow(val);
    }
    return ensure_len(name, val, call.n_data);
}

// A None from per_obs_vector becomes a fresh vector of n_data ones, so callers always get a
// vector.
nb::object vector_or_ones(const Call &call, const char *name, nb::handle val) {
    nb::object v = per_obs_vector(call, name, val);
    if (v.is_none())
        v = ones(call, call.n_data);
    return v;
}

nb::object strata_codes(const Call &call) {
    // An absent strata is passed to ensure_int_array as the Python scalar 1.
    nb::object val = call.strata.is_none() ? nb::object(nb::int_(1)) : call.strata;
    return ensure_int_array("strata", val, call.n_data);
}

// Example: lo=1, hi=3 and codes {1,4} give true because 4 > 3. An empty array gives false on both
// routes, since the loop runs zero times and numpy's any() of nothing is False.
bool codes_outside(const Call &call, nb::handle st, std::int64_t lo, std::int64_t hi) {
    rowpack::Ty ty;
    Py_buffer buf{};
    if (rowpack_type(st, ty) && ty == rowpack::Ty::i64 &&
        PyObject_GetBuffer(st.ptr(), &buf, PyBUF_C_CONTIGUOUS) == 0) {
        const char *p = static_cast<const char *>(buf.buf);
        std::size_t count = static_cast<std::size_t>(buf.len) / sizeof(std::int64_t);
        bool outside = false;
        {
            // The scan touches only the raw buffer, so the lock is released. The OR has no branch
            // and the loop never stops early.
            nb::gil_scoped_release nogil;
            for (std::size_t i = 0; i < count; ++i) {
                std::int64_t v;
                // memcpy reads each element without assuming the buffer is aligned.
                std::memcpy(&v, p + i * sizeof v, sizeof v);
                outside |= (v < lo) | (v > hi);
            }
        }
        PyBuffer_Release(&buf);
        return outside;
    }
    // A failed PyObject_GetBuffer leaves an exception set. It is cleared so the numpy calls below
    // start clean.
    PyErr_Clear();
    nb::object numpy = np(call);
    nb::object low = numpy.attr("less")(st, lo);
    nb::object high = numpy.attr("greater")(st, hi);
    nb::object any = numpy.attr("logical_or")(low, high).attr("any")();
    // PyObject_IsTrue returns -1 when truth testing fails, and that becomes a Python error.
    int r = PyObject_IsTrue(any.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object column(nb::handle mat, Py_ssize_t j) {
    return mat[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
}

// cbind takes a fixed initializer list, so each count from 1 to 6 has its own case. Zero pieces,
// or more than six, raise RuntimeError.
nb::object cbind_pieces(const std::vector<nb::handle> &p) {
    switch (p.size()) {
    case 1: return cbind({p[0]});
    case 2: return cbind({p[0], p[1]});
    case 3: return cbind({p[0], p[1], p[2]});
    case 4: return cbind({p[0], p[1], p[2], p[3]});
    case 5: return cbind({p[0], p[1], p[2], p[3], p[4]});
    case 6: return cbind({p[0], p[1], p[2], p[3], p[4], p[5]});
    default: break;
    }
    tovrak::raise_py(PyExc_RuntimeError, "velmora: too many pieces to bind");
}

nb::object stack_drop_check(Call &call, const std::vector<Piece> &pieces, std::size_t drop,
                            const std::optional<std::string> &nan_msg,
                            bool numpy_route_for_odd_arrays) {
    nb::object response;
    bool has_nan = false;
    // The first piece is the call's `ind`, which on the core road is no object yet: the packer
    // writes the row numbers itself, and numpy's route makes `ind` first.
    if (!pieces.empty() && pieces[0].obj.is(call.ind)) {
        RowPacker packer(call);
        packer.out(packer.row_number());
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            // constant() and piece() return the first column index the piece adds. Columns from
            // that index up to width() are the piece's own, so a multi-column piece has each
            // column marked copy or minus_one.
            std::size_t first = pieces[i].ones ? packer.constant(1.0) : packer.piece(pieces[i].obj);
            for (std::size_t j = first; j < packer.width(); ++j)
                packer.out(j, pieces[i].codes ? rowpack::Rule::minus_one : rowpack::Rule::copy);
        }
        // `drop` indexes packer columns, with the row number at 0. For {ind, nt, s, y} with
        // drop=3, the rows dropped are those whose first y column is NaN.
        packer.drop_on(drop);
        // A non-native packer or a try_run that yields nothing leaves `response` invalid, and the
        // numpy route below runs.
        if (packer.native())
            response = numpy_route_for_odd_arrays ? packer.try_run(has_nan) : packer.run(has_nan);
    }
    if (!response.is_valid()) {
        // numpy's route: its element types, its errors
        std::vector<nb::object> held;
        // `bound` only borrows handles, so every array made here is owned by `held` until
        // cbind_pieces returns.
        std::vector<nb::handle> bound;
        // The arange is stored on the call, so later users of `call.ind` see the same array.
        if (!call.ind.is_valid())
            call.ind = np(call).attr("arange")(call.n_data);
        for (const Piece &p : pieces) {
            if (&p == &pieces[0] && !p.obj.is_valid()) {
                bound.push_back(call.ind);
            } else if (p.ones) {
                held.push_back(ones(call, call.n_data));
                bound.push_back(held.back());
            } else if (p.codes) {
                // Codes are shifted to 0-based by a Python subtraction, which gives a new array.
                held.push_back(p.obj - nb::int_(1));
                bound.push_back(held.back());
            } else {
                bound.push_back(p.obj);
            }
        }
        response = cbind_pieces(bound);
        // drop_rows_on_first_y_nan takes the same column index the packer's drop_on uses. any_nan
        // runs only when a message is given.
        response = drop_rows_on_first_y_nan(response, (Py_ssize_t) drop);
        if (nan_msg)
            has_nan = any_nan(response);
    }
    // has_nan can come from either route. The call stops only when a message was supplied.
    if (nan_msg && has_nan)
        call.stop(*nan_msg);
    return response;
}

} // namespace velmora
