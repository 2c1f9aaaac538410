"""Files that are not local: http(s)://, s3:// and any other fsspec URL.

The format core reads them as it reads a local file, through a byte source
fed by range requests (``gbn._gbn.Reader.remote``). A request costs a round
trip, so the source asks for at least READ_AHEAD bytes at a time: at 20 ms a
request, opening an 80 MB file of small blocks takes many seconds with no
read-ahead and a second or two with 1 MiB.

What was fetched is kept per process, keyed by (URL, size, ETag), so a file
opened again (a scan, then the tasks of a graph on the same worker) costs
one request to learn it is unchanged; a changed file has another ETag and is
fetched afresh.
"""

import collections
import os
import threading

from . import _gbn
from ._errors import GbnError, from_os_error

READ_AHEAD = 1 << 20
PIECES_KEPT = 16  # per open file, in the core's source
AHEAD_PIECES = 8  # fetched at once at most, by a read in order
CACHE_BYTES = 256 << 20  # per process, over all files

BAD_FORMAT = 1000203


def is_url(path):
    """True for a URL fsspec reads (``proto://...``), other than a local ``file://``."""
    if isinstance(path, bytes):
        return False
    text = str(path) if not isinstance(path, str) else path
    head, sep, _ = text.partition("://")
    return bool(sep) and head.replace("+", "").replace("-", "").isalnum() and head.lower() not in ("file", "local")


def _fs(url, storage_options):
    try:
        import fsspec
    except ImportError as exc:  # pragma: no cover - Debian's python3-fsspec is a dependency
        raise ImportError(f"reading {url} needs fsspec (Debian's python3-fsspec)") from exc
    return fsspec.core.url_to_fs(url, **(storage_options or {}))


def expand(url, storage_options=None):
    """The URLs a glob URL matches, sorted; the URL itself when it has no pattern."""
    import glob as _glob

    if not _glob.has_magic(url):
        return [url]
    fs, path = _fs(url, storage_options)
    found = sorted(fs.glob(path))
    if not found:
        raise FileNotFoundError(f"no file matches {url!r}")
    return [fs.unstrip_protocol(p) for p in found]


def stat(url, storage_options=None):
    """(filesystem, its path, size, version): the version is the ETag, or what stands for it."""
    fs, path = _fs(url, storage_options)
    try:
        info = fs.info(path)
    except OSError as exc:
        if exc.errno is None:  # fsspec's FileNotFoundError(url) carries none
            code = {FileNotFoundError: 2, PermissionError: 13}.get(type(exc))
            exc = OSError(code, os.strerror(code) if code else str(exc)) if code else exc
        raise from_os_error(exc, url) from None
    except Exception as exc:  # what a network client raises: aiohttp's, botocore's
        raise GbnError(f"cannot reach the file: {exc}", path=url) from exc
    if info.get("type") == "directory":
        raise from_os_error(IsADirectoryError(21, "Is a directory"), url)
    size = info.get("size")
    if size is None:
        raise GbnError("the server gives no size for the file, so it cannot be read by ranges", path=url)
    version = next((str(info[k]) for k in ("ETag", "etag", "e_tag", "mtime", "LastModified", "last_modified",
                                          "created") if info.get(k) is not None), "")
    return fs, path, int(size), version


_cache = collections.OrderedDict()  # (url, size, version, position, count) -> bytes
_cache_bytes = 0
_cache_lock = threading.Lock()


class _Fetch:
    """fetch(position, count) for the core's source: from the cache, else by range requests.

    Pieces asked for in order (an open's walk over the lines) are fetched
    several at once, as many more each time up to AHEAD_PIECES, in one round
    trip of concurrent requests; a piece asked for out of order, alone.
    """

    def __init__(self, fs, path, url, size, version):
        self.fs, self.path, self.url, self.size, self.version = fs, path, url, size, version
        self._next, self._run = -1, 1

    def __call__(self, position, count):
        key = (self.url, self.size, self.version, position, count)
        keep = bool(self.version) and count <= READ_AHEAD
        if keep:
            with _cache_lock:
                got = _cache.get(key)
                if got is not None:
                    _cache.move_to_end(key)
                    return got
        self._run = min(2 * self._run, AHEAD_PIECES) if keep and position == self._next else 1
        starts = [position + k * count for k in range(self._run) if position + k * count < self.size]
        ends = [min(start + count, self.size) for start in starts]
        if len(starts) == 1:
            pieces = [self.fs.cat_file(self.path, start=starts[0], end=ends[0])]
        else:
            pieces = self.fs.cat_ranges([self.path] * len(starts), starts, ends)
        self._next = ends[-1]
        for start, end, data in zip(starts, ends, pieces):
            if isinstance(data, Exception):
                raise data
            if len(data) != end - start:
                # a server that ignores Range sends the whole file
                raise OSError(f"asked for {end - start} bytes at {start}, got {len(data)}: "
                              "the server does not serve ranges")
        if keep:
            for start, end, data in zip(starts, ends, pieces):
                _remember((self.url, self.size, self.version, start, end - start), data)
        return pieces[0]


def _remember(key, data):
    global _cache_bytes
    with _cache_lock:
        if key not in _cache:
            _cache[key] = data
            _cache_bytes += len(data)
        while _cache_bytes > CACHE_BYTES and _cache:
            _, old = _cache.popitem(last=False)
            _cache_bytes -= len(old)


def open_reader(url, storage_options=None, adopt=None, identity=None):
    """(core Reader, identity) of a remote file; `identity` (size, version, 0), when given, must still hold."""
    fs, path, size, version = stat(url, storage_options)
    now = (size, version, 0)
    if identity is not None and tuple(identity) != now:
        raise GbnError("the file changed since it was scanned", code=BAD_FORMAT, path=url)
    reader = _gbn.Reader.remote(url, _Fetch(fs, path, url, size, version), size, adopt=adopt, piece=READ_AHEAD,
                                kept=PIECES_KEPT)
    return reader, now
