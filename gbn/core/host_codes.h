// The host's numbers the format core speaks in: its error codes, and the
// type codes by which the reader's destinations and the writer's sources
// name the type of their values.
#pragma once

namespace gbn {
namespace core {

// Error codes, the host's numbers.
enum : int {
    ERR_NONE = 0,
    ERR_NO_MEMORY = 1000004,
    ERR_DATA_CUT_SHORT = 1000108,  // a block's values cannot be read in full
    ERR_NOT_GBN = 1000203,         // not a GBN file, or a record where it cannot stand
    ERR_ATTRIBUTE_FIRST = 1000403,
    ERR_ARGUMENT = -1,  // a wrong argument of a call; no fault of the file
};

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
