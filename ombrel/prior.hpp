// User-defined priors: the call of a record, the definition from a user function and the
// recognition of records and their dict form.
//
// Each function takes the module object: the kind tag, the record class and the inspect module
// are read from its namespace at each call.
#pragma once

#include <nanobind/nanobind.h>

namespace ombrel {

namespace nb = nanobind;

inline constexpr const char *KIND_TAG = "c5c4fee74dc9299b6753b8605e303f59a1236bfa";

// Ombrel.__call__: self.fn(theta), unchanged.
nb::object call_record(nb::handle self, nb::handle theta);

// Bodies of the two forms of `wrapped`.
nb::object call_with_context(nb::handle fn, nb::handle theta, nb::handle context);
nb::object call_plain(nb::handle fn, nb::handle theta);

nb::object kind_tag(nb::handle mod);

// `make_kw` and `make_plain` build `wrapped` from (ombrel, context) in the form with and without
// keyword collection.
nb::object define(nb::handle mod, nb::handle make_kw, nb::handle make_plain, nb::handle ombrel,
                  nb::handle context);

bool is_ombrel(nb::handle mod, nb::handle obj);

} // namespace ombrel
