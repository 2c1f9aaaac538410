// gbn._gbn.save: a new GBN file from typed columns, through the client
// library's in-memory data file and the plug-in's own save.
#pragma once

#include <pybind11/pybind11.h>

namespace gbnpy {

void BindWriter(pybind11::module_& m);

}  // namespace gbnpy
