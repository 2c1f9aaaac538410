import concurrent.futures as cf

import numpy as np
import pandas as pd

import gbn
import gbnfixture as fx


def test_threads_read_lines_of_one_file_in_parallel(tmp_path):
    channels = [fx.Channel("A", 5), fx.Channel("B", 2, hits=2), fx.Channel("C", 3, width=3)]
    lines = [fx.Line(n + 1, 1000 * n, [fx.sample_values(c, 2000 + n, seed=n * 3 + i) for i, c in enumerate(channels)])
             for n in range(24)]
    path = tmp_path / "many.gbn"
    path.write_bytes(fx.build(channels, lines))
    with gbn.open(path) as f:
        numbers = [ln.line for ln in lines] * 4
        with cf.ThreadPoolExecutor(max_workers=6) as pool:
            results = list(pool.map(f.read, numbers))
        for number, got in zip(numbers, results):
            want = lines[number - 1].values
            for c, w in zip(channels, want):
                np.testing.assert_array_equal(got[c.name].reshape(w.shape), w)
        # and whole tables at once
        with cf.ThreadPoolExecutor(max_workers=3) as pool:
            frames = list(pool.map(lambda n: f.to_pandas(lines=[n]), [3, 5, 7]))
        for n, df in zip([3, 5, 7], frames):
            np.testing.assert_array_equal(df["A"].to_numpy(), lines[n - 1].values[0].ravel())


def test_threads_write_files_in_parallel(tmp_path):
    def job(k):
        rows = 5000
        df = pd.DataFrame({"line": np.repeat(np.arange(1, 6), rows // 5), "fid": np.tile(np.arange(rows // 5), 5),
                           "V": np.arange(rows, dtype="float64") * k})
        path = tmp_path / f"w{k}.gbn"
        gbn.write(path, df)
        return k, gbn.read(path)

    with cf.ThreadPoolExecutor(max_workers=4) as pool:
        for k, got in pool.map(job, range(8)):
            np.testing.assert_array_equal(got["V"].to_numpy(), np.arange(5000, dtype="float64") * k)
