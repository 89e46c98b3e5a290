// The writer `velmora`: entry checks, prelude (layout attribute, response table, per-observation
// vectors), family dispatch and the write stage, plus the failure routine and the column binder.
#include "velmora/buffer.hpp"
#include "velmora/call.hpp"
#include "velmora/doc.hpp"
#include "velmora/helpers.hpp"
#include "velmora/kernels.hpp"
#include "velmora/module.hpp"
#include "velmora/stages.hpp"

#include "common/checked_array.hpp"
#include "common/pyutil.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

using namespace nb::literals;

namespace {

using tovrak::truth;

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// `key, value = item`, with the interpreter's own errors: at most three elements are taken
// from the item, so an endless iterable is refused like any other item that is too long.
std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
    PyObject *it = PyObject_GetIter(item.ptr());
    if (!it) {
        PyTypeObject *tp = Py_TYPE(item.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && tp->tp_iter == nullptr &&
            !PySequence_Check(item.ptr())) {
            PyErr_Clear();
            tovrak::raise_py(PyExc_TypeError, "cannot unpack non-iterable " +
                                                  tovrak::py_type_name(item) + " object");
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    nb::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred())
                throw nb::python_error();
            tovrak::raise_py(PyExc_ValueError,
                             "not enough values to unpack (expected 2, got " + std::to_string(i) +
                                 ")");
        }
        got[i] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        tovrak::raise_py(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return {got[0], got[1]};
}

void print_line(nb::handle line) { tovrak::import("builtins").attr("print")(line); }

// Remove a path if it is a regular file (a link to one: the link); ordinary errors are
// ignored, anything else propagates. A device or FIFO named as a target was written into, not
// made by the call, and is never removed.
void remove_quietly(nb::handle os, nb::handle path) {
    try {
        if (truth(os.attr("path").attr("isfile")(path)))
            os.attr("remove")(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
    }
}

} // namespace

// ---- failure routine ---------------------------------------------------------------------

void Call::stop(nb::handle msg, nb::handle context) {
    nb::object os = mod.attr("os");
    for (const std::string &p : created_paths)
        remove_quietly(os, from_utf8(p));
    nb::object exc = nb::steal(PyObject_CallOneArg(PyExc_ValueError, msg.ptr()));
    if (!exc.is_valid())
        throw nb::python_error();
    if (context.is_valid()) {
        // Keep the error being handled as the context, as a raise inside a handler would.
        Py_INCREF(context.ptr());
        PyException_SetContext(exc.ptr(), context.ptr()); // steals the new reference
        Py_INCREF(PyExc_ValueError);
        PyErr_Restore(PyExc_ValueError, exc.release().ptr(), nullptr);
    } else {
        PyErr_SetObject(PyExc_ValueError, exc.ptr());
    }
    throw nb::python_error();
}

void Call::stop(const std::string &msg) { stop(from_utf8(msg)); }

// ---- module-level helpers of the prelude ------------------------------------------------

bool one_of(nb::handle x, nb::handle group) {
    tovrak::require_exact_str(x, "x");
    if (PyUnicode_Check(group.ptr()))
        return x.equal(group);
    for (nb::handle member : group) {
        int r = PyObject_RichCompareBool(member.ptr(), x.ptr(), Py_EQ);
        if (r < 0)
            throw nb::python_error();
        if (r == 1)
            return true;
    }
    return false;
}

namespace {

bool is_ascii_text(nb::handle obj, const char *text) {
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

// A survival response keeps its cure covariates as one n x k matrix under the key "cure"; the
// table holds them as the columns cure1 ... curek in the matrix's place, as a data frame with
// those columns would. A cure entry that is not a numpy array (nested lists, as a dict tagged by
// as_mirl_brisel keeps them) counts when numpy reads it as a two-dimensional array of numbers.
// Any other "cure" entry (a vector, a scalar, ragged lists, text), or labels cure1 ... curek
// already taken by other entries, leave the entries as they are.
nb::dict spread_cure_matrix(nb::handle numpy, nb::dict kept) {
    nb::object matrix;
    for (auto item : kept)
        if (PyUnicode_CheckExact(item.first.ptr()) && is_ascii_text(item.first, "cure"))
            matrix = nb::borrow(item.second);
    if (!matrix.is_valid())
        return kept;
    if (!is_instance(matrix, numpy.attr("ndarray"))) {
        nb::object read;
        try {
            read = numpy.attr("asarray")(matrix);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            return kept;  // pandas then says what is wrong with the entry
        }
        if (!is_instance(read, numpy.attr("ndarray")))
            return kept;
        nb::object kind = read.attr("dtype").attr("kind");
        const bool numbers = is_ascii_text(kind, "b") || is_ascii_text(kind, "i") ||
                             is_ascii_text(kind, "u") || is_ascii_text(kind, "f");
        if (!numbers)
            return kept;
        matrix = read;
    }
    nb::object arr = numpy.attr("asarray")(matrix);
    nb::object ndim = arr.attr("ndim");
    if (!PyLong_CheckExact(ndim.ptr()) || PyLong_AsLong(ndim.ptr()) != 2)
        return kept;
    Py_ssize_t k = PyNumber_AsSsize_t(nb::object(arr.attr("shape")[1]).ptr(), PyExc_OverflowError);
    if (k < 0) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return kept;
    }
    std::vector<nb::str> labels;
    labels.reserve((std::size_t) k);
    for (Py_ssize_t j = 1; j <= k; ++j) {
        labels.emplace_back(("cure" + std::to_string(j)).c_str());
        int taken = PyDict_Contains(kept.ptr(), labels.back().ptr());
        if (taken < 0)
            throw nb::python_error();
        if (taken)
            return kept;
    }
    nb::dict out;
    for (auto item : kept) {
        if (!(PyUnicode_CheckExact(item.first.ptr()) && is_ascii_text(item.first, "cure"))) {
            out[item.first] = item.second;
            continue;
        }
        // Column j as `matrix[:, j]` gives it (a masked array keeps its mask); a subclass whose
        // columns stay two-dimensional gives its plain values.
        for (Py_ssize_t j = 0; j < k; ++j) {
            nb::object col =
                matrix[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
            nb::object col_ndim = nb::getattr(col, "ndim", nb::none());
            if (!PyLong_CheckExact(col_ndim.ptr()) || PyLong_AsLong(col_ndim.ptr()) != 1)
                col = numpy.attr("asarray")(col).attr("reshape")(-1);
            out[labels[(std::size_t) j]] = col;
        }
    }
    return out;
}

// The response table of `_as_dataframe`; with `survival_cure`, a dict tagged as a survival
// response has its cure matrix spread over columns (spread_cure_matrix).
nb::object table_from(nb::handle y_orig, bool survival_cure) {
    nb::object mod = nb::borrow(module_handle());
    nb::object pd = mod.attr("pd"), numpy = mod.attr("np");
    if (is_instance(y_orig, pd.attr("DataFrame")))
        return y_orig.attr("copy")();
    if (is_instance(y_orig, pd.attr("Series")))
        return y_orig.attr("to_frame")();
    if (PyDict_Check(y_orig.ptr())) {
        nb::dict kept;
        bool tagged = false;
        auto keep = [&](nb::handle key, nb::handle value) {
            if (PyUnicode_CheckExact(key.ptr()) && is_ascii_text(key, "_class"))
                tagged = is_ascii_text(value, "mirl.brisel");
            if (!value.is_none() && !PyUnicode_Check(value.ptr()))
                kept[key] = value;
        };
        if (PyDict_CheckExact(y_orig.ptr())) {
            nb::dict d = nb::borrow<nb::dict>(y_orig);
            for (auto item : d)
                keep(item.first, item.second);
        } else {
            for (nb::handle item : y_orig.attr("items")()) {
                auto pair = unpack_pair(item);
                keep(pair.first, pair.second);
            }
        }
        if (survival_cure && tagged)
            kept = spread_cure_matrix(numpy, kept);
        return pd.attr("DataFrame")(kept);
    }
    nb::object arr = numpy.attr("asarray")(y_orig);
    long ndim = nb::cast<long>(arr.attr("ndim"));
    if (ndim == 1) {
        nb::dict d;
        d["Y"] = arr;
        return pd.attr("DataFrame")(d);
    }
    if (ndim == 2) {
        Py_ssize_t k = nb::cast<Py_ssize_t>(arr.attr("shape")[1]);
        nb::list names;
        for (Py_ssize_t j = 1; j <= k; ++j)
            names.append(nb::str(("Y" + std::to_string(j)).c_str()));
        return pd.attr("DataFrame")(arr, "columns"_a = names);
    }
    tovrak::raise_py(PyExc_TypeError, "Unsupported y_orig type; cannot convert to DataFrame.");
}

} // namespace

nb::object as_dataframe(nb::handle y_orig) { return table_from(y_orig, false); }

namespace {

// ---- prelude -----------------------------------------------------------------------------

nb::object layout_attribute(const Call &call, nb::handle y_orig) {
    nb::object value = nb::none();
    auto get_attr = [&](const char *name, nb::object &out) {
        PyObject *r = PyObject_GetAttrString(y_orig.ptr(), name);
        if (r) {
            out = nb::steal(r);
            return true;
        }
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return false;
        }
        throw nb::python_error();
    };
    nb::object attrs;
    if (get_attr("attrs", attrs) && PyDict_Check(attrs.ptr()))
        value = attrs.attr("get")("mirl.ncols", nb::none());
    if (value.is_none()) {
        nb::object alt;
        if (get_attr("mirl_ncols", alt))
            value = alt;
    }
    nb::object numpy = np(call);
    if (value.is_none())
        return numpy.attr("array")(nb::make_tuple(0.0));
    nb::object arr = numpy.attr("atleast_1d")(numpy.attr("asarray")(value));
    return arr.attr("astype")(nb::handle((PyObject *) &PyFloat_Type));
}

void response_table(Call &call) {
    nb::object pdm = pd(call);
    if (call.y_orig.is_none()) {
        if (call.mf.is_none())
            call.stop("`y_orig` is None and no `mf` provided.");
        nb::object frame = is_instance(call.mf, pdm.attr("DataFrame"))
                               ? call.mf
                               : pdm.attr("DataFrame")(call.mf);
        nb::list first;
        first.append(0);
        nb::object col = frame.attr("iloc")[nb::make_tuple(
            nb::slice(nb::none(), nb::none(), nb::none()), first)];
        call.y_df = col.attr("copy")();
        return;
    }
    // On the core road a plain data frame is only read: the caller's frame stands for its copy.
    bool plain_frame =
        (PyObject *) Py_TYPE(call.y_orig.ptr()) == nb::object(pdm.attr("DataFrame")).ptr();
    nb::object y_df = call.core_road && plain_frame ? call.y_orig : table_from(call.y_orig, true);
    nb::str cure("cure");
    int has = PySequence_Contains(nb::object(y_df.attr("columns")).ptr(), cure.ptr());
    if (has < 0)
        throw nb::python_error();
    if (has == 1 && truth(y_df[cure].attr("isna")().attr("all")()))
        y_df = y_df.attr("drop")("columns"_a = cure);
    call.y_df = y_df;
}

nb::object scale_vector(const Call &call, bool debug) {
    if (none_or_callable(call.lp_scale))
        return nb::none();
    nb::object numpy = np(call);
    nb::object lp;
    double lp_max = 0.0;
    bool done = false;
    if (call.n_data > 1) {
        // One float64 value per observation: the copy that _ensure_len makes and the clean-up
        // are one pass.
        F64Buffer src(call.lp_scale, numpy);
        if (src.ok() && src.ndim() == 1 && src.view2d().rows == call.n_data) {
            nb::object fresh = numpy.attr("empty")(call.n_data, "dtype"_a = numpy.attr("float64"));
            // anything but a plain new array (np rebound on the module): _ensure_len's route
            const tovrak::CheckedArray dst(fresh, tovrak::elem_f64, {call.n_data});
            if (dst.ok()) {
                kernels::Strided2D in = src.view2d();
                double *out = dst.as<double>();
                nb::gil_scoped_release nogil;
                lp_max = kernels::clamp_scale(in.base, in.rs, out, (std::size_t) in.rows);
                done = true;
            }
            if (done)
                lp = fresh;
        }
    }
    if (!done) {
        lp = ensure_len("lp.scale", call.lp_scale, call.n_data);
        // ensure_len's new array keeps the shape it was given (an n x 1 matrix stays
        // two-dimensional): cleaned in place when it is a plain C-ordered float64 array of one
        // or two dimensions, through numpy below when it is anything else
        const Py_ssize_t any_shape[2] = {tovrak::any_extent, tovrak::any_extent};
        for (int ndim = 1; ndim <= 2 && !done; ++ndim) {
            const tovrak::CheckedArray buf(lp, tovrak::elem_f64, any_shape, ndim);
            if (!buf.ok())
                continue;
            const auto count = (std::size_t) (buf.extent(0) * (ndim == 2 ? buf.extent(1) : 1));
            double *p = buf.as<double>();
            nb::gil_scoped_release nogil;
            lp_max = kernels::clamp_scale(reinterpret_cast<const char *>(p), sizeof(double), p,
                                          count);
            done = true;
        }
    }
    if (!done) {
        lp[numpy.attr("isnan")(lp)] = 0.0;
        lp = numpy.attr("maximum")(lp, 0.0);
        lp_max = nb::cast<Py_ssize_t>(lp.attr("size")) ? nb::cast<double>(lp.attr("max")()) : 0.0;
    }
    if (debug) {
        nb::object text = nb::str("[velmora] lp.scale: max={:.6g}").attr("format")(lp_max);
        print_line(text);
    }
    return lp;
}

// ---- dispatch ----------------------------------------------------------------------------

using Branch = nb::object (*)(Call &);

struct Group {
    const char *name;
    std::vector<const char *> keywords;
    Branch branch;
};

const std::vector<Group> &family_groups() {
    static const std::vector<Group> groups = {
        {"fam_gauss_like",
         {"gaussian", "stdgaussian", "normal", "stdnormal", "lognormal", "gengaussian", "exppower",
          "t", "sn", "gev", "logistic", "circularnormal", "wrappedcauchy", "iidgamma", "simplex",
          "gamma", "mgamma", "beta", "obeta", "tweedie", "fmri", "vm"},
         branch_fam_gauss_like},
        {"fam_sem", {"sem"}, branch_fam_sem},
        {"fam_bcgauss", {"bcgaussian"}, branch_fam_bcgauss},
        {"fam_tstrata", {"tstrata"}, branch_fam_tstrata},
        {"fam_poisson_like",
         {"poisson", "npoisson", "nzpoisson", "cenpoisson", "gammacount", "gpoisson", "xpoisson",
          "zeroinflatedcenpoisson0", "zeroinflatedcenpoisson1", "zeroinflatednbinomial0",
          "zeroinflatednbinomial1", "zeroinflatednbinomial2", "zeroinflatedpoisson0",
          "zeroinflatedpoisson1", "zeroinflatedpoisson2", "poisson.special1", "bell"},
         branch_fam_poisson_like},
        {"fam_nbinomial", {"nbinomial"}, branch_fam_nbinomial},
        {"fam_brisel_basic", {"exponential", "weibull", "loglogistic", "gammajw", "gompertz"},
         branch_fam_brisel_basic},
        {"fam_zinb_strata", {"zeroinflatednbinomial1strata2", "zeroinflatednbinomial1strata3"},
         branch_fam_zinb_strata},
        {"fam_xbinom", {"xbinomial"}, branch_fam_xbinom},
        {"fam_binomial",
         {"binomial", "binomialtest", "betabinomial", "nbinomial2", "zeroinflatedbinomial0",
          "zeroinflatedbinomial1", "zeroinflatedbinomial2", "zeroninflatedbinomial2",
          "zeroninflatedbinomial3", "zeroinflatedbetabinomial0", "zeroinflatedbetabinomial1",
          "zeroinflatedbetabinomial2"},
         branch_fam_binomial},
        {"fam_betabinomialna", {"betabinomialna"}, branch_fam_betabinomialna},
        {"fam_cbinomial", {"cbinomial"}, branch_fam_cbinomial},
        {"fam_survival",
         {"exponentialsurv", "weibullsurv", "loglogisticsurv", "qloglogisticsurv", "lognormalsurv",
          "gammasurv", "mgammasurv", "gammajwsurv", "fmrisurv", "gompertzsurv", "dgompertzsurv"},
         branch_fam_survival},
        {"fam_y_only",
         {"stochvol", "stochvolln", "stochvolt", "stochvolnig", "stochvolsn", "loggammafrailty",
          "iidlogitbeta", "qkumar", "qloglogistic", "gp", "dgp", "pom", "egp", "logperiodogram"},
         branch_fam_y_only},
        {"fam_nmix", {"nmix", "nmixnb"}, branch_fam_nmix},
        {"fam_agaussian", {"agaussian"}, branch_fam_agaussian},
        {"fam_fl", {"fl"}, branch_fam_fl},
        {"fam_rcpoisson", {"rcpoisson", "tpoisson"}, branch_fam_rcpoisson},
        {"fam_cenpoisson2", {"cenpoisson2"}, branch_fam_cenpoisson2},
        {"fam_cennbinomial2", {"cennbinomial2"}, branch_fam_cennbinomial2},
        {"fam_gaussianjw", {"gaussianjw"}, branch_fam_gaussianjw},
        {"fam_ggaussian", {"ggaussian"}, branch_fam_ggaussian},
        {"fam_ggaussianS", {"ggaussianS"}, branch_fam_ggaussianS},
        {"fam_zero_prefix", {"0poisson", "0poissonS", "0binomial", "0binomialS"},
         branch_fam_zero_prefix},
        {"fam_binomialmix", {"binomialmix"}, branch_fam_binomialmix},
        {"fam_occupancy", {"occupancy"}, branch_fam_occupancy},
        {"fam_cloglike", {"cloglike"}, branch_fam_cloglike},
        {"fam_bgev", {"bgev"}, branch_fam_bgev},
    };
    return groups;
}

// Whether `family` is a keyword of the gaussian-like or the sem group.
bool on_core_road(nb::handle family) {
    if (family.is_none())
        return false;
    std::string name = to_utf8(family);
    for (const Group &g : family_groups())
        if (g.branch == branch_fam_gauss_like || g.branch == branch_fam_sem)
            for (const char *kw : g.keywords)
                if (name == kw)
                    return true;
    return false;
}

nb::object dispatch(Call &call) {
    for (const Group &g : family_groups())
        for (const char *kw : g.keywords)
            if (call.family == kw)
                return g.branch(call);
    call.stop(nb::str("Family '") + call.family_obj + nb::str("' not recognised in velmora."));
}

// ---- write stage -------------------------------------------------------------------------

const char *const kKeys[] = {"file.data", "file.weights", "file.lp.scale", "file.attr"};

nb::object write_stage(Call &call, nb::handle response) {
    if (call.reuse_names.is_none() || PyDict_GET_SIZE(call.reuse_names.ptr()) == 0)
        call.reuse_names = nb::dict();
    nb::object os = call.mod.attr("os");
    // A file this call made for the key being written but has not recorded yet: removed as
    // well when that write fails, so that a failed call leaves nothing it created.
    nb::object pending = nb::none();
    // The file that writing the key's path reaches, recorded for the failure routine: a named
    // path may be the caller's symbolic link, which the writer follows, and the failure must
    // remove the file written through it, not the link. The link is resolved before the write,
    // as the writer resolves it, so that a link pointed elsewhere later does not lead the
    // clean-up to a file this call never wrote.
    nb::object reached;

    auto reuse_or_temp = [&](const char *key) -> nb::object {
        nb::object name = call.reuse_names.attr("get")(key);
        if (truth(name)) {
            nb::object path = truth(call.data_dir)
                                  ? os.attr("path").attr("join")(call.data_dir, name)
                                  : name;
            // exactly text, like every text argument: anything else would only fail later, in
            // the record, after the files have been written
            if (!PyUnicode_CheckExact(path.ptr()))
                tovrak::raise_py(PyExc_TypeError, std::string("reuse_names['") + key +
                                                      "'] must be str, not " +
                                                      tovrak::py_type_name(path));
            reached = path;
            try {
                reached = os.attr("path").attr("realpath")(path);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception))
                    throw;
                // a name no file can have: the writer refuses it with its own error
            }
            if (!truth(os.attr("path").attr("exists")(reached)))
                pending = reached;
            return path;
        }
        nb::object path = call.mod.attr("_mktemp")(call.data_dir);
        pending = reached = path;
        return path;
    };
    // records the file that the last reuse_or_temp reaches, once it is written
    auto record = [&]() {
        call.created_paths.push_back(to_utf8(reached));
        pending = nb::none();
    };
    auto writer = [&]() { return call.mod.attr("mirl_write_trelvan_file"); };
    nb::bool_ dbg(call.debug);

    nb::object file_data, file_weights, file_lp, file_attr;
    nb::object failure; // the ordinary error that ended the guarded block, if any
    std::string cpp_failure;
    try {
        file_data = reuse_or_temp(kKeys[0]);
        if (call.debug)
            print_line(nb::str("[velmora] Writing data matrix {} -> {}")
                           .attr("format")(response.attr("shape"), file_data));
        writer()(response, file_data, "debug"_a = dbg);
        record();

        file_weights = reuse_or_temp(kKeys[1]);
        if (!call.weights_vec.is_none())
            writer()(call.weights_vec, file_weights, "debug"_a = dbg);
        else
            call.mod.attr("_touch")(file_weights);
        record();

        file_lp = reuse_or_temp(kKeys[2]);
        if (!call.lp_vec.is_none())
            writer()(call.lp_vec, file_lp, "debug"_a = dbg);
        else
            call.mod.attr("_touch")(file_lp);
        record();

        file_attr = reuse_or_temp(kKeys[3]);
        nb::object numpy = call.mod.attr("np");
        nb::object column = numpy.attr("asarray")(call.y_attr_vec, "dtype"_a = nb::handle((PyObject *) &PyFloat_Type))
                                .attr("reshape")(-1, 1);
        writer()(column, file_attr, "debug"_a = dbg);
        record();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        failure = nb::borrow(e.value());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        cpp_failure = e.what();
    }
    if (failure.is_valid() || !cpp_failure.empty()) {
        if (!pending.is_none())
            remove_quietly(os, pending);
        if (failure.is_valid()) {
            PyObject *text = PyObject_Str(failure.ptr());
            nb::object msg;
            if (text) {
                msg = nb::str("Failed to write files: ") + nb::steal(text);
            } else {
                PyErr_Clear();
                msg = nb::str("Failed to write files: ") +
                      nb::str(tovrak::py_type_name(failure).c_str());
            }
            call.stop(msg, failure);
        }
        call.stop("Failed to write files: " + cpp_failure);
    }

    nb::dict ret;
    nb::object mask = call.mod.attr("_mask_datadir");
    ret["file.data"] = mask(file_data, call.data_dir);
    ret["file.weights"] = mask(file_weights, call.data_dir);
    ret["file.attr"] = mask(file_attr, call.data_dir);
    ret["file.lp.scale"] = mask(file_lp, call.data_dir);
    return ret;
}

// ---- the call ----------------------------------------------------------------------------

nb::object velmora_impl(nb::handle y_orig, nb::handle /*MPredictor*/, nb::handle mf,
                        nb::handle scale, nb::handle weights, nb::handle E, nb::handle Ntrials,
                        nb::handle strata, nb::handle lp_scale, nb::handle /*event*/,
                        nb::handle family, nb::handle data_dir, nb::handle file, nb::handle debug,
                        nb::handle reuse_names) {
    // Entry checks.
    bool dbg;
    if (debug.ptr() == Py_True)
        dbg = true;
    else if (debug.ptr() == Py_False || debug.is_none())
        dbg = false;
    else
        dbg = truth(debug);
    tovrak::require_exact_str_or_none(family, "family");
    tovrak::require_exact_str_or_none(data_dir, "data_dir");
    tovrak::require_exact_str_or_none(file, "file");
    tovrak::require_exact_dict_or_none(reuse_names, "reuse_names");

    Call call;
    call.mod = nb::borrow(module_handle());
    call.y_orig = nb::borrow(y_orig);
    call.mf = nb::borrow(mf);
    call.scale = nb::borrow(scale);
    call.weights = nb::borrow(weights);
    call.E = nb::borrow(E);
    call.Ntrials = nb::borrow(Ntrials);
    call.strata = nb::borrow(strata);
    call.lp_scale = nb::borrow(lp_scale);
    call.data_dir = nb::borrow(data_dir);
    call.reuse_names = nb::borrow(reuse_names);
    call.family_obj = nb::borrow(family);
    call.debug = dbg;
    call.core_road = on_core_road(family);

    // Prelude: layout attribute, response table, row numbers.
    call.y_attr_vec = layout_attribute(call, y_orig);
    response_table(call);
    call.n_data = PyObject_Length(call.y_df.ptr());
    if (call.n_data < 0)
        throw nb::python_error();
    if (!call.core_road)
        call.ind = np(call).attr("arange")(call.n_data);
    if (dbg)
        print_line(nb::str(("[velmora] n.data = " + std::to_string(call.n_data)).c_str()));

    // Per-observation vectors.
    call.weights_vec = none_or_callable(weights) ? nb::none()
                                                 : ensure_len("weights", weights, call.n_data);
    call.lp_vec = scale_vector(call, dbg);

    // Family stage.
    if (family.is_none())
        call.stop("`family` must be provided.");
    call.family = to_utf8(family);
    nb::object response = dispatch(call);

    // Write stage.
    return write_stage(call, response);
}

} // namespace

void bind_writer(nb::module_ &m) {
    nb::dict ann;
    const std::pair<const char *, const char *> items[] = {
        {"y_orig", "Optional[Any]"},
        {"MPredictor", "Optional[Any]"},
        {"mf", "Optional[Any]"},
        {"scale", "Optional[Union[float, Sequence[float]]]"},
        {"weights", "Optional[Union[float, Sequence[float], Any]]"},
        {"E", "Optional[Union[float, Sequence[float]]]"},
        {"Ntrials", "Optional[Union[int, Sequence[int], np.ndarray]]"},
        {"strata", "Optional[Union[int, Sequence[int]]]"},
        {"lp_scale", "Optional[Union[float, Sequence[float]]]"},
        {"event", "Optional[Any]"},
        {"family", "Optional[str]"},
        {"data_dir", "Optional[str]"},
        {"file", "Optional[str]"},
        {"debug", "bool"},
        {"reuse_names", "Optional[Dict[str, str]]"},
        {"return", "Dict[str, str]"},
    };
    for (auto &it : items)
        ann[it.first] = nb::str(it.second);
    tovrak::def_py(
        m, "velmora",
        "y_orig=None, MPredictor=None, mf=None, scale=None, weights=None, E=None, Ntrials=None, "
        "strata=None, lp_scale=None, event=None, family=None, data_dir=None, file=None, "
        "debug=False, reuse_names=None",
        "y_orig, MPredictor, mf, scale, weights, E, Ntrials, strata, lp_scale, event, family, "
        "data_dir, file, debug, reuse_names",
        native<15>(velmora_impl), ann, DOC_VELMORA);
}

} // namespace velmora
