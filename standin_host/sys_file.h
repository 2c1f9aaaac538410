// Plain files of the platform: open, positioned read and write, size,
// reserve, close. Everything above works on these handles only.
#pragma once

#include <cstdint>

#include "standin_host/internal.h"

#if defined(_WIN32)
#include <windows.h>
typedef HANDLE SysFile;
#define SYS_NO_FILE INVALID_HANDLE_VALUE
#else
typedef int SysFile;
#define SYS_NO_FILE (-1)
#endif

// An existing regular file for reading; SYS_NO_FILE when there is none.
STANDIN_INTERNAL SysFile SysOpenRead(const char* name);
// Creates or truncates a file for writing.
STANDIN_INTERNAL SysFile SysCreate(const char* name);
// Bytes read at pos, up to n; -1 on failure.
STANDIN_INTERNAL int64_t SysReadAt(SysFile f, int64_t pos, void* buffer, int64_t n);
STANDIN_INTERNAL bool SysWriteAt(SysFile f, int64_t pos, const void* buffer, int64_t n);
STANDIN_INTERNAL int64_t SysSize(SysFile f);
STANDIN_INTERNAL bool SysClose(SysFile f);
// Takes the blocks for bytes about to be written ahead, the file's size
// unchanged; and gives back those past its end.
STANDIN_INTERNAL void SysReserve(SysFile f, int64_t pos, int64_t n);
STANDIN_INTERNAL void SysDropReserve(SysFile f);
STANDIN_INTERNAL bool SysIsRegularFile(const char* name);
// Which file a handle is, its size and last write; false when the system does not say.
struct QXHostFileStamp;
STANDIN_INTERNAL bool SysStamp(SysFile f, QXHostFileStamp* stamp);
