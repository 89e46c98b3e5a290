// Docstring of the writer `velmora`: what a user reads with help(tovrak.velmora.velmora).
#pragma once

namespace velmora {

// The text is a raw string literal, so quotes, backslashes and the doctest prompts appear exactly
// as written, and inline constexpr lets every file that includes this header share one definition.
// The Notes list the same 28 group names, in the same order, as VELMORA_FAMILY_GROUPS in call.hpp,
// which declares one branch per group. Adding or renaming a group or keyword there therefore means
// editing this list and its counts of 109 keywords and 28 groups. The ValueError entry matches
// Call::stop, which removes the files created so far before raising.
inline constexpr const char *DOC_VELMORA = R"(Check a model's response against its likelihood family and write it into four data files.

The data matrix (IDX, the family's extras and the response columns), the weights, the
linear-predictor scale and the layout attribute are written into the data directory (temporary
'.dat' files unless `reuse_names` names them). IDX is the 0-based row number of an observation in
the response; rows without a response are dropped and IDX is never renumbered, so it ties each
row of the data matrix to the weights and linear-predictor scale, which keep one value per
observation.

Parameters
----------
y_orig : pandas.DataFrame, pandas.Series, dict or array_like, optional
    The response, one row per observation. A data frame is copied; a series becomes a
    one-column frame; a dict becomes a frame of its entries that are neither None nor text; an
    array of one dimension becomes the column "Y", one of two dimensions the columns "Y1", "Y2",
    .... A layout attribute is read from ``y_orig.attrs["mirl.ncols"]`` when present (occupancy,
    cloglike, bgev), else it is [0.0]. A survival response of `tovrak.brisel` is a dict and is
    accepted as it is; its n x k matrix of cure covariates becomes the columns "cure1", ...,
    "cure<k>" in that entry's place. So does the cure entry of a dict tagged by
    `as_mirl_brisel` that numpy reads as a two-dimensional array of numbers (nested lists).
MPredictor : object, optional
    Accepted and not used.
mf : pandas.DataFrame or array_like, optional
    Model frame, read only when `y_orig` is None: its first column is the response.
scale : float or sequence of float, optional
    Per-observation scale, one value for all observations or one per observation; 1.0 where
    the family needs it and none is given. Read by the gaussian-like, tstrata, nbinomial,
    xbinomial, betabinomialna, cennbinomial2 and bgev families.
weights : float or sequence of float, optional
    Observation weights, written to the weights file as they are. None or a callable leaves
    that file empty.
E : float or sequence of float, optional
    Exposure, one value or one per observation; 1.0 when absent. Read by the Poisson-like,
    nbinomial, zeroinflatednbinomial1strata2/3, cenpoisson2 and cennbinomial2 families.
Ntrials : int, sequence of int or numpy.ndarray, optional
    Numbers of trials of the binomial families (xbinomial, the binomial group,
    betabinomialna); cbinomial takes a matrix of two columns.
strata : int or sequence of int, optional
    1-based stratum codes of the tstrata and zeroinflatednbinomial1strata2/3 families.
lp_scale : float or sequence of float, optional
    Linear-predictor scale, one value or one per observation; NaN and negative values are
    written as 0. None or a callable leaves its file empty.
event : object, optional
    Accepted and not used (survival responses carry their events).
family : str
    The likelihood family keyword, matched exactly; see the list of families below. Required:
    without it the call raises ValueError.
data_dir : str, optional
    Folder of the files (created when missing for a temporary file); None puts temporary files
    in the system's temporary folder. In the result, the folder's path is replaced by
    '$mirldatadir'.
file : str, optional
    Accepted and not used; the file it names is never touched.
debug : bool, default False
    Print progress lines: the number of observations, the largest linear-predictor scale and
    the shape of the data matrix with its file.
reuse_names : dict, optional
    File names to use instead of temporary files, under the keys 'file.data',
    'file.weights', 'file.attr' and 'file.lp.scale' (joined to `data_dir` when it is given);
    a missing key or an empty name gets a temporary file.

Returns
-------
dict
    The paths of the four files under the keys 'file.data', 'file.weights', 'file.attr' and
    'file.lp.scale', with the data directory's prefix replaced by '$mirldatadir'.

Raises
------
TypeError
    `family`, `data_dir` or `file` not a str or None, or `reuse_names` not a dict or None; a
    response that is a single number or a text ("Unsupported y_orig type; cannot convert to
    DataFrame."). A response holding values that numpy cannot test for NaN (text, None) fails
    with numpy's TypeError, which passes through unchanged, as do the errors of pandas while it
    builds the response table.
ValueError
    A missing response or family, an unknown family, an extra (`E`, `Ntrials`, `scale`,
    `strata`) of the wrong length, a response that its family refuses (with the family's
    message, for wrong columns or a missing value left in a kept row, say), or a failed write.
    Values are not checked against the family's range. A call that fails leaves none of its
    files behind.

Notes
-----
The 109 family keywords, in their 28 groups; a group fixes the layout of the data matrix.

fam_gauss_like
    gaussian, stdgaussian, normal, stdnormal, lognormal, gengaussian, exppower, t, sn, gev,
    logistic, circularnormal, wrappedcauchy, iidgamma, simplex, gamma, mgamma, beta, obeta,
    tweedie, fmri, vm
fam_sem
    sem
fam_bcgauss
    bcgaussian
fam_tstrata
    tstrata
fam_poisson_like
    poisson, npoisson, nzpoisson, cenpoisson, gammacount, gpoisson, xpoisson,
    zeroinflatedcenpoisson0, zeroinflatedcenpoisson1, zeroinflatednbinomial0,
    zeroinflatednbinomial1, zeroinflatednbinomial2, zeroinflatedpoisson0, zeroinflatedpoisson1,
    zeroinflatedpoisson2, poisson.special1, bell
fam_nbinomial
    nbinomial
fam_brisel_basic
    exponential, weibull, loglogistic, gammajw, gompertz
fam_zinb_strata
    zeroinflatednbinomial1strata2, zeroinflatednbinomial1strata3
fam_xbinom
    xbinomial
fam_binomial
    binomial, binomialtest, betabinomial, nbinomial2, zeroinflatedbinomial0,
    zeroinflatedbinomial1, zeroinflatedbinomial2, zeroninflatedbinomial2,
    zeroninflatedbinomial3, zeroinflatedbetabinomial0, zeroinflatedbetabinomial1,
    zeroinflatedbetabinomial2
fam_betabinomialna
    betabinomialna
fam_cbinomial
    cbinomial
fam_survival
    exponentialsurv, weibullsurv, loglogisticsurv, qloglogisticsurv, lognormalsurv, gammasurv,
    mgammasurv, gammajwsurv, fmrisurv, gompertzsurv, dgompertzsurv
fam_y_only
    stochvol, stochvolln, stochvolt, stochvolnig, stochvolsn, loggammafrailty, iidlogitbeta,
    qkumar, qloglogistic, gp, dgp, pom, egp, logperiodogram
fam_nmix
    nmix, nmixnb
fam_agaussian
    agaussian
fam_fl
    fl
fam_rcpoisson
    rcpoisson, tpoisson
fam_cenpoisson2
    cenpoisson2
fam_cennbinomial2
    cennbinomial2
fam_gaussianjw
    gaussianjw
fam_ggaussian
    ggaussian
fam_ggaussianS
    ggaussianS
fam_zero_prefix
    0poisson, 0poissonS, 0binomial, 0binomialS
fam_binomialmix
    binomialmix
fam_occupancy
    occupancy
fam_cloglike
    cloglike
fam_bgev
    bgev

Survival families take a table with `time` and at least one of `event`, `lower`, `upper`,
`truncation`, and cure covariates in columns named `cure`, `cure1`, `cure.2` and so on. The
nmix families read covariates `X1`, `X2`, ... and counts `Y1`, `Y2`, ...; agaussian five `Y<n>`
columns; fl nine columns; occupancy and cloglike a layout attribute of [2, ny, m] or [1, ny];
bgev one `Y<n>` column and `X<n>` covariates.

Examples
--------
>>> import numpy as np
>>> from tovrak.velmora import velmora
>>> rec = velmora(np.array([3.0, 7.0, np.nan]), E=[1.2, 2.5, 0.8], family="poisson",
...               data_dir="model-data")
>>> sorted(rec)
['file.attr', 'file.data', 'file.lp.scale', 'file.weights']
)";

} // namespace velmora
