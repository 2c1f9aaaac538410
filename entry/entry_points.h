// The plug-in's exported entry points, declared from the entry table, so
// that their list cannot drift from it.
#pragma once

#include "entry/entry_table.h"
#include "host/host_api.h"
#include "host/records.h"

#define GBN_ENTRY_DECLARE(kind, ret, Entry, params, bytes, unknown, call) GBN_EXPORT ret GBN_CALL Entry params;
GBN_ENTRY_POINTS(GBN_ENTRY_DECLARE)
#undef GBN_ENTRY_DECLARE
