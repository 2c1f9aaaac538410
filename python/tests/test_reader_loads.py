"""Threads reading one open file share its one index: none opens and walks the file again."""

import concurrent.futures as cf

import numpy as np

import gbn
import gbnfixture as fx

ROWS, LINES = 4000, 400


def test_parallel_reads_walk_the_index_once(tmp_path):
    # loads long enough that threads overlap; an index walk would read on the order of the whole file
    channels = [fx.Channel("A", 5), fx.Channel("B", 2, hits=2)]
    lines = [fx.Line(n + 1, ROWS * n, [fx.sample_values(c, ROWS, seed=n * 2 + i) for i, c in enumerate(channels)])
             for n in range(LINES)]
    path = tmp_path / "many.gbn"
    path.write_bytes(fx.build(channels, lines))
    block_bytes = sum(29 + ROWS * c.hits * c.width * c.dtype.itemsize for c in channels)
    with gbn.open(path) as f:
        reader = f._reader
        before = reader.bytes_read()

        def read(n):
            # without read-ahead a load reads its blocks' headers and values, nothing more
            return reader.read(n, [0, 1], ROWS * n, ROWS * n + ROWS - 1, read_ahead=False)

        with cf.ThreadPoolExecutor(max_workers=6) as pool:
            got = list(pool.map(read, range(LINES)))
        assert reader.bytes_read() - before == LINES * block_bytes
        for ln, (a, b) in zip(lines, got):
            np.testing.assert_array_equal(a, ln.values[0].ravel())
            np.testing.assert_array_equal(b, ln.values[1].ravel())
