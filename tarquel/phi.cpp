// Placeholder: the mixing-parameter priors are bound here once they are built.
#include "tarquel/phi.hpp"

void register_phi(nanobind::module_ &) {}
