// A plain file behind one buffer. A file reads or writes, never both, so
// one buffer serves: for reading it holds the file's bytes
// [base, base + fill); for writing the bytes not yet written, which belong
// at [base, base + fill). A file written in volume grows its buffer and,
// with the switch on, gets a writer behind.
#pragma once

#include <cstdint>
#include <thread>

#include "standin_host/internal.h"
#include "standin_host/sys_file.h"

class WriteBehind;

struct QxFile {
    SysFile sys;
    bool writing;
    bool failed;  // a write or flush failed: every later write fails too
    int64_t pos;
    int64_t base;
    int64_t fill;
    unsigned char* buffer;  // within raw
    unsigned char* raw;     // room + a cache line
    int64_t room;
    // a file written in volume: the second buffer, which the writer behind
    // may still be writing out
    unsigned char* spare;
    WriteBehind* behind;
    std::thread::id opener;  // counted against by calls from other threads
};

// Null when there is no memory for it; the plain file stays the caller's.
STANDIN_INTERNAL QxFile* NewBufferedFile(SysFile sys, bool writing);
// Writes out what is buffered, closes the plain file and frees it all;
// false when a write or the close failed.
STANDIN_INTERNAL bool CloseBufferedFile(QxFile* f);
// from: 0 the start, 1 the position, 2 the end. Past the end is allowed.
STANDIN_INTERNAL bool SeekBufferedFile(QxFile* f, int64_t offset, int from);
STANDIN_INTERNAL uint32_t ReadBufferedFile(QxFile* f, void* buffer, uint32_t count);
// Nonzero on success; after one failure every later write fails.
STANDIN_INTERNAL int WriteBufferedFile(QxFile* f, const void* buffer, uint32_t count);
