// The plug-in as the host sees it: a shared library loaded at run time and
// its entry points found by their export names.
#pragma once

#include <string>

#include "entry/entry_points.h"

struct Plugin {
    // One pointer per exported entry point, typed from its declaration.
#define PLUGIN_OWN(Entry, bytes) decltype(&::Entry) Entry = nullptr;
    GBN_OWN_ENTRIES(PLUGIN_OWN)
#undef PLUGIN_OWN
#define PLUGIN_SKIP(ret, Op, params, args)
#define PLUGIN_FWD(ret, Op, params, args, Entry, eparams, cargs, bytes, unknown, result) \
    decltype(&::Entry) Entry = nullptr;
    ORVANE_OPERATIONS(PLUGIN_SKIP, PLUGIN_FWD)
#undef PLUGIN_SKIP
#undef PLUGIN_FWD
#define PLUGIN_FILTER(Entry, eparams, fargs, bytes) decltype(&::Entry) Entry = nullptr;
    ORVANE_FILTER_ENTRIES(PLUGIN_FILTER)
#undef PLUGIN_FILTER

    void* library = nullptr;
};

// The plug-in file beside this program.
std::string DefaultPluginPath();

// Loads the library and resolves every entry point; on failure `error`
// says why and nothing stays loaded.
bool LoadPlugin(const std::string& path, Plugin& plugin, std::string& error);
