// The frame shared by the branches that stack per-observation columns beside the response:
// bind the pieces (IDX first), drop the rows whose response is missing, refuse what is left.
#pragma once

#include "velmora/call.hpp"

#include <nanobind/nanobind.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

namespace nb = nanobind;

// _ensure_len(name, val, n_data): None for a val that is None or callable.
nb::object per_obs_vector(const Call &call, const char *name, nb::handle val);

// _ensure_len(name, val, n_data), or a float64 vector of n_data ones when that gives no vector
// (val None or callable).
nb::object vector_or_ones(const Call &call, const char *name, nb::handle val);

// _ensure_int_array("strata", strata, n_data), an absent strata taken as 1.
nb::object strata_codes(const Call &call);

// True when any element of the integer codes `st` lies outside [lo, hi].
bool codes_outside(const Call &call, nb::handle st, std::int64_t lo, std::int64_t hi);

// Column j of a two-dimensional array (a view).
nb::object column(nb::handle mat, Py_ssize_t j);

// _cbind of a runtime list of pieces.
nb::object cbind_pieces(const std::vector<nb::handle> &pieces);

// A piece of the bound matrix; `codes` marks 1-based integer codes written 0-based (code - 1).
// Piece::ones() is a float64 column of n_data ones, made as an array only when numpy's route
// needs one.
struct Piece {
    nb::handle obj;
    bool codes = false;
    bool ones = false;
    Piece(nb::handle o, bool c = false) : obj(o), codes(c) {}
    static Piece all_ones() {
        Piece p{nb::handle()};
        p.ones = true;
        return p;
    }
};

// Bind `pieces` (the first is the call's `ind`), drop the rows whose bound column `drop` is
// NaN, and, when `nan_msg` is given, stop with it if any NaN remains. A new array from np.empty
// that the row packer cannot fill is refused, or, with `numpy_route_for_odd_arrays`, the matrix
// is made through numpy's route instead.
nb::object stack_drop_check(Call &call, const std::vector<Piece> &pieces, std::size_t drop,
                            const std::optional<std::string> &nan_msg,
                            bool numpy_route_for_odd_arrays = false);

} // namespace velmora
