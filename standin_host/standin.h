// Services of the stand-in host that a program embedding it uses beyond the
// host contract: what the error services last showed, progress and error
// displays of its own, data files made in memory, the write-behind switch,
// and the failures it can be told to inject for tests. The column store's
// own interface is in standin_host/column_store.h.
#pragma once

#include <cstdint>
#include <string>

#include "host/records.h"

class COrvane;
class CDataFile;

// Errors shown so far. Codes come from ReportError; texts from both
// ReportError (the host's English message) and ReportErrorString (UTF-8).
HOST_API int QXHost_LastErrorCode();
HOST_API const char* QXHost_LastErrorText();
HOST_API int QXHost_ErrorCount();
HOST_API void QXHost_ClearErrors();

// Called for every error shown: the code (0 for a text alone) and the UTF-8 text.
typedef void (*QXHostErrorFn)(int code, const char* text, void* user);
HOST_API void QXHost_SetErrorDisplay(QXHostErrorFn show, void* user);

// Progress displays are silent unless a program sets these.
struct QXHostProgress {
    void (*init)(void* user, QXWND window, void* owner, int minimum, int maximum, const char* utf8Text);
    void (*set)(void* user, QXWND window, void* owner, int position);
    void (*end)(void* user, QXWND window, void* owner);
    void* user;
};
HOST_API void QXHost_SetProgressDisplay(const QXHostProgress* display);

// GBK bytes as UTF-8; bytes that are not GBK become U+FFFD.
HOST_API std::string QXHost_GbkToUtf8(const char* gbk);

// Fault injection: the n-th call (1-based, counted from arming) of the kind
// fails, and every later one succeeds again. 0 disarms.
enum QXHostFault { QXFAULT_OPEN, QXFAULT_READ, QXFAULT_SEEK, QXFAULT_WRITE, QXFAULT_KINDS };
HOST_API void QXHost_ArmFault(QXHostFault kind, long n);
HOST_API long QXHost_FaultCalls(QXHostFault kind);  // calls counted since arming
// The n-th call and every later one fail, until the kind is armed again.
HOST_API void QXHost_ArmFaultFrom(QXHostFault kind, long n);

// Number of files open through the base services, to find leaked handles.
HOST_API int QXHost_OpenFileCount();
// Number of data files registered under a handle.
HOST_API int QXHost_RegisteredCount();

// A new data-file handle: distinct, never null, never handed out before.
HOST_API void* QXHost_NewDataFileHandle();

// Host-wide field settings that every data file constructed afterwards
// starts with (TemplateCount, FieldTemplates, ExtraFieldCount). The
// templates are copied; null or a count of 0 clears them.
HOST_API void QXHost_SetFieldTemplates(const _FieldTemplate* templates, int count);
HOST_API void QXHost_SetExtraFieldCount(int count);

// An empty data file in memory, with no file behind it, that a program
// fills through the operations (SetFieldAttribute, WLineInd, RLineInd,
// WField) and may save; released with Release(). Null without memory.
HOST_API CDataFile* QXHost_CreateMemoryDataFile(const char* name);

// The line filters last set on a data file (0 line, 1 group, 2 line type,
// 3 area), null where none; and the flag of its SetIndOperate.
HOST_API const char* QXHost_LineFilterText(const COrvane* file, int which);
HOST_API int QXHost_IndOperate(const COrvane* file);

// Whether files written in volume from now on are written out on a thread
// of their own while the next buffer fills. On unless QXHOST_WRITE_BEHIND=0
// is in the environment; what is written is the same either way.
HOST_API void QXHost_SetWriteBehind(bool on);
HOST_API bool QXHost_WriteBehind();

// What the file system says of a file open through the base services: which
// file it is (its volume, or device, and its number there), its size and
// its last write (in ns since 1970 on POSIX, in 100 ns since 1601 on
// Windows). False for an unknown handle or when the system does not say.
struct QXHostFileStamp {
    uint64_t volume;
    uint64_t file;
    int64_t size;
    int64_t modified;
};
HOST_API bool QXHost_FileStamp(QXFILE handle, QXHostFileStamp* stamp);

// Called with the name before every file is opened for reading, on the
// opening thread: lets a test change the file system under an open. Null
// removes it.
typedef void (*QXHostOpenFn)(const char* name, void* user);
HOST_API void QXHost_SetOpenHook(QXHostOpenFn hook, void* user);

// Whether the host declares that the plug-in may call its file services and
// its column store from threads other than the one that called it. On
// unless QXHOST_ANY_THREAD=0 is in the environment; off, the plug-in opens
// on the calling thread alone, as under a host that does not declare it.
HOST_API void QXHost_SetServicesOnAnyThread(bool on);
HOST_API bool QXHost_ServicesOnAnyThread();
// Calls of the file services on a handle from another thread than the one
// that opened it, since the last clear.
HOST_API long QXHost_OtherThreadCalls();
HOST_API void QXHost_ClearOtherThreadCalls();
