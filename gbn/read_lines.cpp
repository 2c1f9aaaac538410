// The last step of an open: every line and flight indexed by the format
// core, the column store sized for them, and every line's blocks loaded.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "gbn/core/format.h"
#include "gbn/core/threads.h"
#include "gbn/gbn_file.h"
#include "gbn/host_extras.h"
#include "gbn/qx_source.h"
#include "gbn/reader.h"

namespace {

// Appends to a growable pointer array: the count is raised first, and when it
// then reaches the capacity the array grows by `step` before the store.
// With `room` (the slots the array really has) the capacity still grows by
// `step` but the array by half its room, so that a million lines are not
// copied over fifteen thousand times.
template <class T>
bool AppendPointer(T**& array, int32_t& count, int32_t& capacity, int32_t step, T* item, int64_t* room = nullptr) {
    const int32_t newCount = count + 1;
    if (newCount >= capacity || array == nullptr) {
        const int64_t grown = static_cast<int64_t>(capacity) + step;
        if (grown > std::numeric_limits<int32_t>::max() / 2) return false;
        if (array == nullptr || room == nullptr || grown > *room) {
            int64_t slots = grown;
            if (array != nullptr && room != nullptr && *room + *room / 2 > slots) slots = *room + *room / 2;
            if (slots > std::numeric_limits<int32_t>::max() / 2) slots = grown;
            T** bigger = static_cast<T**>(std::malloc(sizeof(T*) * static_cast<size_t>(slots)));
            if (bigger == nullptr) return false;
            if (array != nullptr && count > 0) std::memcpy(bigger, array, sizeof(T*) * static_cast<size_t>(count));
            std::free(array);
            array = bigger;
            if (room != nullptr) *room = slots;
        }
        capacity = static_cast<int32_t>(grown);
    }
    array[newCount - 1] = item;
    count = newCount;
    return true;
}

template <class T>
T** NewPointerArray(int32_t capacity) {
    return static_cast<T**>(std::calloc(static_cast<size_t>(capacity), sizeof(T*)));
}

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

// The host's line records come one allocation each, and each fresh page
// of them costs a fault, dear in a fresh process: threads beside the index
// pass make them while the lines are being found, a little ahead of them,
// more threads once the file shows itself large. They sleep while they are
// ahead, until the index pass has found more.
class LineEntryMaker {
public:
    // With no threads, the entries are all made as they are filled.
    explicit LineEntryMaker(bool threads)
        : m_most(threads ? std::min(int(THREADS), gbn::core::ThreadsFor(0, 0, THREADS + 1) - 1) : 0) {
        if (m_most > 0) Add();
    }
    ~LineEntryMaker() {
        Stop();
        for (Maker& m : m_makers)
            for (size_t i = m.taken; i < m.made.size(); ++i) delete m.made[i];
    }
    LineEntryMaker(const LineEntryMaker&) = delete;
    LineEntryMaker& operator=(const LineEntryMaker&) = delete;

    // Raised by the index pass as it finds lines; the threads keep ahead of it.
    gbn::core::Progress* found() { return &m_found; }

    // After this the entries made are the caller's to take.
    void Stop() {
        m_stop.store(true, std::memory_order_relaxed);
        m_found.Finish();
        // the first starts the others: once it is done, none starts
        for (Maker& m : m_makers) m.task.Join();
    }
    // A zeroed entry made by a thread, or null when they made no more.
    _LineEntry* TakeMade() {
        for (; m_taking < m_started; ++m_taking) {
            Maker& m = m_makers[m_taking];
            if (m.taken < m.made.size()) return m.made[m.taken++];
        }
        return nullptr;
    }

private:
    enum { THREADS = 3, MORE_FROM = 8192 };
    struct Maker {
        std::vector<_LineEntry*> made;
        size_t taken = 0;
        gbn::core::Task task;
    };
    void Add() {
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
    void Run(Maker& self) {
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

namespace {

// Fills the host's entries of the lines, a few threads at once for many
// lines: each entry is a fresh record, and writing them is most of the
// cost. A null entry is made here; false when one could not be.
bool FillEntries(_LineEntry** entries, const gbn::core::LineList& lines, const int64_t* numbers, bool threaded) {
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

bool HostConvert(void* destination, int destinationType, int count, const void* source, int sourceType) {
    return DataTypeTransform(destination, destinationType, count, source, sourceType);
}

}  // namespace

void CGBNFile::NewFlightInd(int date) {
    _FlightIndex* flight = new (std::nothrow) _FlightIndex();
    CurFlight = nullptr;
    if (flight == nullptr) return;
    flight->Flight = CurLine->Flight;
    flight->StartFid = CurLine->StartFid;
    flight->EndFid = CurLine->EndFid;
    flight->Date = date;
    if (!AppendPointer(Flights, FlightCount, FlightCapacity, 128, flight)) {
        delete flight;
        return;
    }
    CurFlight = flight;
}

bool CGBNFile::GetLineInfo() {
    std::unique_ptr<GbnReader> reader = TakeReader();
    if (!reader || !CheckLoadInputs()) return false;
    reader->threads = !m_path.empty() && gbnhost::ServicesOnAnyThread();
    ReconcileFieldTypes();
    if (!ResetIndex()) return false;
    LineEntryMaker maker(reader->threads);
    if (!IndexLines(*reader, maker) || !SizeColumnStore(*reader) || !LoadLines(*reader, maker)) return false;
    KeepSavedRanges();
    LineTotal = LineCount;
    const bool labelled = LabelsToComments();
    IEndProgressBar(WinHandle, FileHandle);
    return labelled;
}

std::unique_ptr<GbnReader> CGBNFile::TakeReader() {
    // the reader is done with when the load is; a later call reads the
    // channel table again
    std::unique_ptr<GbnReader> reader(std::move(m_reader));
    if (reader) return reader;
    reader.reset(new (std::nothrow) GbnReader(FileHandle));
    if (!reader) {
        ReportError(QXERR_NO_MEMORY);
        return nullptr;
    }
    gbn::core::Error error;
    if (!reader->file.ReadHead(reader->source, error) || !reader->file.ReadRecordFormat(error) ||
        reader->file.channels().size() != static_cast<size_t>(ChannelCount)) {
        if (!error.failed()) error.Set(QXERR_NOT_GBN, "the channel table changed since the file was opened");
        ReportCoreError(error);
        return nullptr;
    }
    return reader;
}

bool CGBNFile::CheckLoadInputs() {
    if (FieldAttributes == nullptr || FieldCount < ChannelCount || ColumnStore == nullptr ||
        (ChannelCount > 0 && FileStruct.ScanFields == nullptr)) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    return true;
}

void CGBNFile::ReconcileFieldTypes() {
    const _FieldFormat* scan = FileStruct.ScanFields;
    for (int i = 0; i < ChannelCount; ++i) {
        _FieldAttribute& a = FieldAttributes[i];
        // an array channel is held in the file's type
        if (a.DataType != scan[i].DataType && a.Channels > 1) {
            a.DataType = scan[i].DataType;
            a.TypeBytes = scan[i].TypeBytes;
        }
        // a template of a type the host cannot convert to is held in the file's type
        const int bytes = GetQXDataTypeBytes(a.DataType);
        if (bytes == 0) {
            a.DataType = scan[i].DataType;
            a.TypeBytes = static_cast<int16_t>(GetQXDataTypeBytes(a.DataType));
        } else {
            a.TypeBytes = static_cast<int16_t>(bytes);
        }
    }
}

namespace {

// Frees an index array of records made one by one, and makes it anew,
// empty, with room for `room`; false for want of memory.
template <class T>
bool RenewPointerArray(T**& array, int32_t& count, int32_t& capacity, int32_t room) {
    if (array != nullptr) {
        for (int32_t i = 0; i < count; ++i) delete array[i];
        std::free(array);
    }
    count = 0;
    capacity = room;
    array = NewPointerArray<T>(capacity);
    return array != nullptr;
}

}  // namespace

bool CGBNFile::ResetIndex() {
    const bool flights = RenewPointerArray(Flights, FlightCount, FlightCapacity, 128);
    const bool lines = RenewPointerArray(LineEntries, LineCount, LineCapacity, 256);
    CurFlight = nullptr;
    CurLine = nullptr;
    if (!flights || !lines) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    return true;
}

bool CGBNFile::IndexLines(GbnReader& reader, LineEntryMaker& maker) {
    gbn::core::OpenOptions options;
    options.maxRows = std::numeric_limits<int32_t>::max();  // the host counts rows in 32 bits
    // far beyond any survey, and within the host's arrays of line and flight
    // pointers, which stop at half the 32-bit range
    options.maxLines = int64_t(1) << 29;
    options.progress = maker.found();
    // handles for the walkers of a large file's regions, kept for the load
    struct More {
        GbnReader& reader;
        const std::string& path;
        size_t given;
        gbn::core::ByteSource* Next() { return reader.more.Get(given++, path); }
    } more{reader, m_path, 0};
    if (reader.threads) {
        // one pointer held: the function needs no allocation
        options.moreSources = [m = &more] { return m->Next(); };
    }
    gbn::core::Error error;
    if (!reader.file.IndexLines(error, options)) {
        ReportCoreError(error);
        return false;
    }
    maker.Stop();
    return true;
}

// The host's entries of the lines the core found, and its flights.
bool CGBNFile::MakeLineEntries(const GbnReader& reader, LineEntryMaker& maker) {
    const gbn::core::LineList& lines = reader.file.lines();
    // the pointer array made as large as the lines need at once; its
    // capacity still grows by the steps
    int64_t lineRoom = LineCapacity;
    const int64_t slots = static_cast<int64_t>(lines.size()) + 64;
    if (slots > lineRoom && LineCount == 0) {
        _LineEntry** array = static_cast<_LineEntry**>(std::malloc(sizeof(_LineEntry*) * static_cast<size_t>(slots)));
        if (array != nullptr) {
            std::free(LineEntries);
            LineEntries = array;
            lineRoom = slots;
        }
    }
    // the host's line numbers packed here, where the host's calls stay
    std::vector<int64_t> numbers;
    try {
        numbers.resize(lines.size());
    } catch (const std::bad_alloc&) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    for (size_t k = 0; k < lines.size(); ++k) numbers[k] = GetIntLineNo(lines[k].number, lines[k].lineType, 0);
    // the entries made ahead, in order; the rest are made as they are filled
    const int32_t first = LineCount;
    auto outOfMemory = [&]() {
        // the lines up to the first entry that could not be had stay
        int32_t kept = first;
        while (kept < LineCount && LineEntries[kept] != nullptr) ++kept;
        for (int32_t k = kept; k < LineCount; ++k) delete LineEntries[k];
        LineCount = kept;
        ReportError(QXERR_NO_MEMORY);
        return false;
    };
    for (size_t k = 0; k < lines.size(); ++k) {
        _LineEntry* entry = maker.TakeMade();
        if (!AppendPointer(LineEntries, LineCount, LineCapacity, 64, entry, &lineRoom)) {
            delete entry;
            return outOfMemory();
        }
    }
    if (!FillEntries(LineEntries + first, lines, numbers.data(), reader.threads)) return outOfMemory();
    // flights in the order their first lines come, each over all its lines' fids
    for (const gbn::core::Flight& f : reader.file.flights()) {
        CurLine = LineEntries[f.firstLine];
        NewFlightInd(f.date);
        if (CurFlight == nullptr) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
        CurFlight->StartFid = f.startFid;
        CurFlight->EndFid = f.endFid;
    }
    if (LineCount > 0) {
        CurLine = LineEntries[LineCount - 1];
        CurFlight = Flights[lines.back().flightIndex];
    }
    FilePos = lines.empty() ? FileStruct.DataOffset : lines.back().end;
    return true;
}

bool CGBNFile::SizeColumnStore(const GbnReader& reader) {
    for (int m = 0; m < ChannelCount; ++m) {
        const _FieldAttribute& a = FieldAttributes[m];
        if (!gbnhost::SetColumnRowBytes(ColumnStore, m, static_cast<int64_t>(a.TypeBytes) * a.HitsPerFid * a.Channels)) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
    }
    // from the core's count: the host's entries may still be in the making
    if (!gbnhost::SetStoreRowCount(ColumnStore, reader.file.rows())) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    return true;
}

namespace {

// What each block needs of its channel's column, worked out once: neither
// the store nor the formats change while the store is filled.
struct Column {
    unsigned char* at;
    int64_t room;
    int64_t perFid;    // values per fid
    int64_t rowBytes;  // bytes per fid in the store
};

// What the load of every line needs, worked out once on the opening thread.
struct LoadPlan {
    std::vector<Column> columns;
    std::vector<int32_t> dataTypes;
    std::vector<int32_t> startRows;
    int loadable = 0;  // lines from the first that fit the store's 2 GB
    gbn::core::LoadOptions options;
};

// The first line that failed to load, and why; kept from any thread.
struct LoadFailure {
    std::mutex lock;
    int line = -1;
    gbn::core::Error error;
    void Keep(int k, const gbn::core::Error& e) {
        std::lock_guard<std::mutex> hold(lock);
        if (line >= 0 && line < k) return;
        line = k;
        error = e;
    }
};

// Lines [first, end) loaded into the store from their start rows, until
// one fails: then its index comes back and `error` says why; -1 when all
// are loaded. `done` is told of each line loaded.
int LoadRangeWith(gbn::core::Loader& loader, int first, int end, const LoadPlan& plan, gbn::core::Error& error,
                  void (*done)(void*, int), void* user) {
    const size_t channels = plan.columns.size();
    std::vector<gbn::core::Destination> into;
    try {
        into.resize(channels);
    } catch (const std::bad_alloc&) {
        error.Clear();
        error.code = QXERR_NO_MEMORY;
        return first;
    }
    for (size_t m = 0; m < channels; ++m) {
        into[m].channel = static_cast<int>(m);
        into[m].hostType = plan.dataTypes[m];
    }
    for (int k = first; k < end; ++k) {
        // the loader checks every write against the room it is given
        const int64_t row = plan.startRows[static_cast<size_t>(k)];
        for (size_t m = 0; m < channels; ++m) {
            const Column& c = plan.columns[m];
            const int64_t offset = c.rowBytes * row;
            into[m].data = c.at != nullptr && offset <= c.room ? c.at + offset : nullptr;
            into[m].bytes = into[m].data != nullptr ? c.room - offset : 0;
        }
        if (!loader.Load(k, into.data(), static_cast<int>(channels), gbn::core::AllFids, error, plan.options)) return k;
        if (done != nullptr) done(user, k);
    }
    return -1;
}

// A large file's lines are loaded by a few threads at once, each through a
// handle of its own on the file: the copies into the columns and the
// checks of the blocks are most of a load of many small blocks.
// Each thread takes a share of at least 8 MiB and at least a line.
enum : int64_t { SHARE_BYTES = int64_t(8) << 20 };
enum : int { MAX_LOADERS = 6 };

int LoadersFor(const gbn::core::File& file, int lines) {
    if (lines < 2 || static_cast<size_t>(lines) > file.lines().size()) return 1;
    const int64_t bytes = file.lines()[static_cast<size_t>(lines) - 1].end - file.lines()[0].position;
    return gbn::core::ThreadsFor(bytes, SHARE_BYTES, std::min(lines, int(MAX_LOADERS)));
}

// Lines [0, plan.loadable) loaded by up to `loaders` threads in chunks
// taken in order, so that the lines before the first that fails are all
// loaded. This thread loads through `own`, the others each through a
// handle of its own; before its first chunk this thread does `alongside`,
// and when that fails no more chunks are taken and false comes back.
// `report` is told, on this thread, how many lines are loaded.
template <class Alongside, class Report>
bool LoadShared(GbnReader& reader, const std::string& path, gbn::core::Loader& own, int loaders,
                const LoadPlan& plan, LoadFailure& failure, Alongside alongside, Report report) {
    const gbn::core::LineList& lines = reader.file.lines();
    const int loadable = plan.loadable;
    // chunks of as many lines each: about sixteen for each loader, so that
    // the threads end together, and none under about 1 MiB, so that taking
    // one costs nothing
    const int64_t bytes = loadable > 0 ? lines[static_cast<size_t>(loadable) - 1].end - lines[0].position : 0;
    const int64_t perLine = std::max<int64_t>(bytes / std::max(loadable, 1), 1);
    const int64_t fewest = std::max<int64_t>((int64_t(1) << 20) / perLine, 1);
    const int64_t each =
        std::min<int64_t>(std::max<int64_t>(loadable / (int64_t(loaders) * 16), fewest), std::max(loadable, 1));
    const int64_t chunks = (loadable + each - 1) / each;
    auto first = [&](int64_t c) { return static_cast<int>(std::min<int64_t>(c * each, loadable)); };

    // the other threads' loaders, lent to whichever takes a chunk
    std::vector<std::unique_ptr<gbn::core::Loader>> others;
    std::vector<gbn::core::Loader*> idle;
    try {
        others.reserve(static_cast<size_t>(loaders));
        idle.reserve(static_cast<size_t>(loaders));
    } catch (const std::bad_alloc&) {
        loaders = 1;
    }
    for (int w = 1; w < loaders; ++w) {
        QxByteSource* source = reader.more.Get(static_cast<size_t>(w - 1), path);
        std::unique_ptr<gbn::core::Loader> loader;
        if (source != nullptr) loader.reset(new (std::nothrow) gbn::core::Loader(reader.file, *source));
        if (!loader) break;  // fewer threads take the chunks
        idle.push_back(loader.get());
        others.push_back(std::move(loader));
    }
    std::mutex lending;
    const std::thread::id opener = std::this_thread::get_id();
    bool alongsideDone = false, alongsideOk = true;
    std::atomic<int> loaded{0};
    auto chunk = [&](int64_t c) {
        const bool mine = std::this_thread::get_id() == opener;
        if (mine && !alongsideDone) {
            alongsideDone = true;
            if (!(alongsideOk = alongside())) return false;
        }
        gbn::core::Loader* loader = &own;
        if (!mine) {
            std::lock_guard<std::mutex> hold(lending);
            loader = idle.back();
            idle.pop_back();
        }
        gbn::core::Error error;
        const int failed = LoadRangeWith(*loader, first(c), first(c + 1), plan, error, nullptr, nullptr);
        if (!mine) {
            std::lock_guard<std::mutex> hold(lending);
            idle.push_back(loader);
        }
        if (failed >= 0) {
            failure.Keep(failed, error);
            return false;
        }
        const int n = first(c + 1) - first(c);
        const int now = loaded.fetch_add(n) + n;
        if (mine) report(now);
        return true;
    };
    // one pointer held: the function needs no allocation
    gbn::core::RunPieces(static_cast<int>(idle.size()) + 1, chunks, [c = &chunk](int64_t i, int) { return (*c)(i); });
    // the others may have taken every chunk before this thread took one
    if (!alongsideDone) alongsideOk = alongside();
    return alongsideOk;
}

}  // namespace

bool CGBNFile::LoadLines(GbnReader& reader, LineEntryMaker& maker) {
    const gbn::core::LineList& lines = reader.file.lines();
    const int count = static_cast<int>(lines.size());
    IInitProgressBar(WinHandle, FileHandle, 0, count, GBN_TEXT_LOADING);
    auto fail = [&]() {
        QX_CloseFile(FileHandle);
        IEndProgressBar(WinHandle, FileHandle);
        return false;
    };
    const int channels = ChannelCount;
    LoadPlan plan;
    try {
        plan.columns.resize(static_cast<size_t>(channels));
        plan.dataTypes.resize(static_cast<size_t>(channels));
        plan.startRows.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        ReportError(QXERR_NO_MEMORY);
        return fail();
    }
    for (int m = 0; m < channels; ++m) {
        const _FieldAttribute& a = FieldAttributes[m];
        const int64_t perFid = static_cast<int64_t>(a.HitsPerFid) * a.Channels;
        plan.columns[m] = {static_cast<unsigned char*>(ColumnStore->GetColumnPointer(m)),
                           gbnhost::ColumnRoom(ColumnStore, m), perFid, a.TypeBytes * perFid};
        plan.dataTypes[m] = a.DataType;
    }
    // Where each line starts in the store; a line that would start past 2 GB
    // of a column that it fills is where the load stops.
    plan.loadable = count;
    int64_t row = 0;
    for (int k = 0; k < count && plan.loadable == count; ++k) {
        const int64_t fids = lines[static_cast<size_t>(k)].rows;
        for (int m = 0; m < channels; ++m)
            if (plan.columns[m].rowBytes * row > std::numeric_limits<int32_t>::max() && fids * plan.columns[m].perFid > 0)
                plan.loadable = k;
        plan.startRows[static_cast<size_t>(k)] = static_cast<int32_t>(row);
        row += fids;
    }
    plan.options.convert = &HostConvert;

    // Host calls stay on this thread, but for reads of each loader's own
    // handle; conversions by the host keep the whole load here.
    int loaders = reader.threads ? LoadersFor(reader.file, plan.loadable) : 1;
    for (int m = 0; m < channels && loaders > 1; ++m)
        if (plan.dataTypes[m] != reader.file.channels()[static_cast<size_t>(m)].hostType) loaders = 1;

    gbn::core::Loader own(reader.file, reader.source);
    LoadFailure failure;
    if (loaders == 1) {
        if (!MakeLineEntries(reader, maker)) {
            IEndProgressBar(WinHandle, FileHandle);
            return false;
        }
        struct Progress {
            CGBNFile* self;
            static void Done(void* user, int k) {
                CGBNFile* f = static_cast<Progress*>(user)->self;
                ISetProgressBar(f->WinHandle, f->FileHandle, k + 1, 0);
            }
        } progress{this};
        failure.line = LoadRangeWith(own, 0, plan.loadable, plan, failure.error, &Progress::Done, &progress);
    } else {
        auto entries = [&] { return MakeLineEntries(reader, maker); };
        auto report = [this](int loaded) { ISetProgressBar(WinHandle, FileHandle, loaded, 0); };
        if (!LoadShared(reader, m_path, own, loaders, plan, failure, entries, report)) {
            reader.more.Close();
            IEndProgressBar(WinHandle, FileHandle);
            return false;
        }
    }
    reader.more.Close();

    // the lines before the first that failed are loaded
    const int completed = failure.line >= 0 ? failure.line : plan.loadable;
    RowTotal = 0;
    for (int k = 0; k < completed; ++k) {
        CurLine = LineEntries[k];
        const int64_t fids = static_cast<int64_t>(CurLine->EndFid) - CurLine->StartFid + 1;
        CurLine->StartRow = RowTotal;
        RowTotal += static_cast<int32_t>(fids);
        CurLine->EndRow = RowTotal - 1;
    }
    if (completed < LineCount) {
        CurLine = LineEntries[completed];
        FilePos = CurLine->FileOffset + CurLine->HeadBytes;
        if (failure.line >= 0)
            ReportCoreError(failure.error);
        else
            ReportErrorString(GBN_TEXT_OVER_2GB);
        return fail();
    }
    if (LineCount > 0) {
        FilePos = CurLine->FileOffset + CurLine->HeadBytes;
        if (loaders > 1) ISetProgressBar(WinHandle, FileHandle, LineCount, 0);
    }
    // rewritten in place meanwhile, the index and the values may be of two files
    if (!reader.more.Unchanged()) {
        ReportFault(QXERR_NOT_GBN, "the file changed while it was read");
        return fail();
    }
    return true;
}

void CGBNFile::KeepSavedRanges() {
    for (int k = 0; k < LineCount; ++k) {
        _LineEntry* e = LineEntries[k];
        e->SavedStartFid = e->StartFid;
        e->SavedEndFid = e->EndFid;
        e->SavedStartRow = e->StartRow;
        e->SavedEndRow = e->EndRow;
    }
}

bool CGBNFile::LabelsToComments() {
    // a channel's LABEL becomes its field's comment, so a save keeps it
    for (int m = 0; m < ChannelCount; ++m) {
        char label[GBN_ATTR_VALUE_BYTES + 1];
        std::memcpy(label, GBNFields[m]->AttrValues[GBN_SLOT_LABEL], GBN_ATTR_VALUE_BYTES);
        label[GBN_ATTR_VALUE_BYTES] = 0;
        char name[sizeof FieldAttributes[m].Name + 1];
        std::memcpy(name, FieldAttributes[m].Name, sizeof FieldAttributes[m].Name);
        name[sizeof name - 1] = 0;
        if (label[0] != 0 && SetFieldComment(name, label) == 0) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
    }
    return true;
}
