// Numeric kernels of the survival response module. Plain C++ on contiguous buffers: nothing
// here knows about Python, so every function may run with the interpreter's lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brisel {

// Event codes of the single-event form.
enum Code : int { RIGHT = 0, OBSERVED = 1, LEFT = 2, INTERVAL = 3, ININTERVAL = 4 };

// What one pass over a vector of times finds.
struct TimeScan {
    bool any_nan = false;
    bool any_negative = false;  // among the values that are not NaN
};
TimeScan scan_times(const double *t, std::size_t n);

// dst[i] = value wherever t[i] is NaN (dst and t both of length n).
void set_where_nan(double *dst, const double *t, std::size_t n, double value);

// What the conversion of event values to integer codes finds.
struct EventScan {
    bool any_nan = false;       // a missing value (read as 1)
    bool all_valid = true;      // every code in 0..4 after truncation toward zero
    bool any_interval = false;  // some code 3 or 4
};

// Event values to integer codes: NaN becomes 1, other values are truncated toward zero.
// A value whose truncation is not one of 0..4 (infinities included) marks the scan invalid;
// what is stored for it has no meaning, the caller refuses the whole vector.
EventScan codes_from_double(const double *ev, std::size_t m, int64_t *out);
EventScan codes_from_double(const double *ev, std::size_t m, int32_t *out);
EventScan codes_from_int(const int64_t *ev, std::size_t m, int64_t *out);
EventScan codes_from_int(const int64_t *ev, std::size_t m, int32_t *out);

// Distributes each row's times over the columns of the single-event form by its code:
//   code 0: lower = t            code 3: lower = t,  upper = t2
//   code 1: time  = t            code 4: time = t, lower = tr, upper = t2, truncation = 0
//   code 2: upper = t
// every other cell 0.0; truncation = tr outside code 4. t2 or tr may be null (all zeros).
template <class C>
void fill_single(std::size_t n, const double *t, const C *code, const double *t2,
                 const double *tr, double *time_out, double *lower, double *upper,
                 double *trunc_out);

// dst = src with NaN replaced by 0.0; in place when dst == src.
void copy_zero_nan(const double *src, double *dst, std::size_t n);

// The shortest text that reads back as the same double, in the interpreter's float notation
// (3.0, 2.5, 0.0001, 1e-05, 1e+16, nan, inf, -0.0). Appends to out.
void append_double(std::string &out, double v);

// Row texts of the single-event form, packed: the text of row i is
// buf[offsets[i] .. offsets[i + 1]). A code outside 0..4 gives the empty text.
template <class C>
void texts_single(std::size_t n, const C *code, const double *time, const double *lower,
                  const double *upper, std::string &buf, std::vector<std::size_t> &offsets);

// Row texts of the subject form: code 1 the time, code 0 the time and "+"; has_text[i] is
// false for every other code (such a row has no text).
template <class C>
void texts_subject(std::size_t n, const C *code, const double *time, std::string &buf,
                   std::vector<std::size_t> &offsets, std::vector<char> &has_text);

// 1-based position of each value among the sorted distinct levels (binary search); returns
// false, leaving the rest unwritten, at the first value that equals no level (a NaN).
template <class T>
bool codes_of_levels(const T *values, std::size_t n, const T *levels, std::size_t k,
                     int64_t *out);

} // namespace brisel
