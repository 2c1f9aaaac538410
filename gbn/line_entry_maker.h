// The host's records of the lines, made by threads beside the index pass
// and filled from the format core's index.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "gbn/core/file.h"
#include "gbn/core/threads.h"
#include "host/records.h"

// The host's line records come one allocation each, and each fresh page
// of them costs a fault, dear in a fresh process: threads beside the index
// pass make them while the lines are being found, a little ahead of them,
// more threads once the file shows itself large. They sleep while they are
// ahead, until the index pass has found more.
class LineEntryMaker {
public:
    // With no threads, the entries are all made as they are filled.
    explicit LineEntryMaker(bool threads);
    ~LineEntryMaker();
    LineEntryMaker(const LineEntryMaker&) = delete;
    LineEntryMaker& operator=(const LineEntryMaker&) = delete;

    // Raised by the index pass as it finds lines; the threads keep ahead of it.
    gbn::core::Progress* found() { return &m_found; }

    // After this the entries made are the caller's to take.
    void Stop();
    // A zeroed entry made by a thread, or null when they made no more.
    _LineEntry* TakeMade();

private:
    enum { THREADS = 3, MORE_FROM = 8192 };
    struct Maker {
        std::vector<_LineEntry*> made;
        size_t taken = 0;
        gbn::core::Task task;
    };
    void Add();
    void Run(Maker& self);

    gbn::core::Progress m_found;
    const int m_most;  // threads, one for each core but the opening one's
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_made{0};
    Maker m_makers[THREADS];
    // raised by the caller before the first maker's thread starts, then only
    // by that thread, and read by the caller after Stop
    int m_started = 0;
    int m_taking = 0;
};

// Fills the host's entries of the lines, a few threads at once for many
// lines when `threaded`: each entry is a fresh record, and writing them is
// most of the cost. A null entry is made here; false when one could not be.
bool FillLineEntries(_LineEntry** entries, const gbn::core::LineList& lines, const int64_t* numbers, bool threaded);
