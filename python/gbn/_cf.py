"""What CF says of a survey's channels: which are positions and in which
CRS, which is the time. Shared by the xarray backend and netCDF output."""

import datetime
import warnings

from ._names import GbnWarning, caller_level

# Usual names of position channels, upper case.
_X_NAMES = ("X", "EASTING", "EAST", "E", "UTM_X", "X_UTM", "XUTM", "MGA_X", "GDA_X")
_Y_NAMES = ("Y", "NORTHING", "NORTH", "N", "UTM_Y", "Y_UTM", "YUTM", "MGA_Y", "GDA_Y")
_LON_NAMES = ("LON", "LONG", "LONGITUDE", "LON84", "LONG84")
_LAT_NAMES = ("LAT", "LATITUDE", "LAT84")
_TIME_NAMES = ("TIME", "UTCTIME", "UTC_TIME", "GPSTIME", "GPS_TIME")

# Seconds in one unit of a TIME channel, by its units; no units is seconds.
_TIME_UNITS = {"": 1.0, "s": 1.0, "sec": 1.0, "secs": 1.0, "second": 1.0, "seconds": 1.0,
               "h": 3600.0, "hr": 3600.0, "hrs": 3600.0, "hour": 3600.0, "hours": 3600.0}


def _scalar(c):
    return c.values == 1


def _pick(channels, names, klass=None):
    for wanted in names:
        for c in channels:
            if _scalar(c) and c.host_name.upper() == wanted and (klass is None or c.class_name.upper() in klass):
                return c
    return None


class Roles:
    """The channels that are positions (x, y or lon, lat) and time, and the CRS of the positions."""

    def __init__(self, channels, path=""):
        self.x = self.y = self.time = None
        self.geographic = False
        by_host = {c.host_name.upper(): c for c in channels}
        # a channel's _PJ_X and _PJ_Y name the pair that positions it
        for c in channels:
            if c.pj_x and c.pj_y:
                x, y = by_host.get(c.pj_x.strip().upper()), by_host.get(c.pj_y.strip().upper())
                if x is not None and y is not None and x is not y and _scalar(x) and _scalar(y):
                    self.x, self.y = x, y
                    break
        if self.x is None:
            for klass in (("GCS",), ("PCS",), None):
                lon, lat = _pick(channels, _LON_NAMES, klass), _pick(channels, _LAT_NAMES, klass)
                x, y = _pick(channels, _X_NAMES, klass), _pick(channels, _Y_NAMES, klass)
                if lon is not None and lat is not None and klass != ("PCS",):
                    self.x, self.y, self.geographic = lon, lat, True
                    break
                if x is not None and y is not None and klass != ("GCS",):
                    self.x, self.y = x, y
                    break
        self.crs, self.crs_name = None, ""
        if self.x is not None:
            self.crs_name = (self.x.pj_name or self.y.pj_name).strip()
            if self.crs_name:
                self.crs = _resolve(self.crs_name, path)
                if self.crs is not None:
                    self.geographic = self.crs.is_geographic
            if self.x.class_name.upper() == "GCS" and self.crs is None:
                self.geographic = True
        self.time = _pick(channels, _TIME_NAMES, ("TIME",)) or next(
            (c for c in channels if _scalar(c) and c.class_name.upper() == "TIME"), None) or _pick(
            channels, _TIME_NAMES)
        if self.time is not None and self.time.units.strip().lower() not in _TIME_UNITS:
            self.time = None  # a time in units we cannot place on the calendar stays a channel

    @property
    def time_scale(self):
        return _TIME_UNITS[self.time.units.strip().lower()]

    def position_attrs(self, channel):
        """The CF attributes of a position channel."""
        if self.geographic:
            if channel is self.x:
                return {"standard_name": "longitude", "units": "degrees_east", "axis": "X"}
            return {"standard_name": "latitude", "units": "degrees_north", "axis": "Y"}
        units = channel.units or channel.pj_units or _axis_units(self.crs)
        attrs = {"standard_name": "projection_x_coordinate" if channel is self.x else "projection_y_coordinate",
                 "axis": "X" if channel is self.x else "Y"}
        if units:
            attrs["units"] = units
        return attrs

    def grid_mapping_attrs(self):
        """The attributes of the grid-mapping variable, or None without a CRS."""
        if self.crs is None:
            return None
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            attrs = self.crs.to_cf()
        attrs = {k: v for k, v in attrs.items() if v is not None}
        attrs.setdefault("grid_mapping_name", "latitude_longitude" if self.geographic else "unknown")
        attrs["spatial_ref"] = attrs["crs_wkt"]
        attrs["gbn_pj_name"] = self.crs_name
        return attrs


def _axis_units(crs):
    if crs is None:
        return ""
    try:
        unit = crs.axis_info[0].unit_name
    except (IndexError, AttributeError):
        return ""
    return {"metre": "m", "meter": "m", "US survey foot": "US_survey_foot", "foot": "ft"}.get(unit, unit)


_unresolved = set()


def _resolve(name, path):
    """The pyproj CRS a _PJ_NAME names, or None (said once per name)."""
    try:
        import pyproj
    except ImportError:
        why = "pyproj is not installed"
    else:
        try:
            return pyproj.CRS.from_user_input(name)
        except pyproj.exceptions.CRSError:
            why = "pyproj does not know it"
    if name not in _unresolved:
        _unresolved.add(name)
        warnings.warn(f"{path}: the projection {name!r} is kept as a name only ({why})", GbnWarning,
                      stacklevel=caller_level())
    return None


def day(yyyymmdd):
    """The date of yyyymmdd, or None for a number that is not a day."""
    try:
        return datetime.date(yyyymmdd // 10000, yyyymmdd // 100 % 100, yyyymmdd % 100)
    except ValueError:
        return None
