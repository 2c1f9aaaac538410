"""Value types: GBN data type codes, host type codes and numpy dtypes."""

import numpy as np

# GBN data type code -> the dtype of its values as stored (little-endian).
GBN_DTYPES = {
    0: np.dtype("<i1"),
    1: np.dtype("<u2"),
    2: np.dtype("<i2"),
    3: np.dtype("<i4"),
    4: np.dtype("<f4"),
    5: np.dtype("<f8"),
}

# Host type codes the writer hands to the plug-in, by the dtype written.
HOST_INT8, HOST_UINT16, HOST_INT16, HOST_INT32, HOST_FLOAT32, HOST_FLOAT64 = 1, 4, 3, 5, 17, 18
HOST_TYPES = {
    np.dtype("int8"): HOST_INT8,
    np.dtype("uint16"): HOST_UINT16,
    np.dtype("int16"): HOST_INT16,
    np.dtype("int32"): HOST_INT32,
    np.dtype("float32"): HOST_FLOAT32,
    np.dtype("float64"): HOST_FLOAT64,
}

# Dtypes a file holds exactly but reads back as another, wider one.
WIDENED = {
    np.dtype("uint8"): np.dtype("uint16"),
    np.dtype("uint32"): np.dtype("float64"),
    np.dtype("float16"): np.dtype("float32"),
}


def native(dtype):
    """The dtype in the machine's byte order, as columns are written."""
    return np.dtype(dtype).newbyteorder("=")
