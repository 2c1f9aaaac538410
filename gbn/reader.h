// The format core's reader as the plug-in holds it while a file opens, and
// the one way its errors reach the host.
#pragma once

#include "gbn/core/file.h"
#include "gbn/qx_handles.h"
#include "gbn/qx_source.h"

struct GbnReader {
    explicit GbnReader(QXFILE file) : source(file), more(file) {}
    QxByteSource source;
    gbn::core::File file;
    // of the threads that index and load beside the opening one; made first
    // of all, so that a file changed while it was read is seen
    QxHandles more;
    // whether the open may run threads beside the host's calling one
    bool threads = false;
};

// Reports a core error through the host's error services: its code, then
// its text where it has one.
void ReportCoreError(const gbn::core::Error& error);

// Reports a code and then where in the file the fault lies.
void ReportFault(int code, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Copies a text into a fixed field, cut to fit and zero-filled.
void CopyText(char* dst, size_t size, const char* src);
