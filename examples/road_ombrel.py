"""A prior of one's own: wrap a log-prior function into a tagged, callable prior record."""

import math
import pathlib

from tovrak.ombrel import Ombrel, mirl_is_ombrel, mirl_ombrel_code, mirl_ombrel_define


def log_normal_prior(theta: float, **context: float) -> float:
    """Log density of a normal prior on theta with the given mean and sd."""
    mean, sd = context["mean"], context["sd"]
    z = (theta - mean) / sd
    return -0.5 * z * z - math.log(sd * math.sqrt(2.0 * math.pi))


def run(outdir: pathlib.Path) -> None:
    prior = mirl_ombrel_define(log_normal_prior, mean=0.0, sd=2.0)
    print(prior)
    for theta in (-1.0, 0.0, 1.5):
        print(f"log prior at theta={theta:+.1f}: {prior(theta):.6f}")

    flat = mirl_ombrel_define(lambda theta: 0.0)
    print(f"flat prior at theta=3: {flat(3.0)}, context {flat.context}")

    as_dict = {"ombrel": log_normal_prior, "code": mirl_ombrel_code()}
    for label, obj in [("the record", prior), ("its dict form", as_dict),
                       ("a plain function", log_normal_prior),
                       ("a record built directly", Ombrel(fn=abs))]:
        print(f"is {label} a user prior? {mirl_is_ombrel(obj)}")


if __name__ == "__main__":
    run(pathlib.Path("."))
