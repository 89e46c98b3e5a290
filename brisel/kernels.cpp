/*
 * Loops over contiguous buffers that scan time vectors, turn event values into the codes 0..4 of
 * the Code enum, spread times over the output columns, print doubles in the interpreter's float
 * notation, pack per-row texts and map values to level positions. None of them touches Python
 * objects, so callers can run them with the interpreter's lock released. The codes written by
 * codes_from_double and codes_from_int are the values that fill_single and texts_single switch on,
 * so the numbering of Code ties them together.
 */
#include "brisel/kernels.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace brisel {

TimeScan scan_times(const double *t, std::size_t n) {
    TimeScan s;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = t[i];
        // The flags are only ever ORed in, so a single pass covers all n values; with n of 0 both
        // stay false.
        s.any_nan |= std::isnan(v);
        s.any_negative |= (v < 0.0);  // false for NaN
    }
    return s;
}

void set_where_nan(double *dst, const double *t, std::size_t n, double value) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(t[i]))
            dst[i] = value;
}

namespace {

template <class Out>
EventScan codes_from_double_impl(const double *ev, std::size_t m, Out *out) {
    EventScan s;
    for (std::size_t i = 0; i < m; ++i) {
        const double v = ev[i];
        Out c;
        if (std::isnan(v)) {
            s.any_nan = true;
            // A missing event becomes an observed failure and stays valid; any_nan only lets the
            // caller warn.
            c = 1;
        } else if (v > -1.0 && v < 5.0) {
            c = static_cast<Out>(v);  // truncation toward zero: -0.5 -> 0, 4.9 -> 4
        } else {
            s.all_valid = false;
            // The placeholder -1 is never used, because a false all_valid makes the caller reject
            // the whole vector.
            c = -1;
        }
        // The test is on the stored code, so NaN (stored as 1) and invalid values (stored as -1)
        // never count as interval rows.
        s.any_interval |= (c == 3 || c == 4);
        out[i] = c;
    }
    return s;
}

template <class Out>
EventScan codes_from_int_impl(const int64_t *ev, std::size_t m, Out *out) {
    EventScan s;
    for (std::size_t i = 0; i < m; ++i) {
        const int64_t v = ev[i];
        const bool ok = (v >= 0 && v <= 4);
        s.all_valid &= ok;
        s.any_interval |= (v == 3 || v == 4);
        // Only 0..4 or -1 is ever stored, so the narrowing to int32 loses nothing.
        out[i] = ok ? static_cast<Out>(v) : static_cast<Out>(-1);
    }
    return s;
}

} // namespace

// There is one overload per output width; event_codes picks one by the element type of the array
// that np.empty returned.
EventScan codes_from_double(const double *ev, std::size_t m, int64_t *out) {
    return codes_from_double_impl(ev, m, out);
}
EventScan codes_from_double(const double *ev, std::size_t m, int32_t *out) {
    return codes_from_double_impl(ev, m, out);
}
EventScan codes_from_int(const int64_t *ev, std::size_t m, int64_t *out) {
    return codes_from_int_impl(ev, m, out);
}
EventScan codes_from_int(const int64_t *ev, std::size_t m, int32_t *out) {
    return codes_from_int_impl(ev, m, out);
}

template <class C>
void fill_single(std::size_t n, const double *t, const C *code, const double *t2,
                 const double *tr, double *time_out, double *lower, double *upper,
                 double *trunc_out) {
    for (std::size_t i = 0; i < n; ++i) {
        const C c = code[i];
        const double ti = t[i];
        // A null column reads as zeros, so a code-3 row with no time2 gets an upper bound of 0.0.
        const double t2i = t2 ? t2[i] : 0.0;
        const double tri = tr ? tr[i] : 0.0;
        double tm = 0.0, lo = 0.0, up = 0.0, trunc = tri;
        switch (c) {
        case RIGHT: lo = ti; break;
        case OBSERVED: tm = ti; break;
        case LEFT: up = ti; break;
        case INTERVAL: lo = ti; up = t2i; break;
        // With t=5, tr=2, t2=7 this gives time 5, lower 2, upper 7 and truncation 0.
        case ININTERVAL: tm = ti; lo = tri; up = t2i; trunc = 0.0; break;
        // Any other code leaves time, lower and upper at 0.0 and keeps the row's truncation.
        default: break;
        }
        time_out[i] = tm;
        lower[i] = lo;
        upper[i] = up;
        trunc_out[i] = trunc;
    }
}

template void fill_single<int64_t>(std::size_t, const double *, const int64_t *, const double *,
                                   const double *, double *, double *, double *, double *);
template void fill_single<int32_t>(std::size_t, const double *, const int32_t *, const double *,
                                   const double *, double *, double *, double *, double *);

void copy_zero_nan(const double *src, double *dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = src[i];
        // Each element is read before it is written, so in-place use with dst == src works.
        dst[i] = std::isnan(v) ? 0.0 : v;
    }
}

void append_double(std::string &out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits, read off the scientific form "-d.ddde+XX".
    char sci[40];
    // to_chars without a precision gives the shortest digits that round-trip. For example, 123.45
    // becomes "1.2345e+02", which is read below as digits "12345" with exp10 2.
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char *p = sci, *end = res.ptr;
    bool neg = false;
    // For -0.0 the scientific form is "-0e+00", so the sign survives and the value prints as
    // "-0.0".
    if (*p == '-') {
        neg = true;
        ++p;
    }
    char digits[24];
    int nd = 0;
    // The point is skipped while the digits are collected; a double needs at most 17 significant
    // digits, well under 24.
    while (p < end && *p != 'e') {
        if (*p != '.' && nd < 24)
            digits[nd++] = *p;
        ++p;
    }
    int exp10 = 0;
    if (p < end && *p == 'e') {
        ++p;
        // from_chars does not accept a leading '+', so it is skipped here; a '-' is parsed as the
        // sign.
        std::from_chars(*p == '+' ? p + 1 : p, end, exp10);
    }
    if (neg)
        out += '-';
    // These are the same thresholds the interpreter's float repr uses: 1e-05 gives digits "1" and
    // exp10 -5, which prints as "1e-05", and 1e16 prints as "1e+16".
    if (exp10 < -4 || exp10 >= 16) {
        // d[.ddd]e[+-]XX with at least two exponent digits
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits + 1, nd - 1);
        }
        out += 'e';
        out += exp10 < 0 ? '-' : '+';
        int a = exp10 < 0 ? -exp10 : exp10;
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, a);
        // A one-digit exponent is padded, so 5 becomes "05".
        if (er.ptr - eb < 2)
            out += '0';
        out.append(eb, er.ptr);
    } else if (exp10 >= 0) {
        const int ip = exp10 + 1;  // digits before the point
        // For 300.0, the digits are "3" and ip is 3, giving "3" + "00" + ".0". For 2.5, the digits
        // are "25" and ip is 1, giving "2.5".
        if (nd <= ip) {
            out.append(digits, nd);
            out.append(ip - nd, '0');
            out += ".0";
        } else {
            out.append(digits, ip);
            out += '.';
            out.append(digits + ip, nd - ip);
        }
    } else {
        // For 0.0001, the digits are "1" and exp10 is -4, giving "0." + "000" + "1".
        out += "0.";
        out.append(-exp10 - 1, '0');
        out.append(digits, nd);
    }
}

// The event code of a stored value, -1 when it is none of 0..4 (1.0 counts as 1).
template <class C> inline int code_of(C c) { return (c >= 0 && c <= 4) ? int(c) : -1; }
// A stored 1.0 maps to 1, but 1.5 maps to -1 because double(k) != c. NaN fails the range test.
template <> inline int code_of<double>(double c) {
    const int k = (c >= 0.0 && c <= 4.0) ? int(c) : -1;
    return (k >= 0 && double(k) == c) ? k : -1;
}

template <class C>
void texts_single(std::size_t n, const C *code, const double *time, const double *lower,
                  const double *upper, std::string &buf, std::vector<std::size_t> &offsets) {
    // There are n + 1 offsets so that row i spans offsets[i]..offsets[i + 1]; a row with no
    // matching code keeps an empty span.
    offsets.assign(n + 1, 0);
    buf.clear();
    buf.reserve(n * 8);
    for (std::size_t i = 0; i < n; ++i) {
        offsets[i] = buf.size();
        switch (code_of(code[i])) {
        case OBSERVED: append_double(buf, time[i]); break;
        case RIGHT:
            append_double(buf, lower[i]);
            buf += '+';
            break;
        case LEFT:
            append_double(buf, upper[i]);
            buf += '-';
            break;
        case INTERVAL:
            buf += '[';
            append_double(buf, lower[i]);
            buf += ',';
            append_double(buf, upper[i]);
            buf += ']';
            break;
        case ININTERVAL:
            buf += '[';
            append_double(buf, lower[i]);
            buf += ',';
            append_double(buf, upper[i]);
            // With lower 2, upper 7 and time 5 the text is "[2.0,7.0] 5.0".
            buf += "] ";
            append_double(buf, time[i]);
            break;
        default: break;
        }
    }
    offsets[n] = buf.size();
}

template <class C>
void texts_subject(std::size_t n, const C *code, const double *time, std::string &buf,
                   std::vector<std::size_t> &offsets, std::vector<char> &has_text) {
    offsets.assign(n + 1, 0);
    // Only codes 0 and 1 set has_text, which lets a row without text be told apart from a row
    // whose text happens to be empty.
    has_text.assign(n, 0);
    buf.clear();
    buf.reserve(n * 5);
    for (std::size_t i = 0; i < n; ++i) {
        offsets[i] = buf.size();
        const int c = code_of(code[i]);
        if (c == OBSERVED) {
            append_double(buf, time[i]);
            has_text[i] = 1;
        } else if (c == RIGHT) {
            append_double(buf, time[i]);
            buf += '+';
            has_text[i] = 1;
        }
    }
    offsets[n] = buf.size();
}

#define BRISEL_TEXT_INSTANCES(C)                                                              \
    template void texts_single<C>(std::size_t, const C *, const double *, const double *,     \
                                  const double *, std::string &, std::vector<std::size_t> &); \
    template void texts_subject<C>(std::size_t, const C *, const double *, std::string &,     \
                                   std::vector<std::size_t> &, std::vector<char> &);
// Code arrays may hold int64, int32 or double values; the double form goes through
// code_of<double>.
BRISEL_TEXT_INSTANCES(int64_t)
BRISEL_TEXT_INSTANCES(int32_t)
BRISEL_TEXT_INSTANCES(double)
#undef BRISEL_TEXT_INSTANCES

template <class T>
bool codes_of_levels(const T *values, std::size_t n, const T *levels, std::size_t k,
                     int64_t *out) {
    // The levels must be sorted ascending and distinct for lower_bound, which finds the first
    // level not less than v.
    for (std::size_t i = 0; i < n; ++i) {
        const T v = values[i];
        const T *pos = std::lower_bound(levels, levels + k, v);
        // Every comparison with NaN is false, so a NaN value stops the loop here; rows before i
        // have already been written.
        if (pos == levels + k || !(*pos == v))
            return false;
        // With levels {2.0, 5.0, 9.0}, the value 5.0 sits at index 1 and gets code 2.
        out[i] = static_cast<int64_t>(pos - levels) + 1;
    }
    return true;
}

template bool codes_of_levels<double>(const double *, std::size_t, const double *, std::size_t,
                                      int64_t *);
template bool codes_of_levels<int64_t>(const int64_t *, std::size_t, const int64_t *,
                                       std::size_t, int64_t *);

} // namespace brisel
