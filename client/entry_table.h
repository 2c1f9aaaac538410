// Every exported entry point of the plug-in, typed from its declaration.
// The list comes from the entry-point tables, so it cannot drift from them.
#pragma once

#include "entry/entry_points.h"

namespace gbnclient {

struct EntryPoints {
#define GBNCLIENT_SLOT(kind, ret, Entry, params, bytes, unknown, call) decltype(&::Entry) Entry = nullptr;
    GBN_ENTRY_POINTS(GBNCLIENT_SLOT)
#undef GBNCLIENT_SLOT
};

// Number of entry points in the table.
int EntryPointCount();

}  // namespace gbnclient
