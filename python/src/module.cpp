// gbn._gbn: the C++ side of the Python package.
#include <pybind11/pybind11.h>

#include "python/src/aseg.h"
#include "python/src/buffers.h"
#include "python/src/reader.h"
#include "python/src/writer.h"

namespace py = pybind11;

PYBIND11_MODULE(_gbn, m) {
    m.doc() = "GBN files through the format core (reading) and the plug-in (saving)";
    gbnpy::BindReader(m);
    gbnpy::BindWriter(m);
    gbnpy::BindAseg(m);
    m.def("pooled_bytes", &gbnpy::PooledBytes, "bytes of freed value buffers kept for reuse");
    m.def(
        "empty",
        [](size_t count, const py::object& dtype, bool populate) {
            // from_args takes what numpy accepts as a dtype, such as "f8" or a type object. The
            // values are not cleared: a reused buffer still holds its old bytes. A failed
            // allocation reaches Python as MemoryError.
            return gbnpy::NewArray(py::dtype::from_args(dtype), count, populate);
        },
        py::arg("count"), py::arg("dtype"), py::arg("populate") = true,
        "a new 1-D array in page-aligned memory the package owns");
}
