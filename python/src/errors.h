// Errors of the C++ side become gbn.GbnError, raised through the package's
// own constructor so that Python and C++ raise one kind of exception.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace gbnpy {

struct Where {
    int64_t position = -1;
    std::string line;     // the line's number as the host shows it; empty when unknown
    std::string channel;  // the channel's name, GBK; empty when unknown
};

// Raises gbn.GbnError; `text` is GBK (the reader's own texts) or ASCII.
[[noreturn]] void RaiseGbnError(int code, const std::string& text, const std::string& path, const Where& where = Where());

// The same for an errno from the operating system.
[[noreturn]] void RaiseOsError(int error, const std::string& path);

}  // namespace gbnpy
