// Every exported entry point of the plug-in, typed from its declaration.
// The list comes from the entry-point tables, so it cannot drift from them.
#pragma once

#include "entry/entry_points.h"

namespace gbnclient {

struct EntryPoints {
#define GBNCLIENT_OWN(Entry, bytes) decltype(&::Entry) Entry = nullptr;
    GBN_OWN_ENTRIES(GBNCLIENT_OWN)
#undef GBNCLIENT_OWN
#define GBNCLIENT_SKIP(ret, Op, params, args)
#define GBNCLIENT_FWD(ret, Op, params, args, Entry, eparams, cargs, bytes, unknown, result) \
    decltype(&::Entry) Entry = nullptr;
    ORVANE_OPERATIONS(GBNCLIENT_SKIP, GBNCLIENT_FWD)
#undef GBNCLIENT_SKIP
#undef GBNCLIENT_FWD
#define GBNCLIENT_FILTER(Entry, eparams, fargs, bytes) decltype(&::Entry) Entry = nullptr;
    ORVANE_FILTER_ENTRIES(GBNCLIENT_FILTER)
#undef GBNCLIENT_FILTER
};

// Number of entry points in the table.
int EntryPointCount();

}  // namespace gbnclient
