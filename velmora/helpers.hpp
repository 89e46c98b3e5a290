// Helpers shared by the writer's stages and its family branches. Each one behaves exactly like
// the module-level Python function of the same name (same results, same errors and texts);
// the Python functions are thin wrappers around these. Errors are raised as nb::python_error.
#pragma once

#include "velmora/call.hpp"

#include <nanobind/nanobind.h>
#include <string>

namespace velmora {

namespace nb = nanobind;

// ---- the five column and vector helpers -------------------------------------------------

// _ensure_len: None for a value that is None or callable; otherwise a new float64 array of n
// elements (a single element is repeated n times; any other count raises the length error
// "Length of `<name>` must equal number of observations: <count> != <n>"). The shape of a
// matching array is kept (an n x 1 matrix stays two-dimensional).
nb::object ensure_len(const std::string &name, nb::handle val, Py_ssize_t n);

// _ensure_int_array: a new int64 array of n elements (a single element goes through int() and
// is repeated). Raises the length error, "`<name>` contains NaN/Inf." and
// "`<name>` must be integer-valued." in that order.
nb::object ensure_int_array(const std::string &name, nb::handle val, Py_ssize_t n);

// The module-level functions' forms: `n` (or the column index) is any number, converted with
// int() (anything else is the argument type error), and may lie beyond Py_ssize_t, where the
// length error, or numpy's own error, is what the caller gets.
nb::object ensure_len_arg(const std::string &name, nb::handle val, nb::handle n);
nb::object ensure_int_array_arg(const std::string &name, nb::handle val, nb::handle n);
nb::object drop_rows_arg(nb::handle mat, nb::handle y_col_index_0based);

// _drop_rows_on_first_y_nan: a new array of the rows of `mat` whose value in column `col`
// (negative counts from the end) is not NaN. Float64 matrices are filtered natively; anything
// else goes through numpy, whose errors pass unchanged.
nb::object drop_rows_on_first_y_nan(nb::handle mat, Py_ssize_t col);

// _grep_columns: list of the column labels of `df` that `pattern` matches at their start
// (re.match), in column order. A non-text label raises the interpreter's TypeError.
nb::list grep_columns(nb::handle df, nb::handle pattern);
nb::list grep_columns(nb::handle df, const char *pattern);

// _is_brisel_like: False when `df` has no column "time", else the set of the columns
// "event", "lower", "upper", "truncation" that it has (true when not empty).
nb::object is_brisel_like(nb::handle df);
// Truth value of is_brisel_like(df).
bool is_brisel_like_bool(nb::handle df);

// ---- building blocks for the family branches ---------------------------------------------

// The module's numpy and pandas, looked up in the module namespace at each use.
nb::object np(const Call &call);
nb::object pd(const Call &call);

// The whole response table as one matrix: its values without labels, in their common type
// (DataFrame.to_numpy()).
nb::object table_matrix(nb::handle df);

// numpy's NaN test over a whole matrix: true when any element is NaN. Float64 arrays are
// tested natively; integer arrays hold no NaN; anything else goes through numpy.isnan(...).any()
// so that an object matrix raises numpy's TypeError.
bool any_nan(nb::handle mat);

// A float64 vector of n ones.
nb::object ones(const Call &call, Py_ssize_t n);

// The working frame: a copy of the response table with "IDX" (the values of `ind`) inserted at
// position 0. A table that already has a column "IDX" raises pandas' own ValueError.
nb::object working_frame(const Call &call);

// "family:" + family + tail, the prefix of most branch messages.
std::string family_msg(const Call &call, const char *tail);

// The module's mirl_model_properties(family, "likelihood"), looked up at each call.
nb::object model_properties(const Call &call);

// True when obj is None or callable (what _ensure_len treats as "no vector").
bool none_or_callable(nb::handle obj);

// Text conversions that keep every str intact (lone surrogates included).
std::string to_utf8(nb::handle str);
nb::object from_utf8(const std::string &text);
// Raise ValueError(text) directly (no clean-up).
[[noreturn]] void raise_value(const std::string &text);

// Python int -> Py_ssize_t conversion of a helper's integer argument: any number is accepted
// and truncated with int(); anything else is the standard argument type error.
Py_ssize_t int_arg(nb::handle obj, const char *name);

} // namespace velmora
