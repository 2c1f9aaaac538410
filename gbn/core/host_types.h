// The host's numeric type codes, as the reader's destinations and the
// writer's sources name the type of their values.
#pragma once

namespace gbn {
namespace core {

enum : int {
    HOST_INT8 = 1,
    HOST_UINT8 = 2,
    HOST_INT16 = 3,
    HOST_UINT16 = 4,
    HOST_INT32 = 5,
    HOST_UINT32 = 6,
    HOST_INT64 = 7,
    HOST_UINT64 = 8,
    HOST_FLOAT32 = 17,
    HOST_FLOAT64 = 18,
};

// Bytes of a value of a host type; 0 for an unknown code.
int HostTypeBytes(int hostType);

}  // namespace core
}  // namespace gbn
