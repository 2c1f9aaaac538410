// gbn._gbn.Reader: a GBN file opened through the format core, its channels,
// lines and flights, and the values of one line at a time as numpy arrays.
#pragma once

#include <pybind11/pybind11.h>

namespace gbnpy {

void BindReader(pybind11::module_& m);

}  // namespace gbnpy
