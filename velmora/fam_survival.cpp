// Branches that build the data matrix from the response table alone: the response-only groups
// (IDX, then the table as it stands) and the survival group (the table read as a survival
// response table).
#include "velmora/call.hpp"
#include "velmora/fam_stack.hpp"
#include "velmora/frame_blocks.hpp"
#include "velmora/helpers.hpp"
#include "velmora/rowpack_numpy.hpp"

#include "common/pyutil.hpp"

#include <limits>

namespace velmora {

namespace {

using namespace nb::literals;

// IDX, every response column; rows with a NaN first response dropped; other NaN stay.
nb::object response_only(Call &call) {
    nb::object y = table_matrix(call.y_df);
    return stack_drop_check(call, {call.ind, y}, 1, std::nullopt);
}

const char *const kCurePattern = "^cure\\.?[0-9]*$";

// The four columns a survival table may leave out, in the order they are added, with the value
// an added column holds.
struct Filler {
    const char *label;
    double value;
};
const Filler kFillers[] = {{"truncation", 0.0},
                           {"lower", 0.0},
                           {"upper", std::numeric_limits<double>::infinity()},
                           {"event", 1.0}};

using tovrak::truth;

// Labels of `df`'s columns that the cure pattern matches at their start, in column order
// (a label that is not text raises the pattern's TypeError).
std::vector<nb::object> cure_labels(nb::handle df) {
    std::vector<nb::object> out;
    for (nb::handle label : grep_columns(df, kCurePattern))
        out.push_back(nb::borrow(label));
    return out;
}

// The table's columns read natively: each label of the survival layout at its position, every
// column of a plain numeric numpy type. Anything else (repeated labels, extension types, text)
// returns false and the pandas route runs instead.
bool survival_native(Call &call, nb::object &response, bool &has_nan) {
    nb::handle df = call.y_df;
    nb::object columns = df.attr("columns");
    if (nb::cast<int>(columns.attr("nlevels")) != 1 || !truth(columns.attr("is_unique")))
        return false;
    nb::object dtypes = df.attr("dtypes");
    nb::object np_dtype = np(call).attr("dtype");
    Py_ssize_t ncols = (Py_ssize_t) nb::len(columns);

    auto position = [&](nb::handle label) -> Py_ssize_t {
        int has = PySequence_Contains(columns.ptr(), label.ptr());
        if (has < 0)
            throw nb::python_error();
        if (!has)
            return -1;
        nb::object loc = columns.attr("get_loc")(label);
        if (!PyLong_CheckExact(loc.ptr()))
            return -2;
        return nb::cast<Py_ssize_t>(loc);
    };
    auto column_array = [&](Py_ssize_t j) -> nb::object {
        nb::object dt = dtypes.attr("iloc")[nb::int_(j)];
        if (!nb::isinstance(dt, np_dtype))
            return nb::object();
        nb::object kind = dt.attr("kind");
        bool numeric = false;
        for (const char *k : {"f", "i", "u", "b"})
            numeric |= kind.equal(nb::str(k));
        if (!numeric)
            return nb::object();
        nb::object col = df.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
        return col.attr("to_numpy")();
    };

    // Cure columns: the table's own labels (the added columns never match the pattern).
    std::vector<nb::object> cures = cure_labels(df);

    RowPacker packer(call);
    std::vector<nb::object> held;
    std::size_t idx_col = packer.row_number();
    std::size_t at[4]; // event, truncation, lower, upper
    const char *order[4] = {"event", "truncation", "lower", "upper"};
    for (int k = 0; k < 4; ++k) {
        Py_ssize_t j = position(nb::str(order[k]));
        if (j == -2)
            return false;
        if (j == -1) {
            double value = 0.0;
            for (const Filler &f : kFillers)
                if (std::string(f.label) == order[k])
                    value = f.value;
            at[k] = packer.constant(value);
        } else {
            held.push_back(column_array(j));
            if (!held.back().is_valid())
                return false;
            at[k] = packer.piece(held.back());
        }
    }
    std::vector<std::size_t> cure_at;
    for (const nb::object &label : cures) {
        Py_ssize_t j = position(label);
        if (j < 0 || j >= ncols)
            return false;
        held.push_back(column_array(j));
        if (!held.back().is_valid())
            return false;
        cure_at.push_back(packer.piece(held.back()));
    }
    Py_ssize_t tj = position(nb::str("time"));
    if (tj < 0)
        return false;
    held.push_back(column_array(tj));
    if (!held.back().is_valid())
        return false;
    std::size_t time_at = packer.piece(held.back());
    if (!packer.native())
        return false;

    packer.out(idx_col);
    for (int k = 0; k < 4; ++k)
        packer.out(at[k]);
    for (std::size_t c : cure_at)
        packer.out(c, rowpack::Rule::nan_to_zero);
    packer.out(time_at);
    packer.drop_on(time_at);
    response = packer.run(has_nan);
    return true;
}

// The same steps through pandas and numpy, for tables the native route does not read.
nb::object survival_pandas(Call &call, bool &has_nan) {
    nb::object numpy = np(call);
    nb::object df = call.y_df.attr("copy")();
    for (const Filler &f : kFillers) {
        nb::str label(f.label);
        int has = PySequence_Contains(df.attr("columns").ptr(), label.ptr());
        if (has < 0)
            throw nb::python_error();
        if (!has)
            df[label] = nb::float_(f.value);
    }
    std::vector<nb::object> cures = cure_labels(df);
    for (const nb::object &c : cures)
        df[c] = df[c].attr("fillna")(0);
    nb::object keep = df["time"].attr("notna")();
    auto masked = [&](const char *label) {
        return numpy.attr("asarray")(df[label][keep]);
    };
    std::vector<nb::object> pieces;
    pieces.push_back(numpy.attr("asarray")(call.ind[numpy.attr("asarray")(keep)]));
    for (const char *label : {"event", "truncation", "lower", "upper"})
        pieces.push_back(masked(label));
    for (const nb::object &c : cures)
        pieces.push_back(numpy.attr("asarray")(df[c][keep]));
    pieces.push_back(masked("time"));
    // _cbind of a list of pieces: 1-D pieces as single columns, in order
    nb::list cols;
    for (const nb::object &p : pieces) {
        if (nb::cast<int>(p.attr("ndim")) == 1)
            cols.append(p.attr("reshape")(-1, 1));
        else
            cols.append(p);
    }
    nb::object response = numpy.attr("hstack")(cols);
    has_nan = any_nan(response);
    return response;
}

// A survival column or cure column that the table holds more than once would add columns to the
// matrix and shift every later one; such a table is refused.
void refuse_repeated_labels(Call &call) {
    nb::list labels;
    for (const char *name : {"time", "event", "truncation", "lower", "upper"})
        labels.append(nb::str(name));
    for (nb::object &c : cure_labels(call.y_df))
        labels.append(c);
    fb::refuse_repeated(call, labels);
}

} // namespace

nb::object branch_fam_brisel_basic(Call &call) { return response_only(call); }

nb::object branch_fam_y_only(Call &call) { return response_only(call); }

// IDX, event, truncation, lower, upper, the cure columns, time (last); rows without a time
// dropped; no NaN may remain.
nb::object branch_fam_survival(Call &call) {
    nb::object props = model_properties(call);
    if (!truth(props.attr("survival")))
        call.stop("Likely a configuration issue: expected a survival likelihood.");
    if (!is_brisel_like_bool(call.y_df))
        call.stop("Response must contain columns: time (and event/lower/upper/truncation as applicable).");
    refuse_repeated_labels(call);
    nb::object response;
    bool has_nan = false;
    if (!survival_native(call, response, has_nan))
        response = survival_pandas(call, has_nan);
    if (has_nan)
        call.stop(family_msg(call, ". NA's in truncation/event/lower/upper/time are not allowed"));
    return response;
}

} // namespace velmora
