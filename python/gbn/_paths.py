"""Paths as the package keeps them: str, with bytes that are not UTF-8 (a
GBK name from a Windows archive) kept by the file system's escapes, and
handed to the extension as the file system's own bytes."""

from __future__ import annotations

import os
from typing import Union

# What every function of the package takes as a path.
PathArg = Union[str, bytes, os.PathLike]


def as_path(path: PathArg) -> str:
    """``path`` (str, bytes or os.PathLike) as a str; TypeError for anything else."""
    try:
        return os.fsdecode(os.fspath(path))
    except TypeError:
        raise TypeError(f"a path is a str, bytes or os.PathLike, not {type(path).__name__}") from None


def os_bytes(path: str) -> bytes:
    """The bytes the file system knows ``path`` by."""
    return os.fsencode(path)
