// Row packing: the numeric core of the family branches that bind per-observation columns
// beside the response and drop the rows whose response is missing.
//
// A plan names the "bound" columns (what numpy's horizontal stacking of the branch's pieces
// would hold: columns of arrays of any plain numeric type, the row number, constants), the
// bound columns whose NaN drops a row, and the output columns, each a bound column passed
// through a small element-wise rule. Packing walks the input once to count the kept rows and
// once to write them, in blocks of rows so that the output being written stays in cache.
//
// Plain C++ over raw strided memory: nothing here knows about Python.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace velmora::rowpack {

// Element types that can be read natively (native byte order).
enum class Ty : std::uint8_t { f64, f32, i8, i16, i32, i64, u8, u16, u32, u64, b1 };

inline bool is_float(Ty t) { return t == Ty::f64 || t == Ty::f32; }

// numpy's common type of an int64 column with a column of type t is float64 for floats and
// uint64, int64 otherwise.
inline bool promotes_to_float(Ty t) { return is_float(t) || t == Ty::u64; }

struct Source {
    enum class Kind : std::uint8_t { column, row_number, constant };
    Kind kind = Kind::column;
    Ty ty = Ty::f64;
    const char *base = nullptr;
    std::ptrdiff_t stride = 0; // bytes from one row to the next
    double value = 0.0;        // for constants (always float columns)
};

// Element-wise rule applied to a bound column on its way into the output.
enum class Rule : std::uint8_t {
    copy,
    minus_one,   // integer codes written 0-based (int64 arithmetic, as numpy's `st - 1`)
    bound,       // an interval bound: infinite or negative values become -1
    nan_to_zero, // a covariate whose missing values count as 0
};

struct OutColumn {
    std::size_t bound = 0; // index into Plan::bound
    Rule rule = Rule::copy;
};

struct Plan {
    std::vector<Source> bound;
    std::vector<std::size_t> drop; // bound columns whose NaN removes the row
    std::vector<OutColumn> out;
    bool float_out = true; // float64 output, else int64
};

namespace detail {

template <class T> inline T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

constexpr std::size_t kBlock = 4096;

// The rows of one block [r0, r0 + len) to gather: either all of them in order (`all`), or the
// `count` row numbers listed in `rows`.
struct Rows {
    std::size_t r0 = 0, len = 0, count = 0;
    bool all = true;
    const std::size_t *rows = nullptr;
    std::size_t at(std::size_t k) const { return all ? r0 + k : rows[k]; }
};

template <class T>
void keep_not_nan(const Source &s, std::size_t r0, std::size_t len, unsigned char *keep) {
    const char *p = s.base + static_cast<std::ptrdiff_t>(r0) * s.stride;
    const std::ptrdiff_t stride = s.stride;
    for (std::size_t k = 0; k < len; ++k, p += stride) {
        T v = load<T>(p);
        keep[k] &= static_cast<unsigned char>(v == v);
    }
}

// The rows of [r0, r0 + len) that no drop column removes.
inline Rows kept_rows(const Plan &plan, std::size_t r0, std::size_t len, unsigned char *keep,
                      std::size_t *rows) {
    Rows out;
    out.r0 = r0;
    out.len = len;
    out.count = len;
    out.rows = rows;
    bool any_drop = false;
    for (std::size_t d : plan.drop) {
        const Source &s = plan.bound[d];
        bool f64 = s.kind == Source::Kind::column && s.ty == Ty::f64;
        bool f32 = s.kind == Source::Kind::column && s.ty == Ty::f32;
        bool nan_const = s.kind == Source::Kind::constant && std::isnan(s.value);
        if (!(f64 || f32 || nan_const))
            continue; // integers, row numbers and other constants are never NaN
        if (!any_drop)
            std::memset(keep, 1, len);
        any_drop = true;
        if (nan_const)
            std::memset(keep, 0, len);
        else if (f64)
            keep_not_nan<double>(s, r0, len, keep);
        else
            keep_not_nan<float>(s, r0, len, keep);
    }
    if (!any_drop)
        return out;
    std::size_t count = 0;
    for (std::size_t k = 0; k < len; ++k) {
        rows[count] = r0 + k;
        count += keep[k];
    }
    out.count = count;
    out.all = count == len;
    return out;
}

template <class T, Rule R> inline double float_value(const char *p) {
    double v;
    if constexpr (std::is_same_v<T, bool>) {
        v = load<unsigned char>(p) != 0;
    } else if constexpr (R == Rule::minus_one && std::is_integral_v<T>) {
        // integer arithmetic first, as numpy computes `codes - 1` before stacking
        v = static_cast<double>(static_cast<std::int64_t>(
            static_cast<std::uint64_t>(static_cast<std::int64_t>(load<T>(p))) - 1u));
    } else {
        v = static_cast<double>(load<T>(p));
        if constexpr (R == Rule::minus_one)
            v -= 1.0;
    }
    if constexpr (R == Rule::bound)
        if (std::isinf(v) || v < 0.0)
            v = -1.0;
    if constexpr (R == Rule::nan_to_zero)
        if (v != v)
            v = 0.0;
    return v;
}

// out[k * ncols] = rule(value of the k-th gathered row); returns true on a NaN.
template <class T, Rule R>
bool gather_float(const Source &s, const Rows &rows, double *out, std::size_t ncols) {
    const char *base = s.base;
    const std::ptrdiff_t stride = s.stride;
    bool nan = false;
    if (rows.all) {
        const char *p = base + static_cast<std::ptrdiff_t>(rows.r0) * stride;
        for (std::size_t k = 0; k < rows.count; ++k, p += stride) {
            double v = float_value<T, R>(p);
            nan |= v != v;
            out[k * ncols] = v;
        }
    } else {
        for (std::size_t k = 0; k < rows.count; ++k) {
            double v = float_value<T, R>(base + static_cast<std::ptrdiff_t>(rows.rows[k]) * stride);
            nan |= v != v;
            out[k * ncols] = v;
        }
    }
    return nan;
}

template <class T, Rule R> inline std::int64_t int_value(const char *p) {
    std::int64_t v;
    if constexpr (std::is_same_v<T, bool>)
        v = load<unsigned char>(p) != 0;
    else
        v = static_cast<std::int64_t>(load<T>(p));
    if constexpr (R == Rule::minus_one)
        v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - 1u);
    return v;
}

template <class T, Rule R>
void gather_int(const Source &s, const Rows &rows, std::int64_t *out, std::size_t ncols) {
    const char *base = s.base;
    const std::ptrdiff_t stride = s.stride;
    for (std::size_t k = 0; k < rows.count; ++k)
        out[k * ncols] = int_value<T, R>(base + static_cast<std::ptrdiff_t>(rows.at(k)) * stride);
}

template <Rule R>
bool column_float(const Source &s, const Rows &rows, double *out, std::size_t ncols) {
    switch (s.kind) {
    case Source::Kind::row_number:
        for (std::size_t k = 0; k < rows.count; ++k)
            out[k * ncols] = static_cast<double>(rows.at(k));
        return false;
    case Source::Kind::constant: {
        double v = s.value;
        if constexpr (R == Rule::bound)
            if (std::isinf(v) || v < 0.0)
                v = -1.0;
        if constexpr (R == Rule::nan_to_zero)
            if (std::isnan(v))
                v = 0.0;
        for (std::size_t k = 0; k < rows.count; ++k)
            out[k * ncols] = v;
        return rows.count > 0 && std::isnan(v);
    }
    case Source::Kind::column:
        break;
    }
    switch (s.ty) {
    case Ty::f64: return gather_float<double, R>(s, rows, out, ncols);
    case Ty::f32: return gather_float<float, R>(s, rows, out, ncols);
    case Ty::i8: return gather_float<std::int8_t, R>(s, rows, out, ncols);
    case Ty::i16: return gather_float<std::int16_t, R>(s, rows, out, ncols);
    case Ty::i32: return gather_float<std::int32_t, R>(s, rows, out, ncols);
    case Ty::i64: return gather_float<std::int64_t, R>(s, rows, out, ncols);
    case Ty::u8: return gather_float<std::uint8_t, R>(s, rows, out, ncols);
    case Ty::u16: return gather_float<std::uint16_t, R>(s, rows, out, ncols);
    case Ty::u32: return gather_float<std::uint32_t, R>(s, rows, out, ncols);
    case Ty::u64: return gather_float<std::uint64_t, R>(s, rows, out, ncols);
    case Ty::b1: return gather_float<bool, R>(s, rows, out, ncols);
    }
    return false;
}

template <Rule R>
void column_int(const Source &s, const Rows &rows, std::int64_t *out, std::size_t ncols) {
    if (s.kind == Source::Kind::row_number) {
        for (std::size_t k = 0; k < rows.count; ++k)
            out[k * ncols] = static_cast<std::int64_t>(rows.at(k));
        return;
    }
    switch (s.ty) {
    case Ty::i8: gather_int<std::int8_t, R>(s, rows, out, ncols); break;
    case Ty::i16: gather_int<std::int16_t, R>(s, rows, out, ncols); break;
    case Ty::i32: gather_int<std::int32_t, R>(s, rows, out, ncols); break;
    case Ty::i64: gather_int<std::int64_t, R>(s, rows, out, ncols); break;
    case Ty::u8: gather_int<std::uint8_t, R>(s, rows, out, ncols); break;
    case Ty::u16: gather_int<std::uint16_t, R>(s, rows, out, ncols); break;
    case Ty::u32: gather_int<std::uint32_t, R>(s, rows, out, ncols); break;
    case Ty::b1: gather_int<bool, R>(s, rows, out, ncols); break;
    default: break; // float types never reach an int64 output (see Plan::float_out)
    }
}

} // namespace detail

// Number of the first n rows that no drop column removes.
inline std::size_t count_kept(const Plan &plan, std::size_t n) {
    if (plan.drop.size() == 1) {
        // the usual case, one float64 response column: a single counting loop
        const Source &s = plan.bound[plan.drop[0]];
        if (s.kind == Source::Kind::column && s.ty == Ty::f64) {
            const char *p = s.base;
            const std::ptrdiff_t stride = s.stride;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < n; ++i, p += stride) {
                double v = detail::load<double>(p);
                kept += v == v;
            }
            return kept;
        }
    }
    std::vector<unsigned char> keep(detail::kBlock);
    std::vector<std::size_t> rows(detail::kBlock);
    std::size_t kept = 0;
    for (std::size_t r0 = 0; r0 < n; r0 += detail::kBlock)
        kept += detail::kept_rows(plan, r0, std::min(detail::kBlock, n - r0), keep.data(), rows.data()).count;
    return kept;
}

// What pack() wrote.
struct Packed {
    bool nan = false;      // a written value is NaN
    bool complete = true;  // exactly `capacity` rows were kept; false when the input changed
                           // between counting and packing (another thread writing into it)
};

// Write the kept rows of the first n rows into `out` (C order, room for `capacity` rows of
// plan.out.size() values of float64 or int64; capacity is what count_kept() gave). Never
// writes past `capacity` rows.
//
// Each block of rows is gathered column by column into a small buffer that stays in cache,
// then copied to the output in one piece, so the new matrix is filled front to back.
inline Packed pack(const Plan &plan, std::size_t n, void *out, std::size_t capacity) {
    const std::size_t ncols = plan.out.size();
    const std::size_t block = std::max<std::size_t>(64, std::min(detail::kBlock, 4096 / std::max<std::size_t>(ncols, 1)));
    std::vector<unsigned char> keep(block);
    std::vector<std::size_t> rows_buf(block);
    std::vector<std::uint64_t> buf(block * ncols); // 8-byte cells: float64 or int64
    Packed result;
    std::size_t written = 0;
    for (std::size_t r0 = 0; r0 < n; r0 += block) {
        detail::Rows rows = detail::kept_rows(plan, r0, std::min(block, n - r0), keep.data(), rows_buf.data());
        for (std::size_t j = 0; j < ncols; ++j) {
            const OutColumn &oc = plan.out[j];
            const Source &s = plan.bound[oc.bound];
            if (plan.float_out) {
                double *dst = reinterpret_cast<double *>(buf.data()) + j;
                switch (oc.rule) {
                case Rule::copy: result.nan |= detail::column_float<Rule::copy>(s, rows, dst, ncols); break;
                case Rule::minus_one: result.nan |= detail::column_float<Rule::minus_one>(s, rows, dst, ncols); break;
                case Rule::bound: result.nan |= detail::column_float<Rule::bound>(s, rows, dst, ncols); break;
                case Rule::nan_to_zero: result.nan |= detail::column_float<Rule::nan_to_zero>(s, rows, dst, ncols); break;
                }
            } else {
                std::int64_t *dst = reinterpret_cast<std::int64_t *>(buf.data()) + j;
                if (oc.rule == Rule::minus_one)
                    detail::column_int<Rule::minus_one>(s, rows, dst, ncols);
                else
                    detail::column_int<Rule::copy>(s, rows, dst, ncols);
            }
        }
        if (rows.count > capacity - written) {
            result.complete = false;
            return result;
        }
        if (rows.count)
            std::memcpy(static_cast<char *>(out) + written * ncols * 8, buf.data(), rows.count * ncols * 8);
        written += rows.count;
    }
    result.complete = written == capacity;
    return result;
}

} // namespace velmora::rowpack
