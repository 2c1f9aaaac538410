// The format core's byte source over the host's file services.
#pragma once

#include "gbn/core/byte_source.h"
#include "host/qxbase.h"

class QxByteSource final : public gbn::core::ByteSource {
public:
    explicit QxByteSource(QXFILE file) : m_file(file) {}
    // The host's read gives no bytes both at the end and when it fails, so a
    // read that gives nothing is tried once more before it counts as the end;
    // a seek that fails twice is a failure.
    int64_t ReadAt(int64_t pos, void* out, int64_t count) override;

private:
    int64_t ReadOnce(int64_t pos, unsigned char* out, int64_t count);
    QXFILE m_file;
};
