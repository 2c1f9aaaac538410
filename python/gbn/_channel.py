"""One description of a channel, shared by every reader and writer of the package."""

import dataclasses
from typing import Tuple

import numpy as np

from ._names import exposed_name
from ._types import GBN_DTYPES

# The attribute slots, in the order the reader keeps them, by field name.
SLOTS = ("label", "class_name", "units", "pj_x", "pj_y", "pj_name", "pj_ellipsoid", "pj_projection",
         "pj_datum_transform", "pj_units", "pj_ipj")
# ... and by the keyword of their records.
KEYWORDS = ("LABEL", "CLASS", "UNITS", "_PJ_X", "_PJ_Y", "_PJ_NAME", "_PJ_ELLIPSOID", "_PJ_PROJECTION",
            "_PJ_DATUM_TRANSFORM", "_PJ_UNITS", "_PJ_IPJ")


def _decode(raw):
    return raw.decode("gbk", errors="replace")


@dataclasses.dataclass(frozen=True)
class Channel:
    """A channel of a GBN file: its names, value type and shape, and every attribute it carries.

    ``name`` is the name every reader gives it (the host's name, or
    ``NAME_channel`` for a channel named like a column the readers add);
    ``host_name`` the host's (blanks removed, at most 31 bytes, unique);
    ``raw_name`` the stored one.
    """

    index: int
    name: str
    host_name: str
    raw_name: str
    dtype: np.dtype
    code: int
    hits: int
    width: int
    class_code: int
    show_width: int
    show_decimals: int
    label: str = ""
    class_name: str = ""
    units: str = ""
    pj_x: str = ""
    pj_y: str = ""
    pj_name: str = ""
    pj_ellipsoid: str = ""
    pj_projection: str = ""
    pj_datum_transform: str = ""
    pj_units: str = ""
    pj_ipj: str = ""

    @classmethod
    def from_reader(cls, index, d):
        """The Channel of one entry of the extension's channel list."""
        host = _decode(d["name"])
        return cls(index=index, name=exposed_name(host), host_name=host, raw_name=_decode(d["raw_name"]),
                   dtype=np.dtype(GBN_DTYPES[d["code"]]), code=int(d["code"]), hits=int(d["hits"]),
                   width=int(d["width"]), class_code=int(d["class_code"]), show_width=int(d["show_width"]),
                   show_decimals=int(d["show_decimals"]),
                   **{slot: _decode(raw) for slot, raw in zip(SLOTS, d["attributes"])})

    @property
    def values(self) -> int:
        """Values per fid."""
        return self.hits * self.width

    @property
    def shape(self) -> Tuple[int, ...]:
        """The shape of one fid's values: (), (hits,), (width,) or (hits, width)."""
        return tuple(n for n in (self.hits, self.width) if n > 1)

    def shape_of(self, rows):
        """The shape of ``rows`` fids of values."""
        return (rows,) + self.shape

    def columns(self):
        """The table columns of its values: NAME, or NAME[0], NAME[1], ..."""
        if self.values == 1:
            return [self.name]
        return [f"{self.name}[{k}]" for k in range(self.values)]

    def attributes(self):
        """{keyword: value} of the attribute slots that hold a value."""
        return {kw: getattr(self, slot) for kw, slot in zip(KEYWORDS, SLOTS) if getattr(self, slot)}


# The columns of File.channels, in order.
TABLE_COLUMNS = ("name", "dtype", "hits", "width", "class_name", "class_code", "label", "units") + SLOTS[3:] + (
    "show_width", "show_decimals", "host_name")
