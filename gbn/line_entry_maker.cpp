#include "gbn/line_entry_maker.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "gbn/core/format.h"

namespace {

// glibc commits a thread's heap a page at a time, each page a system call
// that holds up the page faults of every other thread: a block under its
// mapping threshold taken and given back at once commits room for the next
// few hundred entries. Elsewhere it costs one allocation.
enum : size_t { ROOM_BYTES = 100 * 1024, ENTRIES_IN_ROOM = 512 };
void CommitRoomForEntries() {
    void* volatile room = std::malloc(ROOM_BYTES);  // volatile: kept by the optimiser
    std::free(room);
}

}  // namespace

LineEntryMaker::LineEntryMaker(bool threads)
    : m_most(threads ? std::min(int(THREADS), gbn::core::ThreadsFor(0, 0, THREADS + 1) - 1) : 0) {
    if (m_most > 0) Add();
}

LineEntryMaker::~LineEntryMaker() {
    Stop();
    for (Maker& m : m_makers)
        for (size_t i = m.taken; i < m.made.size(); ++i) delete m.made[i];
}

void LineEntryMaker::Stop() {
    m_stop.store(true, std::memory_order_relaxed);
    m_found.Finish();
    // the first starts the others: once it is done, none starts
    for (Maker& m : m_makers) m.task.Join();
}

_LineEntry* LineEntryMaker::TakeMade() {
    for (; m_taking < m_started; ++m_taking) {
        Maker& m = m_makers[m_taking];
        if (m.taken < m.made.size()) return m.made[m.taken++];
    }
    return nullptr;
}

void LineEntryMaker::Add() {
    Maker& m = m_makers[m_started];
    // counted before the thread starts, so that the first sees its own
    ++m_started;
    bool started = false;
    try {
        // two pointers held: the function needs no allocation
        started = m.task.Start([this, &m] { Run(m); });
    } catch (const std::exception&) {
    }
    // no thread to be had: the entries are made when they are needed
    if (!started) --m_started;
}

void LineEntryMaker::Run(Maker& self) {
    const bool first = &self == &m_makers[0];
    int64_t found = 0;
    while (!m_stop.load(std::memory_order_relaxed)) {
        if (first && found >= MORE_FROM && m_started < m_most) Add();
        // ahead by as many as are found, up to a few thousand, so that a
        // small file makes few entries it does not need
        if (m_made.load(std::memory_order_relaxed) >= found + std::min<int64_t>(found + 64, 4096)) {
            if (m_found.finished()) return;
            found = m_found.WaitPast(found);
            continue;
        }
        if (self.made.size() % ENTRIES_IN_ROOM == 0) CommitRoomForEntries();
        _LineEntry* entry = new (std::nothrow) _LineEntry();
        if (entry == nullptr) return;
        try {
            self.made.push_back(entry);
        } catch (const std::bad_alloc&) {
            delete entry;
            return;
        }
        m_made.fetch_add(1, std::memory_order_relaxed);
    }
}

bool FillLineEntries(_LineEntry** entries, const gbn::core::LineList& lines, const int64_t* numbers, bool threaded) {
    auto fill = [entries, &lines, numbers](size_t from, size_t to) {
        bool whole = true;
        size_t made = 0;
        for (size_t k = from; k < to; ++k) {
            _LineEntry* entry = entries[k];
            if (entry == nullptr) {
                if (made++ % ENTRIES_IN_ROOM == 0) CommitRoomForEntries();
                entry = entries[k] = new (std::nothrow) _LineEntry();
            }
            if (entry == nullptr) {
                whole = false;
                continue;
            }
            const gbn::core::Line& l = lines[k];
            entry->LineNo = numbers[k];
            entry->Flight = l.flight;
            entry->StartFid = l.startFid;
            entry->EndFid = l.endFid;
            entry->LineState = 0;
            entry->FileOffset = l.position;
            entry->HeadBytes = GBN_LINE_BYTES;
            entry->DataBytes = static_cast<int32_t>(static_cast<uint32_t>(l.end - GBN_LINE_BYTES - l.position));
        }
        return whole;
    };
    // a share of a thread of its own from 8,192 lines on
    enum : int64_t { THREADS = 4, LINES_EACH = 8192 };
    const int64_t n = static_cast<int64_t>(lines.size());
    const int threads = threaded ? gbn::core::ThreadsFor(n + LINES_EACH, LINES_EACH, THREADS) : 1;
    std::atomic<bool> whole{true};
    // every share is filled, even after one lacked an entry: the caller keeps
    // the lines up to the first that lacks one
    auto share = [&](int64_t t) {
        if (!fill(static_cast<size_t>(n * t / threads), static_cast<size_t>(n * (t + 1) / threads))) whole = false;
        return true;
    };
    // one pointer held: the function needs no allocation
    gbn::core::RunPieces(threads, threads, [s = &share](int64_t t, int) { return (*s)(t); });
    return whole;
}
