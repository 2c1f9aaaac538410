"""The package's exceptions."""

import errno as _errno
import os as _os
import re as _re


class GbnError(OSError):
    """A GBN file that cannot be read or written.

    ``code`` is the host's numeric error code (0 where the fault is not the
    host's, e.g. a missing file), ``path`` the file, and ``position``,
    ``line`` and ``channel`` say where in the file the reader found the
    fault when it knows (None otherwise).
    """

    def __init__(self, message, *, code=0, path=None, errno=None, position=None, line=None, channel=None):
        if errno is not None:
            super().__init__(errno, message, path)
        else:
            super().__init__(message)
            self.filename = path
        self.message = message
        self.code = int(code)
        self.path = path
        self.position = position
        self.line = line
        self.channel = channel

    def __str__(self):
        where = []
        if self.position is not None:
            where.append(f"byte {self.position}")
        if self.line is not None:
            where.append(f"line {self.line}")
        if self.channel is not None:
            where.append(f"channel {self.channel}")
        text = self.message
        if where and not any(w in text for w in where):
            text += " (at " + ", ".join(where) + ")"
        head = f"{self.path}: " if self.path is not None else ""
        if self.code:
            head += f"error {self.code}: "
        return head + text


# A missing file, a directory or a refused permission keep the exception
# type Python users catch for them.
class GbnFileNotFoundError(GbnError, FileNotFoundError):
    pass


class GbnIsADirectoryError(GbnError, IsADirectoryError):
    pass


class GbnPermissionError(GbnError, PermissionError):
    pass


_BY_ERRNO = {
    _errno.ENOENT: GbnFileNotFoundError,
    _errno.EISDIR: GbnIsADirectoryError,
    _errno.EACCES: GbnPermissionError,
    _errno.EPERM: GbnPermissionError,
}


def _text_path(path):
    return _os.fsdecode(path) if isinstance(path, bytes) else path


def from_os_error(exc, path):
    """The GbnError for an OSError met while opening ``path``."""
    path = _text_path(path)
    cls = _BY_ERRNO.get(exc.errno, GbnError)
    return cls(exc.strerror or str(exc), path=path, errno=exc.errno)


def check_readable(path):
    """Raises the matching GbnError unless ``path`` is a regular file we can open."""
    try:
        st = _os.stat(path)
    except OSError as exc:
        raise from_os_error(exc, path) from None
    import stat as _stat

    if _stat.S_ISDIR(st.st_mode):
        raise GbnIsADirectoryError("is a directory", path=path, errno=_errno.EISDIR)
    if not _stat.S_ISREG(st.st_mode):
        raise GbnError("not a regular file", path=path)


def _decode(text):
    if isinstance(text, bytes):
        return text.decode("gbk", errors="replace")
    return text


# What a code means where the reader gives no text of its own.
_MEANING = {
    1000004: "out of memory",
    1000108: "the file ends before a block's values",
    1000203: "not a GBN file, or a record of an unexpected type",
    1000403: "a channel attribute before any channel definition",
}


# "line 1010" or "line 1010:2", as the host names a line in its texts
_LINE_IN_TEXT = _re.compile(r"\bline (-?[0-9]+(?::-?[0-9]+)?)\b")


def _line_of(message, line):
    if line is None:
        m = _LINE_IN_TEXT.search(message)
        if m is not None:
            return m.group(1)
    return line


def _raise(code, text, path, position, line, channel):
    """Called by the extension: raises the GbnError for an error it met."""
    message = _decode(text) or _MEANING.get(code, "cannot be read")
    path = _text_path(path)
    if code == -1:  # a wrong argument, not a fault of the file
        raise ValueError(f"{path}: {message}")
    raise GbnError(message, code=code, path=path, position=position, line=_line_of(message, line),
                   channel=_decode(channel))


def _errno_of(text):
    """The errno whose strerror text the message holds (the longest), or EIO."""
    found = [(len(t), e) for e, t in _STRERROR.items() if t and t in text]
    return max(found)[1] if found else _errno.EIO


_STRERROR = {e: _os.strerror(e) for e in _errno.errorcode}


def _raise_utf8(code, text, path, position, line, written=False):
    """Called by the extension for the client library's errors, whose texts are UTF-8.

    ``written`` for a failure of the writing itself, which is an I/O error
    whatever the host said; its errno is the system's when the text names it.
    """
    message = text or _MEANING.get(code, "cannot be written")
    path = _text_path(path)
    if written:
        number = _errno_of(message)
        cls = _BY_ERRNO.get(number, GbnError)
        raise cls(message, code=code, path=path, errno=number, position=position, line=_line_of(message, line))
    raise GbnError(message, code=code, path=path, position=position, line=_line_of(message, line))


for _cls in (GbnError, GbnFileNotFoundError, GbnIsADirectoryError, GbnPermissionError):
    _cls.__module__ = "gbn"
