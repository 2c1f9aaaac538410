/*
 * Passes byte blocks to stdio and keeps errno when fwrite takes fewer than asked.
 */
#include "exchange/file_sink.h"

#include <cerrno>

namespace gbn {
namespace exchange {

bool FileSink::Write(const void* data, size_t count) {
    if (count == 0 || std::fwrite(data, 1, count, m_file) == count) return true;
    m_errno = errno;
    return false;
}

}  // namespace exchange
}  // namespace gbn
