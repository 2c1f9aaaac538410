// The plug-in's exported entry points, declared from the entry table, so
// that their list cannot drift from it.
#pragma once

#include "entry/entry_table.h"
#include "host/host_api.h"
#include "host/records.h"

#define GBN_ENTRY_DECLARE(kind, ret, Entry, params, bytes, unknown, call) GBN_EXPORT ret GBN_CALL Entry params;
GBN_ENTRY_POINTS(GBN_ENTRY_DECLARE)
#undef GBN_ENTRY_DECLARE

// ---- the table's earlier spellings ----
// Kept only until client/, cli/ and windows/wine_host.cpp expand
// GBN_ENTRY_POINTS. Built on the one table, so they list the same entries;
// of their columns only Entry, ret, the entry's params, bytes and unknown
// are filled in, the others are ().
//   ORVANE_OPERATIONS(OWN, FWD): FWD(ret, Op, params, args, Entry, eparams,
//       cargs, bytes, unknown, result) for each forwarded virtual operation
//   ORVANE_FILTER_ENTRIES(FILTER): FILTER(Entry, eparams, fargs, bytes)
//   GBN_OWN_ENTRIES(E): E(Entry, bytes)
#define ORVANE_OPERATIONS(OWN, FWD) GBN_ENTRY_TABLE(GBN_OLD_FWD_, FWD)
#define GBN_OLD_FWD_(FWD, kind, ret, Entry, eparams, bytes, unknown, call) \
    GBN_OLD_FWD_##kind(FWD, ret, Entry, eparams, bytes, unknown)
#define GBN_OLD_FWD_OWN(...)
#define GBN_OLD_FWD_FILTER(...)
#define GBN_OLD_FWD_FWD(FWD, ret, Entry, eparams, bytes, unknown) \
    FWD(ret, (), (), (), Entry, eparams, (), bytes, unknown, PASS)
#define GBN_OLD_FWD_FWD_TRUE(FWD, ret, Entry, eparams, bytes, unknown) \
    FWD(ret, (), (), (), Entry, eparams, (), bytes, unknown, TRUE)
#define ORVANE_FILTER_ENTRIES(FILTER) GBN_ENTRY_TABLE(GBN_OLD_FILTER_, FILTER)
#define GBN_OLD_FILTER_(FILTER, kind, ret, Entry, eparams, bytes, unknown, call) \
    GBN_OLD_FILTER_##kind(FILTER, Entry, eparams, bytes)
#define GBN_OLD_FILTER_OWN(...)
#define GBN_OLD_FILTER_FWD(...)
#define GBN_OLD_FILTER_FWD_TRUE(...)
#define GBN_OLD_FILTER_FILTER(FILTER, Entry, eparams, bytes) FILTER(Entry, eparams, (), bytes)
#define GBN_OWN_ENTRIES(E) GBN_ENTRY_TABLE(GBN_OLD_OWN_, E)
#define GBN_OLD_OWN_(E, kind, ret, Entry, eparams, bytes, unknown, call) GBN_WHEN_OWN(kind, E(Entry, bytes))
