#include "python/src/errors.h"

#include <cerrno>
#include <cstring>

namespace py = pybind11;

namespace gbnpy {

void RaiseGbnError(int code, const std::string& text, const std::string& path, const Where& where) {
    py::object none = py::none();
    py::module_ errors = py::module_::import("gbn._errors");
    // the path as the file system's bytes: a name need not be UTF-8
    errors.attr("_raise")(code, py::bytes(text), py::bytes(path), where.position >= 0 ? py::object(py::int_(where.position)) : none,
                          where.line.empty() ? none : py::object(py::str(where.line)),
                          where.channel.empty() ? none : py::object(py::bytes(where.channel)));
    // _raise always raises; reaching here means it did not
    throw py::value_error("gbn._errors._raise returned");
}

void RaiseOsError(int error, const std::string& path) {
    py::module_ errors = py::module_::import("gbn._errors");
    py::object exc = py::module_::import("builtins").attr("OSError")(error, std::strerror(error));
    py::object converted = errors.attr("from_os_error")(exc, py::bytes(path));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(converted.ptr())), converted.ptr());
    throw py::error_already_set();
}

}  // namespace gbnpy
