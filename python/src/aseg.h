// gbn._gbn.aseg_import and aseg_export: ASEG-GDF2 through the exchange module.
#pragma once

#include <pybind11/pybind11.h>

namespace gbnpy {

void BindAseg(pybind11::module_& m);

}  // namespace gbnpy
