// The bytes of a writer into a standard file.
#pragma once

#include <cstddef>
#include <cstdio>

#include "gbn/core/writer.h"

namespace gbn {
namespace exchange {

// False once a write fails; error() then holds the system's reason (errno).
class FileSink final : public gbn::core::ByteSink {
public:
    explicit FileSink(std::FILE* file) : m_file(file) {}
    bool Write(const void* data, size_t count) override;
    int error() const { return m_errno; }

private:
    std::FILE* m_file;
    int m_errno = 0;
};

}  // namespace exchange
}  // namespace gbn
