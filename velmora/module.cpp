// Module frame of tovrak.velmora: imports, the likelihood-properties lookup and its record,
// and the bindings of the module-level functions in their load order.
#include "velmora/helpers.hpp"
#include "velmora/module.hpp"
#include "velmora/stages.hpp"

#include "common/pyutil.hpp"

#include <initializer_list>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora {

namespace {

// The module, held by a strong reference of our own: its functions keep working when the
// module has been dropped from sys.modules and from the package, as a function keeps its
// module's globals. A second import makes a new module, which the functions then use.
PyObject *g_module = nullptr;

using tovrak::annotations;

// The eleven survival likelihoods, in their order.
const char *const kSurvival[] = {"exponentialsurv", "weibullsurv",  "loglogisticsurv",
                                 "qloglogisticsurv", "lognormalsurv", "gammasurv",
                                 "mgammasurv",       "gammajwsurv",  "fmrisurv",
                                 "gompertzsurv",     "dgompertzsurv"};

// Exact, case-sensitive comparison of a str object with an ASCII literal:
// PyUnicode_CompareWithASCIIString gives 0 only on equality. Callers check first that s is an
// exact str.
bool text_is(nb::handle s, const char *ascii) {
    return PyUnicode_CompareWithASCIIString(s.ptr(), ascii) == 0;
}

// Both arguments must be exact str objects. Only the section "likelihood" can give anything other
// than the defaults; any other section returns survival False and hyper_count 0. For example,
// ("weibullsurv", "likelihood") gives True and 0, ("nmixnb", "likelihood") gives False and 6, and
// ("nmix", "prior") gives False and 0.
nb::object model_properties_impl(nb::handle model, nb::handle section) {
    tovrak::require_exact_str(model, "model");
    tovrak::require_exact_str(section, "section");
    bool survival = false;
    long hyper = 0;
    if (text_is(section, "likelihood")) {
        bool found = false;
        // The survival list is searched first. A match there keeps hyper_count at 0, so no name
        // can be both survival and carry hyperparameters.
        for (const char *kw : kSurvival)
            if (text_is(model, kw)) {
                survival = found = true;
                break;
            }
        // A likelihood name outside the survival list and the three names below keeps survival
        // False and hyper_count 0; no error is raised.
        if (!found) {
            if (text_is(model, "nmix"))
                hyper = 5;
            else if (text_is(model, "nmixnb"))
                hyper = 6;
            else if (text_is(model, "bgev"))
                hyper = 4;
        }
    }
    // The record class is looked up on the module at each call through module_handle(). Rebinding
    // LikelihoodProps on the module therefore changes what this returns. Keyword arguments match
    // the dataclass fields survival and hyper_count.
    nb::object cls = module_handle().attr("LikelihoodProps");
    return cls("survival"_a = nb::bool_(survival), "hyper_count"_a = nb::int_(hyper));
}

// Builds the class the way a class statement would, by calling type(name, (object,), namespace),
// then applies the module's dataclass decorator. The order of __annotations__ fixes the field
// order: survival, then hyper_count.
nb::object make_likelihood_props(nb::module_ &m) {
    nb::dict ns;
    // __module__ and __qualname__ are set so the class reports the module and the name it is bound
    // under.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = nb::str("LikelihoodProps");
    ns["__doc__"] = nb::str("What the response writer needs to know about a likelihood family: "
                            "whether it is a survival likelihood and how many hyperparameters "
                            "it carries.");
    ns["__annotations__"] = annotations({{"survival", "bool"}, {"hyper_count", "int"}});
    // PyType_Type and PyBaseObject_Type are borrowed here, so the handles own references to the
    // type objects while they are used.
    nb::object type = nb::borrow((PyObject *) &PyType_Type);
    nb::object bases = nb::make_tuple(nb::borrow((PyObject *) &PyBaseObject_Type));
    nb::object cls = type(nb::str("LikelihoodProps"), bases, ns);
    // Needs m.attr("dataclass") to exist already, which is why the dataclasses import runs before
    // this record is made.
    return m.attr("dataclass")(cls);
}

} // namespace

// A borrowed handle to g_module; it is null until module initialisation has stored the module.
nb::handle module_handle() { return nb::handle(g_module); }

} // namespace velmora

NB_MODULE(velmora, m) {
    using namespace velmora;
    // The extra reference is what g_module holds. It is stored before any function is bound, so
    // module_handle() is valid for every lookup made from here on.
    Py_INCREF(m.ptr());
    g_module = m.ptr();
    m.attr("__doc__") = "Response data-file writer: checks a model's response against its "
                        "likelihood family and writes it, with its per-observation extras, into "
                        "the engine's four data files.";

    // 1-3: standard library and typing names.
    m.attr("os") = tovrak::import("os");
    // Each import raises on failure, which aborts module initialisation at that step; the names
    // are bound in the order listed.
    m.attr("re") = tovrak::import("re");
    m.attr("tempfile") = tovrak::import("tempfile");
    // Only the decorator is kept, not the dataclasses module; make_likelihood_props depends on it.
    m.attr("dataclass") = tovrak::import("dataclasses").attr("dataclass");
    nb::object typing = tovrak::import("typing");
    for (const char *name : {"Any", "Dict", "List", "Optional", "Sequence", "Tuple", "Union"})
        m.attr(name) = typing.attr(name);

    // 4: the host's file writer, from the sibling module.
    {
        // The sibling's name is derived from this module's own name. For "tovrak.velmora" the last
        // dot gives "tovrak." and the sibling becomes "tovrak.quillon"; a module outside a package
        // imports plain "quillon".
        std::string modname = to_utf8(m.attr("__name__"));
        auto dot = modname.rfind('.');
        std::string host = (dot == std::string::npos ? std::string() : modname.substr(0, dot + 1)) +
                           "quillon";
        nb::object quillon = tovrak::import(host.c_str());
        // The explicit check turns a missing name into an ImportError worded like a from-import
        // failure, rather than an AttributeError.
        if (!nb::hasattr(quillon, "mirl_write_trelvan_file"))
            tovrak::raise_py(PyExc_ImportError,
                             "cannot import name 'mirl_write_trelvan_file' from '" + host + "'");
        m.attr("mirl_write_trelvan_file") = quillon.attr("mirl_write_trelvan_file");
    }

    // 5-6: numpy and pandas.
    m.attr("np") = tovrak::import("numpy");
    m.attr("pd") = tovrak::import("pandas");

    // 7: functions and the record, in load order.
    tovrak::def_py(
        m, "_one_of", "x, group", "x, group",
        native<2>([](nb::handle x, nb::handle group) { return one_of(x, group); }),
        annotations({{"x", "str"}, {"group", "Union[str, Sequence[str]]"}, {"return", "bool"}}),
        "Case-sensitive membership check.");

    // native<N> rejects any call whose count of positional objects is not N; None counts as an
    // argument.
    tovrak::def_py(m, "_as_dataframe", "y_orig", "y_orig",
                   native<1>([](nb::handle y) { return as_dataframe(y); }),
                   annotations({{"y_orig", "Any"}, {"return", "pd.DataFrame"}}),
                   "Convert various inputs to a pandas DataFrame.");

    tovrak::def_py(
        m, "_ensure_len", "name, val, n", "name, val, n",
        native<3>([](nb::handle name, nb::handle val, nb::handle n) {
            // The name is checked to be an exact str before it is converted to UTF-8 and passed on
            // as the label.
            tovrak::require_exact_str(name, "name");
            return ensure_len_arg(to_utf8(name), val, n);
        }),
        annotations({{"name", "str"},
                     {"val", "Optional[Union[float, int, Sequence[float]]]"},
                     {"n", "int"},
                     {"return", "Optional[np.ndarray]"}}),
        "Broadcast scalar to length n; validate length if sequence.");

    tovrak::def_py(m, "_touch", "path", "path",
                   native<1>([](nb::handle path) { touch(path); }),
                   annotations({{"path", "str"}, {"return", "None"}}),
                   "Create an empty file at path (truncating any file there), making its folder "
                   "first.");

    tovrak::def_py(m, "_mktemp", "dirpath", "dirpath",
                   native<1>([](nb::handle dirpath) { return mktemp(dirpath); }),
                   annotations({{"dirpath", "Optional[str]"}, {"return", "str"}}),
                   "Create a new empty temporary '.dat' file in dirpath (or the system temporary "
                   "folder) and return its path.");

    tovrak::def_py(
        m, "_mask_datadir", "path, data_dir", "path, data_dir",
        native<2>([](nb::handle path, nb::handle dd) { return mask_datadir(path, dd); }),
        annotations({{"path", "str"}, {"data_dir", "Optional[str]"}, {"return", "str"}}),
        "Replace the data directory's absolute prefix of path by '$mirldatadir'.");

    tovrak::def_py(m, "_is_brisel_like", "df", "df",
                   native<1>([](nb::handle df) { return is_brisel_like(df); }),
                   annotations({{"df", "pd.DataFrame"}, {"return", "bool"}}),
                   "Whether df looks like a survival response table: a 'time' column and at "
                   "least one of event, lower, upper, truncation.");

    tovrak::def_py(
        m, "_ensure_int_array", "name, val, n", "name, val, n",
        native<3>([](nb::handle name, nb::handle val, nb::handle n) {
            // As for _ensure_len, the name must be an exact str before conversion.
            tovrak::require_exact_str(name, "name");
            return ensure_int_array_arg(to_utf8(name), val, n);
        }),
        annotations({{"name", "str"},
                     {"val", "Union[Sequence[int], np.ndarray]"},
                     {"n", "int"},
                     {"return", "np.ndarray"}}),
        "Broadcast a scalar to length n, or check the length of a sequence, and require finite "
        "integer values.");

    tovrak::def_py(
        m, "_drop_rows_on_first_y_nan", "mat, y_col_index_0based", "mat, y_col_index_0based",
        native<2>([](nb::handle mat, nb::handle col) {
            return drop_rows_arg(mat, col);
        }),
        annotations({{"mat", "np.ndarray"}, {"y_col_index_0based", "int"}, {"return", "np.ndarray"}}),
        "Drop the rows of mat whose value in the given column is NaN.");

    tovrak::def_py(
        m, "_grep_columns", "df, pattern", "df, pattern",
        native<2>([](nb::handle df, nb::handle pattern) {
            // The pattern must be an exact str before it reaches grep_columns.
            tovrak::require_exact_str(pattern, "pattern");
            return grep_columns(df, pattern);
        }),
        annotations({{"df", "pd.DataFrame"}, {"pattern", "str"}, {"return", "List[str]"}}),
        "Column labels of df that the regular expression matches at their start, in column "
        "order.");

    // The record is bound before mirl_model_properties is defined, and after the dataclass
    // decorator it needs. model_properties_impl fetches it from the module at each call.
    m.attr("LikelihoodProps") = make_likelihood_props(m);

    tovrak::def_py(m, "mirl_model_properties", "model, section", "model, section",
                   native<2>([](nb::handle model, nb::handle section) {
                       return model_properties_impl(model, section);
                   }),
                   annotations({{"model", "str"}, {"section", "str"}, {"return", "LikelihoodProps"}}),
                   "Minimal likelihood-properties lookup: whether a family is a survival "
                   "likelihood and how many hyperparameters it has.");

    // The writer is bound last, after every name above is on the module.
    bind_writer(m);
}
