// Every line's blocks loaded into the host's column store, by a few
// threads at once for a large file where the host allows it.
#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "gbn/core/format.h"
#include "gbn/core/threads.h"
#include "gbn/gbn_file.h"
#include "gbn/host_extras.h"
#include "gbn/qx_source.h"
#include "gbn/reader.h"

namespace {

bool HostConvert(void* destination, int destinationType, int count, const void* source, int sourceType) {
    return DataTypeTransform(destination, destinationType, count, source, sourceType);
}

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

    // a loader for each thread, this one's first, each other's through a
    // handle of its own
    gbn::core::Loader* loader[MAX_LOADERS] = {&own};
    std::unique_ptr<gbn::core::Loader> others[MAX_LOADERS];
    int threads = 1;
    for (; threads < std::min(loaders, int(MAX_LOADERS)); ++threads) {
        QxByteSource* source = reader.more.Get(static_cast<size_t>(threads - 1), path);
        if (source != nullptr) others[threads].reset(new (std::nothrow) gbn::core::Loader(reader.file, *source));
        if (!others[threads]) break;  // fewer threads take the chunks
        loader[threads] = others[threads].get();
    }
    bool alongsideDone = false, alongsideOk = true;
    std::atomic<int> loaded{0};
    auto chunk = [&](int64_t c, int worker) {
        const bool mine = worker == 0;
        if (mine && !alongsideDone) {
            alongsideDone = true;
            if (!(alongsideOk = alongside())) return false;
        }
        gbn::core::Error error;
        const int failed = LoadRangeWith(*loader[worker], first(c), first(c + 1), plan, error, nullptr, nullptr);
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
    gbn::core::RunPieces(threads, chunks, [c = &chunk](int64_t i, int worker) { return (*c)(i, worker); });
    // the others may have taken every chunk before this thread took one
    if (!alongsideDone) alongsideOk = alongside();
    return alongsideOk;
}

// The plan of the load of `lines` into the store's columns, one for each
// of `channels` fields; false for want of memory.
bool MakeLoadPlan(const _FieldAttribute* fields, int channels, CxString* store, const gbn::core::LineList& lines,
                  LoadPlan& plan) {
    const int count = static_cast<int>(lines.size());
    try {
        plan.columns.resize(static_cast<size_t>(channels));
        plan.dataTypes.resize(static_cast<size_t>(channels));
        plan.startRows.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int m = 0; m < channels; ++m) {
        const _FieldAttribute& a = fields[m];
        const int64_t perFid = static_cast<int64_t>(a.HitsPerFid) * a.Channels;
        plan.columns[m] = {static_cast<unsigned char*>(store->GetColumnPointer(m)), gbnhost::ColumnRoom(store, m),
                           perFid, a.TypeBytes * perFid};
        plan.dataTypes[m] = a.DataType;
    }
    // Where each line starts in the store; a line that would start past 2 GB
    // of a column that it fills is where the load stops.
    plan.loadable = count;
    int64_t row = 0;
    for (int k = 0; k < count && plan.loadable == count; ++k) {
        const int64_t fids = lines[static_cast<size_t>(k)].rows;
        for (const Column& c : plan.columns)
            if (c.rowBytes * row > std::numeric_limits<int32_t>::max() && fids * c.perFid > 0) plan.loadable = k;
        plan.startRows[static_cast<size_t>(k)] = static_cast<int32_t>(row);
        row += fids;
    }
    plan.options.convert = &HostConvert;
    return true;
}

}  // namespace

bool CGBNFile::LoadLines(GbnReader& reader, LineEntryMaker& maker) {
    IInitProgressBar(WinHandle, FileHandle, 0, static_cast<int>(reader.file.lines().size()), GBN_TEXT_LOADING);
    LoadPlan plan;
    if (!MakeLoadPlan(FieldAttributes, ChannelCount, ColumnStore, reader.file.lines(), plan)) {
        ReportError(QXERR_NO_MEMORY);
        return FailLoad();
    }
    // Host calls stay on this thread, but for reads of each loader's own
    // handle; conversions by the host keep the whole load here.
    int loaders = reader.threads ? LoadersFor(reader.file, plan.loadable) : 1;
    for (int m = 0; m < ChannelCount && loaders > 1; ++m)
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
    const bool failed = failure.line >= 0;
    return KeepLoadedLines(reader, failed ? failure.line : plan.loadable, failed ? &failure.error : nullptr,
                           loaders > 1);
}

bool CGBNFile::KeepLoadedLines(const GbnReader& reader, int completed, const gbn::core::Error* why, bool shared) {
    // the lines before the first that failed are loaded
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
        if (why != nullptr)
            ReportCoreError(*why);
        else
            ReportErrorString(GBN_TEXT_OVER_2GB);
        return FailLoad();
    }
    if (LineCount > 0) {
        FilePos = CurLine->FileOffset + CurLine->HeadBytes;
        if (shared) ISetProgressBar(WinHandle, FileHandle, LineCount, 0);
    }
    // rewritten in place meanwhile, the index and the values may be of two files
    if (!reader.more.Unchanged()) {
        ReportFault(QXERR_NOT_GBN, "the file changed while it was read");
        return FailLoad();
    }
    return true;
}

bool CGBNFile::FailLoad() {
    QX_CloseFile(FileHandle);
    IEndProgressBar(WinHandle, FileHandle);
    return false;
}
