// The open files of the base services behind their handles. Handles are
// ids, not addresses: a handle closed twice or never opened is simply
// unknown.
#pragma once

#include "host/records.h"
#include "standin_host/internal.h"

struct QxFile;

// False when the table cannot grow; the file stays the caller's.
STANDIN_INTERNAL bool AddFile(QxFile* f, QXFILE* handle);
// Null for an unknown handle.
STANDIN_INTERNAL QxFile* FindFile(QXFILE handle);
// Removes the handle and hands back its file; null for an unknown one.
STANDIN_INTERNAL QxFile* TakeFile(QXFILE handle);
STANDIN_INTERNAL int FileCount();
