// Module frame of tovrak.brisel: imports, the optional plotting library, the bound functions
// with their signatures, annotations and documentation, and `__all__`.
#include "brisel/brisel.hpp"
#include "common/pyutil.hpp"

#include <cstring>
#include <utility>

namespace brisel {

namespace {
// Set only by set_module during module initialisation, so module() and the lookups that depend on
// it need NB_MODULE to have run first.
PyObject *g_module = nullptr;  // strong reference, kept for the life of the process
}

// Returns a new owning handle, while g_module keeps its own reference.
nb::object module() { return nb::borrow(g_module); }
// Adds a reference before storing the pointer, so the module object outlives every handle the
// caller holds. Py_XINCREF also accepts a null handle.
void set_module(nb::handle m) {
    Py_XINCREF(m.ptr());
    g_module = m.ptr();
}

// Looks up the warnings module among the module's attributes at each call, so it relies on the
// "warnings" attribute set in step 1 of NB_MODULE.
void warn(const char *msg) {
    // The stack level names the caller's line, past the module's forwarding functions.
    mod_attr("warnings").attr("warn")(nb::str(msg),
                                      nb::arg("stacklevel") = tovrak::caller_stacklevel());
}

// Builds the exception instance by calling `kind` with `msg`, so `kind` may be any callable that
// returns an exception. If that call fails, its own error is thrown instead.
void raise_with_context(PyObject *kind, nb::handle msg, nb::handle context) {
    PyObject *exc = PyObject_CallOneArg(kind, msg.ptr());
    if (!exc)
        throw nb::python_error();
    // A null `context` handle leaves the new exception without a context.
    if (context.ptr())
        PyException_SetContext(exc, Py_NewRef(context.ptr()));  // steals the new reference
    // PyErr_Restore does not chain the exception being handled by the caller over ours.
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc)), exc, nullptr);
    // nanobind's python_error takes over the error indicator set just above.
    throw nb::python_error();
}

// Unlike raise_with_context, PyErr_SetObject chains any exception currently being handled as the
// context of the new one.
void raise_text(PyObject *kind, nb::handle msg) {
    PyErr_SetObject(kind, msg.ptr());
    throw nb::python_error();
}

// Returns numpy's one-letter dtype kind, for example "f" for float64, "i" for a signed integer
// dtype or "u" for an unsigned one. Any failure yields an empty string instead of an exception.
std::string dtype_kind(nb::handle arr) {
    PyObject *dtype = PyObject_GetAttrString(arr.ptr(), "dtype");
    PyObject *kind = dtype ? PyObject_GetAttrString(dtype, "kind") : nullptr;
    Py_XDECREF(dtype);
    std::string out;
    if (kind && PyUnicode_Check(kind)) {
        Py_ssize_t len = 0;
        const char *s = PyUnicode_AsUTF8AndSize(kind, &len);
        if (s)
            out.assign(s, static_cast<std::size_t>(len));
    }
    Py_XDECREF(kind);
    // Discards failures from either attribute lookup or from the UTF-8 conversion, together with
    // any error already pending, so the caller never sees an error from here.
    PyErr_Clear();
    return out;
}

using tovrak::truth;

// Maps a buffer's struct-style format and item size to the three element types the module reads
// directly. Everything else is Elem::other.
static Elem elem_of(const Py_buffer &v) {
    // The buffer protocol treats a null format as unsigned bytes, which falls to Elem::other.
    const char *f = v.format ? v.format : "B";
    const bool little = [] {
        const uint16_t one = 1;
        unsigned char b;
        std::memcpy(&b, &one, 1);
        return b == 1;
    }();
    // Drops a native or standard prefix, or an explicit byte-order prefix that matches the host. A
    // foreign order prefix is kept, so the format stays two characters long and is rejected below.
    // For example, on a little-endian host "<d" becomes "d", while ">d" becomes Elem::other.
    if (*f == '@' || *f == '=' || (*f == '<' && little) || (*f == '>' && !little))
        ++f;
    // Only single-character formats remain, so structured or multi-field formats give Elem::other.
    if (f[0] == '\0' || f[1] != '\0')
        return Elem::other;
    switch (f[0]) {
    case 'd': return v.itemsize == 8 ? Elem::f64 : Elem::other;
    case 'q':
    case 'l':
    case 'i':
        // The integer codes are classified by item size rather than by letter. An 8-byte 'l' gives
        // i64, a 4-byte 'i' gives i32, and a 2-byte item gives other. Unsigned codes fall to the
        // default.
        return v.itemsize == 8 ? Elem::i64 : v.itemsize == 4 ? Elem::i32 : Elem::other;
    default: return Elem::other;
    }
}

// Releases any view held from an earlier call before requesting a new C-contiguous view with its
// format.
bool Buf::get(nb::handle obj) {
    release();
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        // A failed request is cleared and reported as false, so callers can convert and retry
        // instead of raising.
        PyErr_Clear();
        return false;
    }
    held_ = true;
    // The element type is recorded before src_ takes the view.
    elem_ = elem_of(view_);
    src_.take(view_);
    return true;
}

// Does nothing unless a view is held, so repeated calls, and calls after a failed get, are
// harmless. src_ is cleared before the view it took is released.
void Buf::release() {
    if (held_) {
        src_.clear();
        PyBuffer_Release(&view_);
        held_ = false;
        elem_ = Elem::other;
    }
}

// Compares exact type identity, so instances of ndarray subclasses give false.
bool is_ndarray(nb::handle obj) {
    nb::object nd = mod_attr("np").attr("ndarray");
    return (PyObject *) Py_TYPE(obj.ptr()) == nd.ptr();
}

nb::object np_empty(nb::handle np, nb::handle shape, nb::handle dtype) {
    return np.attr("empty")(shape, nb::arg("dtype") = dtype);
}

// Wraps the length in a Python int, so np.empty receives a one-element shape.
nb::object np_empty(nb::handle np, Py_ssize_t n, nb::handle dtype) {
    return np_empty(np, nb::int_(n), dtype);
}

// On return, `buf` holds a one-dimensional float64 view of `arr`, and `arr` names the object that
// view belongs to.
void f64_vector(nb::object &arr, Buf &buf, const char *what) {
    // Fast path: an object that already exposes a contiguous 1-D float64 buffer is kept as it is,
    // without a copy.
    if (buf.get(arr) && buf.elem() == Elem::f64 && buf.ndim() == 1)
        return;
    // Needed because the first get may have succeeded with the wrong type or shape, for example an
    // int64 array, and still be holding that view.
    buf.release();
    nb::object np = mod_attr("np");
    nb::object c = np.attr("ascontiguousarray")(arr, nb::arg("dtype") = py_float());
    // A list fails the first get and passes here after conversion. A 2-D float array keeps two
    // dimensions through ascontiguousarray and raises TypeError.
    if (!buf.get(c) || buf.elem() != Elem::f64 || buf.ndim() != 1)
        tovrak::raise_py(PyExc_TypeError, std::string(what) + " must be a one-dimensional float array");
    // Replacing the caller's object keeps the converted array alive as long as the caller holds
    // `arr`, for as long as `buf` reads from it.
    arr = c;
}

} // namespace brisel

using namespace brisel;
namespace nb = nanobind;

// A nanobind function over an implementation that takes every argument as an object, None
// included (nanobind refuses None for object parameters unless told otherwise).
template <class... A, std::size_t... I>
static nb::object native_fn(nb::object (*f)(A...), std::index_sequence<I...>) {
    // Placeholder parameter names are applied positionally, so the implementation's parameter
    // order is the order of the Python arguments.
    static const char *names[] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7"};
    static_assert(sizeof...(A) <= 8, "too many arguments");
    // .none() on every argument lets None reach the implementation instead of being refused by
    // nanobind.
    return nb::cpp_function(f, nb::arg(names[I]).none()...);
}
// The argument count is deduced from the function pointer's type, which the static_assert limits
// to eight.
template <class... A> static nb::object native_fn(nb::object (*f)(A...)) {
    return native_fn(f, std::index_sequence_for<A...>{});
}

using tovrak::annotations;

static const char *MODULE_DOC =
    "Survival response objects for the mirl engine.\n"
    "\n"
    "A survival response is a plain dict with the keys time, lower, upper, event,\n"
    "truncation, cure and, for repeated events of the same subjects, subject, tagged by\n"
    "``_class == \"mirl.brisel\"``.\n"
    "\n"
    "Operations\n"
    "----------\n"
    "mirl_brisel        build a survival object (single-event, or multi-event by subject)\n"
    "is_mirl_brisel     recognise a survival object\n"
    "as_mirl_brisel     validate and normalise a dict or data-frame-like object\n"
    "plot_mirl_brisel   plot a survival object (needs matplotlib)\n"
    "print_mirl_brisel  print a text summary, one line per observation\n"
    "mirl_strata        factor-like coding of strata with levels 1 to k\n";

static const char *DOC_MIRL_BRISEL =
    "Build a survival response.\n"
    "\n"
    "Without ``subject`` the single-event structure is built: each row is right-censored\n"
    "(event 0), an observed failure (1), left-censored (2), interval-censored (3, between\n"
    "``time`` and ``time2``) or a failure inside an interval (4, at ``time``, between\n"
    "``truncation`` and ``time2``). With ``subject`` the multiple-event structure per\n"
    "subject is built, each row a detection (event 1) or a non-detection (event 0).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "time : sequence of float\n"
    "    Times, one per row; NaN for a missing time (the row becomes an observed failure).\n"
    "event : sequence of int, optional\n"
    "    Event codes 0 to 4; missing means all rows are observed failures.\n"
    "time2 : sequence of float, optional\n"
    "    Upper ends of the intervals of codes 3 and 4 (not with ``subject``).\n"
    "truncation : sequence of float, optional\n"
    "    Left-truncation (entry) times (not with ``subject``).\n"
    "subject : sequence of int, optional\n"
    "    Subject of each row, for repeated events.\n"
    "cure : sequence of float or array-like, optional\n"
    "    Cure covariates: n values, or an n x k matrix or data frame; NaN becomes 0.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    The survival response, tagged ``_class == \"mirl.brisel\"``.\n";

static const char *DOC_BRISEL_1 =
    "Build the single-event form of a survival response (all arguments required; pass None\n"
    "for an absent one). Rows are distributed over time, lower and upper by event code.\n";

static const char *DOC_BRISEL_2 =
    "Build the subject form of a survival response (all arguments required; pass None for\n"
    "an absent one). ``time`` holds every row's time; lower and upper are zeros.\n";

static const char *DOC_AS_NUMERIC =
    "Convert ``x`` to a one-dimensional float64 array.\n"
    "\n"
    "Raises TypeError \"'<name>' variable is not numeric\" when it does not convert.\n";

static const char *DOC_AS_CURE =
    "Convert cure covariates to an ``nn`` x k float64 matrix with NaN set to 0.\n"
    "\n"
    "A one-dimensional input of ``nn`` values gives one column.\n";

static const char *DOC_IS =
    "Tell whether ``obj`` is a survival response: a dict whose ``_class`` entry equals\n"
    "\"mirl.brisel\".\n";

static const char *DOC_AS =
    "Tag a dict, or a pandas DataFrame, whose keys are survival-response names (event, time,\n"
    "lower, upper, truncation, cure, subject) as a survival response.\n"
    "\n"
    "The entries are kept as given, in the given order; ``_class`` is added last.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    \"Wrong name: <key>\" for the first key that is not a survival-response name.\n"
    "TypeError\n"
    "    \"Argument must be a dict or a pandas.DataFrame\" for anything else.\n";

static const char *DOC_STRATA =
    "Code stratum values as levels 1 to k.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    ``{\"strata\": int array of codes, \"coding\": list of levels}``; the levels are\n"
    "    the sorted distinct values, or the distinct values in order of first appearance\n"
    "    when they cannot be sorted. Code k stands for ``coding[k - 1]``.\n";

static const char *DOC_PRINT =
    "Print a survival response, one line per observation: a failure as its time, a\n"
    "right-censored time with \"+\", a left-censored one with \"-\", an interval as\n"
    "\"[lower,upper]\" and a failure inside an interval as \"[lower,upper] time\".\n"
    "Extra keyword arguments are ignored.\n";

static const char *DOC_TEXT_1 =
    "Row texts of a single-event survival response (list of str).\n";

static const char *DOC_TEXT_2 =
    "Row texts of a subject-form survival response: the time for a detection, the time\n"
    "and \"+\" for a non-detection, None for any other code.\n";

static const char *DOC_PLOT =
    "Plot a survival response with matplotlib and show the figure.\n"
    "\n"
    "A single-event response is drawn as one row per observation, a subject-form response\n"
    "as one row per subject. ``y`` is ignored; the keyword ``legend`` (default True) decides\n"
    "whether a legend is drawn; other keywords are ignored.\n";

static const char *DOC_PLOT_1 =
    "Draw a single-event survival response: one row per observation, a segment over its\n"
    "time span and a symbol for its event code.\n";

static const char *DOC_PLOT_2 =
    "Draw a subject-form survival response: one row per subject id, a line through its\n"
    "times, \"x\" at detections and \"o\" at non-detections.\n";

// Order matters here: the module is registered first so that mod_attr lookups work, and numpy and
// the plotting flag exist before any function can run.
NB_MODULE(brisel, m) {
    set_module(m);
    m.doc() = MODULE_DOC;

    // 1. standard library, typing names, numpy
    m.attr("warnings") = nb::module_::import_("warnings");
    nb::object typing = nb::module_::import_("typing");
    // These typing names become module attributes, so every name used in the annotation strings
    // below exists in the module's namespace.
    for (const char *name :
         {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union"})
        m.attr(name) = typing.attr(name);
    m.attr("np") = nb::module_::import_("numpy");

    // 2. optional plotting library
    try {
        m.attr("plt") = nb::module_::import_("matplotlib.pyplot");
        m.attr("_HAVE_MPL") = true;
    } catch (nb::python_error &e) {
        // Only ordinary exceptions mark plotting as unavailable. Exceptions outside Exception,
        // such as KeyboardInterrupt, still abort the import of this module.
        if (!e.matches(PyExc_Exception))
            throw;
        // Plotting functions check this flag and raise ImportError instead of failing on a missing
        // `plt`.
        m.attr("_HAVE_MPL") = false;
    }

    // 3. the functions
    using tovrak::def_py;
    // Annotation strings shared by several registrations below.
    const char *seq_f = "Sequence[float]";
    const char *opt_seq_i = "Optional[Sequence[int]]";
    const char *opt_seq_f = "Optional[Sequence[float]]";
    const char *opt_cure = "Optional[Union[Sequence[float], np.ndarray]]";
    const char *dict_sa = "Dict[str, Any]";

    // Each registration passes the Python-facing signature, then the same parameters as bare names
    // in the implementation's order, then the native function, its annotations and its docstring.
    def_py(m, "mirl_brisel", "time, event=None, time2=None, truncation=None, subject=None, cure=None",
           "time, event, time2, truncation, subject, cure", native_fn(&impl_mirl_brisel),
           annotations({{"time", seq_f}, {"event", opt_seq_i}, {"time2", opt_seq_f},
                        {"truncation", opt_seq_f}, {"subject", opt_seq_i}, {"cure", opt_cure},
                        {"return", dict_sa}}),
           DOC_MIRL_BRISEL);
    def_py(m, "is_mirl_brisel", "obj", "obj", native_fn(&impl_is_brisel),
           annotations({{"obj", "Any"}, {"return", "bool"}}), DOC_IS);
    def_py(m, "as_mirl_brisel", "obj", "obj", native_fn(&impl_as_brisel),
           annotations({{"obj", "Any"}, {"return", dict_sa}}), DOC_AS);
    // The variadic keywords appear as the single name "kwargs" in the bare parameter list,
    // matching the third parameter of impl_plot.
    def_py(m, "plot_mirl_brisel", "x, y=None, **kwargs", "x, y, kwargs",
           native_fn(&impl_plot),
           annotations({{"x", dict_sa}, {"y", "Any"}, {"kwargs", "Any"}, {"return", "None"}}),
           DOC_PLOT);
    def_py(m, "print_mirl_brisel", "x, **kwargs", "x, kwargs", native_fn(&impl_print),
           annotations({{"x", dict_sa}, {"kwargs", "Any"}, {"return", "None"}}), DOC_PRINT);
    def_py(m, "mirl_strata", "obj", "obj", native_fn(&impl_strata),
           annotations({{"obj", "Iterable[Any]"}, {"return", dict_sa}}), DOC_STRATA);
    // The underscore-prefixed builders, plotters and converters are module attributes too, and
    // impl_plot finds the plotters by name at call time.
    def_py(m, "_mirl_brisel_1", "time, event, time2, truncation, cure",
           "time, event, time2, truncation, cure", native_fn(&impl_brisel_1),
           annotations({{"time", seq_f}, {"event", opt_seq_i}, {"time2", opt_seq_f},
                        {"truncation", opt_seq_f}, {"cure", opt_cure}, {"return", dict_sa}}),
           DOC_BRISEL_1);
    // Here subject comes after cure, unlike in the public mirl_brisel signature.
    def_py(m, "_mirl_brisel_2", "time, event, time2, truncation, cure, subject",
           "time, event, time2, truncation, cure, subject", native_fn(&impl_brisel_2),
           annotations({{"time", seq_f}, {"event", opt_seq_i}, {"time2", opt_seq_f},
                        {"truncation", opt_seq_f}, {"cure", opt_cure}, {"subject", opt_seq_i},
                        {"return", dict_sa}}),
           DOC_BRISEL_2);
    def_py(m, "_plot_mirl_brisel_1", "obj, legend=True, **kwargs", "obj, legend, kwargs",
           native_fn(&impl_plot_1),
           annotations({{"obj", dict_sa}, {"legend", "bool"}, {"kwargs", "Any"},
                        {"return", "None"}}),
           DOC_PLOT_1);
    def_py(m, "_plot_mirl_brisel_2", "obj, legend=True, **kwargs", "obj, legend, kwargs",
           native_fn(&impl_plot_2),
           annotations({{"obj", dict_sa}, {"legend", "bool"}, {"kwargs", "Any"},
                        {"return", "None"}}),
           DOC_PLOT_2);
    def_py(m, "_as_character_mirl_brisel_1", "x", "x", native_fn(&impl_text_1),
           annotations({{"x", dict_sa}, {"return", "List[str]"}}), DOC_TEXT_1);
    def_py(m, "_as_character_mirl_brisel_2", "x", "x", native_fn(&impl_text_2),
           annotations({{"x", dict_sa}, {"return", "List[Optional[str]]"}}), DOC_TEXT_2);
    def_py(m, "_as_numeric", "x, name", "x, name", native_fn(&impl_as_numeric),
           annotations({{"x", seq_f}, {"name", "str"}, {"return", "np.ndarray"}}),
           DOC_AS_NUMERIC);
    def_py(m, "_as_cure_matrix", "cure, nn", "cure, nn", native_fn(&impl_as_cure_matrix),
           annotations({{"cure", "Union[Sequence[float], np.ndarray]"}, {"nn", "int"},
                        {"return", "np.ndarray"}}),
           DOC_AS_CURE);

    // 4. public names
    nb::list all;
    // __all__ lists exactly the six public operations named in MODULE_DOC. The underscore helpers
    // are left out of star imports.
    for (const char *name : {"mirl_brisel", "is_mirl_brisel", "as_mirl_brisel",
                             "plot_mirl_brisel", "print_mirl_brisel", "mirl_strata"})
        all.append(nb::str(name));
    m.attr("__all__") = all;
}
