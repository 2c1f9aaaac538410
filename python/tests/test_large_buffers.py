"""Large value buffers freed are kept resident for the next table, within a bound."""

import numpy as np

from gbn import _gbn

MiB = 1 << 20
KEPT = 256 * MiB  # mapped buffers kept at most
SMALL_POOL = 32 * MiB


def test_a_freed_large_buffer_serves_the_next_and_the_pool_stays_bounded():
    a = _gbn.empty(24 * MiB, np.uint8, populate=False)
    a[::4096] = 1
    where = a.ctypes.data
    del a
    assert _gbn.pooled_bytes() >= 24 * MiB
    b = _gbn.empty(20 * MiB, np.uint8, populate=False)  # fits the one freed: taken back, not mapped afresh
    assert b.ctypes.data == where
    b[:] = 3
    assert int(b[::MiB].sum()) == 3 * 20
    del b

    alive = [_gbn.empty(100 * MiB, np.uint8, populate=False) for _ in range(4)]
    alive.append(_gbn.empty(300 * MiB, np.uint8, populate=False))  # larger than the pool: never kept
    del alive
    assert _gbn.pooled_bytes() <= KEPT + SMALL_POOL
