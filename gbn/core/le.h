// Little-endian reads and writes over byte buffers. File bytes are never
// reinterpreted in place: they may be unaligned and the host may be big-endian.
#pragma once

#include <cstdint>
#include <cstring>

namespace le {

inline uint32_t u32(const unsigned char* p) {
    // Each byte widens to 32 bits before its shift; as a plain int, a byte of 0x80 or more shifted
    // by 24 would run into the sign bit. Bytes 01 02 00 00 give 0x0201, or 513.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t i32(const unsigned char* p) {
    const uint32_t u = u32(p);
    int32_t v;
    // Copying the bits turns FF FF FF FF into -1 without an out-of-range conversion.
    std::memcpy(&v, &u, sizeof v);
    return v;
}
// The low word comes first; the high one must widen before the shift, since shifting 32 bits by 32
// is undefined.
inline uint64_t u64(const unsigned char* p) { return static_cast<uint64_t>(u32(p)) | static_cast<uint64_t>(u32(p + 4)) << 32; }
inline double f64(const unsigned char* p) {
    const uint64_t u = u64(p);
    double v;
    // Reading the integer through a double pointer would break the aliasing rules.
    std::memcpy(&v, &u, sizeof v);
    return v;
}

inline void put_u32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline void put_i32(unsigned char* p, int32_t v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    put_u32(p, u);
}
inline void put_u64(unsigned char* p, uint64_t v) {
    put_u32(p, static_cast<uint32_t>(v));
    put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void put_f64(unsigned char* p, double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    put_u64(p, u);
}

}  // namespace le
