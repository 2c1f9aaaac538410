/*
 * Defines two lookup tables, one indexed by value slot, one by GBN type code.
 */
#include "gbn/core/format.h"

const char* const GBN_ATTR_KEYWORDS[11] = {
    "LABEL", "CLASS", "UNITS", "_PJ_X", "_PJ_Y", "_PJ_NAME", "_PJ_ELLIPSOID", "_PJ_PROJECTION",
    "_PJ_DATUM_TRANSFORM", "_PJ_UNITS", "_PJ_IPJ",
};

const short GBN_TO_HOST_TYPE[GBN_TYPE_COUNT] = {1, 4, 3, 5, 17, 18};
