/*
 * Reads bytes at a 64-bit file position through the host's seek and read calls. ReadAt checks the
 * request and tries ReadOnce a second time if the first gives nothing or fails; ReadOnce seeks
 * afresh each time, so the retry starts from the same place.
 */
#include "gbn/qx_source.h"

int64_t QxByteSource::ReadOnce(int64_t pos, unsigned char* out, int64_t count) {
    // The host takes the position in two halves: 5 GiB goes as low 0x40000000 and high 1.
    if (!QX_Seek(m_file, static_cast<uint32_t>(static_cast<uint64_t>(pos)), static_cast<int32_t>(pos >> 32), 0))
        return -1;
    // the host reads at most 4 GiB at a call
    const int64_t piece = int64_t(1) << 30;
    int64_t done = 0;
    while (done < count) {
        const uint32_t want = static_cast<uint32_t>(count - done < piece ? count - done : piece);
        const uint32_t got = QX_Read(m_file, out + done, want);
        done += got;
        if (got != want) break;
    }
    return done;
}

int64_t QxByteSource::ReadAt(int64_t pos, void* out, int64_t count) {
    if (pos < 0 || count < 0) return -1;
    if (count == 0) return 0;
    unsigned char* p = static_cast<unsigned char*>(out);
    const int64_t got = ReadOnce(pos, p, count);
    // A short but non-empty read is returned as it is, without a retry.
    return got > 0 ? got : ReadOnce(pos, p, count);
}
