// Binding of the BYM and RW2D-IID mixing-parameter priors (tarquel_phi, pc_rw2diid_phi).
#pragma once

#include <nanobind/nanobind.h>

// Binds `tarquel_phi` and `pc_rw2diid_phi` on the module, in that order. Called by the module
// initialiser right after `tarquel_Q`, so that the functions keep their place in the binding order.
void register_phi(nanobind::module_ &m);
