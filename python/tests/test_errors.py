import errno
import struct

import numpy as np
import pytest

import gbn
import gbnfixture as fx


def small():
    c = fx.Channel("V", 3)
    ln = fx.Line(1, 0, [np.arange(4, dtype="<i4").reshape(4, 1, 1)])
    return c, ln


def good_bytes():
    c, ln = small()
    return fx.build([c], [ln])


def variant(name):
    c, ln = small()
    head = fx.header()
    table = c.definition()
    line = fx.line_header(1) + fx.block(0, c, 0, ln.values[0])
    if name == "lower-case signature":
        return b"oasis binary data" + head[17:] + table + line + b"\0"
    if name == "no terminator":
        return head[:-1].ljust(10300, b" ") + table + line + b"\0"
    if name == "zero before terminator":
        return head[:30] + b"\0" + head[31:] + table + line + b"\0"
    if name == "attribute first":
        return head + b"\x05" + fx._text("LABEL", 64) + fx._text("x", 128) + table + line + b"\0"
    if name == "block after the table":
        return head + table + fx.block(0, c, 0, ln.values[0]) + b"\0"
    if name == "stray record in a line":
        return head + table + line + b"\x07" + b"\0" * 40
    if name == "values cut short":
        return head + table + line[:-6]
    raise AssertionError(name)


MALFORMED = [
    ("lower-case signature", 1000203),
    ("no terminator", 1000203),
    ("zero before terminator", 1000203),
    ("attribute first", 1000403),
    ("block after the table", 1000203),
    ("stray record in a line", 1000203),
    ("values cut short", 1000108),
]


@pytest.mark.parametrize("name,code", MALFORMED)
def test_malformed_files_raise_gbn_error_with_the_host_code(tmp_path, name, code):
    path = tmp_path / "bad.gbn"
    path.write_bytes(variant(name))
    # a fault may show at open (the index) or at the read of the line; never a crash
    with pytest.raises(gbn.GbnError) as info:
        with gbn.open(path) as f:
            f.to_pandas()
    e = info.value
    assert isinstance(e, OSError)
    assert e.code == code, str(e)
    assert e.path == str(path)
    assert str(path) in str(e) and str(code) in str(e)


def test_the_fault_says_where(tmp_path):
    data = variant("stray record in a line")
    path = tmp_path / "bad.gbn"
    path.write_bytes(data)
    with pytest.raises(gbn.GbnError) as info:
        gbn.read(path)
    # the stray record stands right after the line's one block
    assert info.value.position == data.index(b"\x07" + b"\0" * 40)


def test_every_truncation_is_an_error_not_a_crash(tmp_path):
    data = good_bytes()
    path = tmp_path / "cut.gbn"
    for n in range(0, len(data) - 1, 7):
        path.write_bytes(data[:n])
        try:
            with gbn.open(path) as f:
                f.to_pandas()
        except gbn.GbnError as e:
            assert e.code in (1000203, 1000108), (n, e)
        else:
            # only a cut between records can still be a whole file
            with gbn.open(path) as f:
                assert f.to_pandas()["V"].tolist() == list(range(len(f.to_pandas())))


def test_path_errors_keep_their_familiar_types(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        gbn.open(tmp_path / "missing.gbn")
    assert isinstance(info.value, gbn.GbnError) and info.value.errno == errno.ENOENT
    with pytest.raises(IsADirectoryError) as info:
        gbn.open(tmp_path)
    assert isinstance(info.value, gbn.GbnError)


def test_wrong_arguments_raise_clear_exceptions(tmp_path):
    path = tmp_path / "ok.gbn"
    path.write_bytes(good_bytes())
    f = gbn.open(path)
    with pytest.raises(KeyError, match="no line"):
        f.read(2)
    with pytest.raises(KeyError, match="no channel"):
        f.read(1, channels=["W"])
    with pytest.raises(TypeError):
        f.read("1")
    with pytest.raises(KeyError):
        f.to_pandas(lines=[1, 99])
    f.close()
    for call in (lambda: f.read(1), lambda: f.to_pandas(), lambda: next(f.iter_lines())):
        with pytest.raises(ValueError, match="closed"):
            call()
    f.close()  # a second close is harmless


def test_corrupted_files_give_gbn_errors_only(tmp_path, survey_file):
    path, _, _ = survey_file
    data = bytearray(path.read_bytes())
    rng = np.random.default_rng(5)
    bad = tmp_path / "corrupt.gbn"
    outcomes = set()
    for _ in range(400):
        mutated = bytearray(data)
        for at in rng.integers(0, len(data), size=rng.integers(1, 4)):
            mutated[at] = rng.integers(0, 256)
        bad.write_bytes(bytes(mutated))
        try:
            with gbn.open(bad) as f:
                f.to_pandas()
                for _, arrays in f.iter_lines():
                    pass
            outcomes.add("read")
        except gbn.GbnError as e:
            assert e.code in (1000203, 1000403, 1000108, 1000004), e
            outcomes.add(e.code)
    assert "read" in outcomes and len(outcomes) > 1
