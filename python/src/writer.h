// gbn._gbn.save: a new GBN file from typed columns, through the format
// core's writer (the bytes of the plug-in's save, with every attribute slot
// and the header's date and time as the caller gives them), under the
// client's output rules.
#pragma once

#include <pybind11/pybind11.h>

namespace gbnpy {

void BindWriter(pybind11::module_& m);

}  // namespace gbnpy
