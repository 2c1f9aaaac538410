// The plug-in's exported entry points. The forwarded ones come from the
// data-file interface table, so their list cannot drift from it.
#pragma once

#include "host/data_file_ops.h"
#include "host/host_api.h"
#include "host/records.h"

GBN_EXPORT int GBN_CALL GetProfileType(const char* fileName);
GBN_EXPORT int GBN_CALL NewGDB(void** handle, const char* fileName, int mode, _GDB_CreateParam param);
GBN_EXPORT QXWND GBN_CALL SetGDBWinHandle(QXWND window);
GBN_EXPORT QXWND GBN_CALL GetGDBWinHandle();
GBN_EXPORT QXFILE GBN_CALL GetGDBHandle(const char* fileName);

GBN_EXPORT int GBN_CALL OpenGDB(void** handle, const char* fileName, int mode);
GBN_EXPORT bool GBN_CALL CloseGDB(void** handle);
GBN_EXPORT bool GBN_CALL SaveAsProfile(void* source, const char* fileName, int count, _FieldAttribute* fields,
                                       _OutProfileForm* form);

#define GBN_ENTRY_OWN(ret, Op, params, args)
#define GBN_ENTRY_FWD(ret, Op, params, args, Entry, eparams, cargs, bytes, unknown, result) \
    GBN_EXPORT ret GBN_CALL Entry eparams;
ORVANE_OPERATIONS(GBN_ENTRY_OWN, GBN_ENTRY_FWD)
#undef GBN_ENTRY_OWN
#undef GBN_ENTRY_FWD

#define GBN_ENTRY_FILTER(Entry, eparams, fargs, bytes) GBN_EXPORT int GBN_CALL Entry eparams;
ORVANE_FILTER_ENTRIES(GBN_ENTRY_FILTER)
#undef GBN_ENTRY_FILTER

// Every plain entry point with its decorated byte count: (Entry, bytes).
#define GBN_OWN_ENTRIES(E) \
    E(GetProfileType, 4)   \
    E(NewGDB, 24)          \
    E(SetGDBWinHandle, 4)  \
    E(GetGDBWinHandle, 0)  \
    E(GetGDBHandle, 4)     \
    E(OpenGDB, 12)         \
    E(CloseGDB, 4)         \
    E(SaveAsProfile, 20)
