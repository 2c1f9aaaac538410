// The first pass over a CSV file on every core: a block of the file at a
// time, cut at line ends into as many pieces as threads, each piece's rows
// parsed, their cells judged and their values made compact on a thread of
// its own; then, in file order, what only one thread may do: the lines,
// fids and flights (a run of rows of one line at a time), the values kept,
// and the first error, said where the serial pass says it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "cli/csv_convert.h"
#include "cli/report.h"
#include "gbn/core/threads.h"


namespace {

const size_t BLOCK_BYTES = size_t(8) << 20;
const size_t FIRST_BLOCK_BYTES = size_t(4) << 20;
const size_t PIECES_PER_THREAD = 4;
// below this a file is read on one thread: starting more costs more than it saves
const int64_t SMALL_FILE = int64_t(4) << 20;

unsigned Cores() {
    if (const char* forced = std::getenv("GBN_CSV_THREADS")) return static_cast<unsigned>(std::max(1, std::atoi(forced)));
    return static_cast<unsigned>(gbn::core::UsableCores());
}

// Where the record after `at` begins: past LF, CRLF or CR, as the reader ends a record.
size_t NextRecord(const char* data, size_t at, size_t size) {
    for (; at < size; ++at) {
        if (data[at] == '\n') return at + 1;
        if (data[at] == '\r') return at + 1 < size && data[at + 1] == '\n' ? at + 2 : at + 1;
    }
    return size;
}

// The end of the last whole record of `data`; 0 when there is none. A CR
// last is not an end until what follows it is known.
size_t LastRecordEnd(const char* data, size_t size, bool atEof) {
    if (atEof) return size;
    for (size_t i = size; i > 0; --i) {
        const char c = data[i - 1];
        if (c == '\n') return i;
        if (c == '\r' && i < size) return i;
    }
    return 0;
}

}  // namespace

// Rows of one line in a row of the file, fid after fid: the keys of the
// first, and how many follow it.
struct KeyRun {
    CsvLine keys;
    int32_t fid;
    int64_t line;   // of the first, within the piece, from 0
    int64_t count;  // rows, on consecutive lines
};

// What one thread found in its piece.
struct CsvPiece {
    const char* begin = nullptr;
    const char* end = nullptr;
    std::vector<KeyRun> runs;
    int64_t rowCount = 0;
    std::vector<FieldStats> stats;
    std::vector<ParsedValues>* scratch = nullptr;  // the thread's, for the values as parsed
    KeptArena* arena = nullptr;  // the thread's, for them made compact
    std::shared_ptr<KeptRows> kept;  // its rows' values
    int64_t rounded = 0;
    int64_t lines = 0;    // line ends in the piece
    bool failed = false;  // `fault` stands after the rows kept
    bool afterKeys = false;  // and its row's keys are the last run's, a run of its own
    bool quoted = false;  // holds a quote, and was not parsed
    Fault fault;
};

// Threads, started once, that parse the pieces of one block at a time:
// piece t on thread t. Threads made for every block would wait for the
// memory map that the others' page faults hold.
class PieceWorkers {
public:
    // Thread t parses with scratch[t] and puts its values in kept.arena(t).
    PieceWorkers(const CsvScan& scan, std::vector<std::vector<ParsedValues>>& scratch, KeptValues& kept)
        : m_scan(scan), m_scratch(scratch), m_kept(kept) {
        for (unsigned t = 0; t < scratch.size(); ++t) m_threads.emplace_back([this, t] { Work(t); });
    }
    ~PieceWorkers() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_go.notify_all();
        for (std::thread& t : m_threads) t.join();
    }
    PieceWorkers(const PieceWorkers&) = delete;
    PieceWorkers& operator=(const PieceWorkers&) = delete;

    void Start(std::vector<CsvPiece>& pieces) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pieces = &pieces;
        m_next.store(0, std::memory_order_relaxed);
        m_left = static_cast<unsigned>(m_threads.size());
        ++m_round;
        m_go.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this] { return m_left == 0; });
    }

private:
    void Work(unsigned t) {
        uint64_t seen = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_go.wait(lock, [&] { return m_stop || m_round != seen; });
            if (m_stop) return;
            seen = m_round;
            std::vector<CsvPiece>* pieces = m_pieces;
            lock.unlock();
            // pieces taken as threads come free, so that one held up does not hold up the block
            for (size_t i; (i = m_next.fetch_add(1, std::memory_order_relaxed)) < pieces->size();) {
                CsvPiece& piece = (*pieces)[i];
                piece.scratch = &m_scratch[t];
                piece.arena = &m_kept.arena(t);
                try {
                    m_scan.ParsePiece(piece);
                } catch (const std::bad_alloc&) {
                    // said where the piece begins, once the rows before it are through
                    piece.failed = true;
                    piece.afterKeys = false;
                    piece.runs.clear();
                    piece.fault = {0, "out of memory", 1};
                }
            }
            lock.lock();
            if (--m_left == 0) m_done.notify_all();
        }
    }

    const CsvScan& m_scan;
    std::vector<std::vector<ParsedValues>>& m_scratch;
    KeptValues& m_kept;
    std::atomic<size_t> m_next{0};
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_go, m_done;
    std::vector<CsvPiece>* m_pieces = nullptr;
    uint64_t m_round = 0;
    unsigned m_left = 0;
    bool m_stop = false;
};

// A block of the file and its pieces, parsed by the workers while the
// block before it is taken in file order. Its parsing is waited for
// before it is used, and always by the destructor.
struct CsvBatch {
    explicit CsvBatch(PieceWorkers& workers) : workers(workers) {}
    std::vector<char, LargeAllocator<char>> block;
    std::vector<CsvPiece> pieces;
    PieceWorkers& workers;
    bool parsing = false;
    size_t size = 0;  // bytes read into the block
    size_t cut = 0;   // bytes of whole records, parsed
    bool quoted = false;
    bool readError = false;

    CsvBatch(const CsvBatch&) = delete;
    CsvBatch& operator=(const CsvBatch&) = delete;
    ~CsvBatch() { Join(); }
    void Join() {
        if (parsing) workers.Wait();
        parsing = false;
        // a quoted cell may hold a line end: such a block is the reader's
        for (const CsvPiece& p : pieces) quoted = quoted || p.quoted;
    }
};

// Reads the next block after `carried` bytes of the last one and finds
// its last record end; a block of no bytes is the end.
void CsvScan::ReadBatch(std::FILE* in, CsvBatch& b, const char* carried, size_t kept, size_t blockBytes,
                        bool& eof) const {
    b.Join();
    b.pieces.clear();
    b.size = b.cut = 0;
    b.quoted = b.readError = false;
    if (b.block.size() < std::max(blockBytes, kept * 2)) b.block.resize(std::max(blockBytes, kept * 2));
    if (kept > 0) std::memmove(b.block.data(), carried, kept);
    size_t size = kept;
    for (;;) {
        if (size == b.block.size()) b.block.resize(b.block.size() * 2);  // a record longer than a block
        const size_t got = eof ? 0 : std::fread(b.block.data() + size, 1, b.block.size() - size, in);
        if (got < b.block.size() - size) {
            if (std::ferror(in)) {
                b.readError = true;
                return;
            }
            eof = true;
        }
        size += got;
        b.cut = LastRecordEnd(b.block.data(), size, eof);
        if (b.cut > 0 || eof) break;
    }
    b.size = size;
}

// Cuts a block read at record ends into pieces, a few a thread, and starts their parsing.
void CsvScan::StartParse(CsvBatch& b, unsigned threads) const {
    if (b.cut == 0 || b.readError) return;
    const size_t count = size_t(threads) * PIECES_PER_THREAD;
    const char* data = b.block.data();
    b.pieces.assign(count, CsvPiece());
    size_t from = 0;
    for (size_t t = 0; t < count; ++t) {
        const size_t to = t + 1 == count ? b.cut : NextRecord(data, std::max(from, b.cut * (t + 1) / count), b.cut);
        b.pieces[t].begin = data + from, b.pieces[t].end = data + std::max(from, to);
        from = std::max(from, to);
    }
    b.workers.Start(b.pieces);
    b.parsing = true;
}

// In file order, what one thread may do with a parsed block: the keys, the
// values kept, the first error.
int CsvScan::TakeBatch(CsvBatch& b, int64_t& line, int64_t& rows) {
    for (CsvPiece& p : b.pieces) {
        for (size_t f = 0; f < m_chosen.size(); ++f) m_chosen[f]->Add(p.stats[f], line - 1);
        m_rounded += p.rounded;
        // the values go over in runs of rows: a gap's NaN stand between two
        int64_t kept = 0, row = 0;
        auto flush = [&] {
            const bool added = m_kept->Add(p.kept, kept, row - kept);
            kept = row;
            return added;
        };
        const size_t whole = p.runs.size() - (p.afterKeys ? 1 : 0);
        for (size_t i = 0; i < p.runs.size(); ++i) {
            const KeyRun& r = p.runs[i];
            int64_t gap = 0;
            if (int status = ScanKeys(line + r.line, r.keys, r.fid, gap)) return status;
            if (i == whole) break;
            if (gap > 0) {
                if (!flush()) return KeptFault();
                m_kept->AddGap(gap);
            }
            if (int status = KeepRow(line + r.line, gap, rows)) return status;
            if (r.count > 1) {
                // the run's other rows: each the next fid of the line the first is on
                if (rows + (r.count - 1) > INT32_MAX)
                    return Error(line + r.line + (INT32_MAX - rows + 1), "more rows than the host holds");
                rows += r.count - 1;
                m_lines.back().endFid = static_cast<int32_t>(r.fid + (r.count - 1));
            }
            row += r.count;
        }
        if (!flush()) return KeptFault();
        if (p.failed) {
            Fault fault = p.fault;
            fault.line += line;
            return Say(fault);
        }
        line += p.lines;
    }
    return 0;
}

int CsvScan::ScanInParallel(CsvReader& csv, int64_t& rows, bool& done) {
    done = false;
    const unsigned threads = Cores();
    // threads and blocks as a test asks, whatever the file's size
    const bool forced = std::getenv("GBN_CSV_THREADS") != nullptr;
    size_t blockBytes = BLOCK_BYTES;
    if (const char* b = std::getenv("GBN_CSV_BLOCK_BYTES")) blockBytes = std::max<size_t>(4096, std::strtoull(b, nullptr, 10));
    if (threads < 2 || csv.compressed() || (!forced && csv.size() < SMALL_FILE) || m_delimiter == '"') return 0;
    std::FILE* in = csv.file();
    int64_t offset = csv.bytesRead(), line = csv.nextLine();
    if (!csv.Seek(offset, line)) return 0;

    Progress progress("reading", csv.size());
    std::vector<std::vector<ParsedValues>> scratch(threads);
    m_kept->MakeArenas(threads);
    PieceWorkers workers(*this, scratch, *m_kept);
    // two blocks: the next is read while this one is parsed, and parsed
    // while this one is taken in order
    CsvBatch batches[2] = {CsvBatch(workers), CsvBatch(workers)};
    bool eof = false;
    // a short first block, so that the threads start soon
    ReadBatch(in, batches[0], nullptr, 0, std::min(blockBytes, FIRST_BLOCK_BYTES), eof);
    StartParse(batches[0], threads);
    auto readAfter = [&](CsvBatch& last, CsvBatch& next) {
        if (last.readError || last.size == 0 || (last.cut == last.size && eof)) {
            next.Join();
            next.pieces.clear();
            next.size = next.cut = 0;
            next.readError = next.quoted = false;
            return;
        }
        ReadBatch(in, next, last.block.data() + last.cut, last.size - last.cut, blockBytes, eof);
    };
    readAfter(batches[0], batches[1]);
    for (int now = 0;; now = 1 - now) {
        CsvBatch& b = batches[now];
        CsvBatch& next = batches[1 - now];
        b.Join();
        if (b.readError) return Fail(m_name, "read error");
        if (b.size == 0) break;
        if (b.quoted) {
            next.Join();
            if (!csv.Seek(offset, line)) return Fail(m_name, "cannot be read again");
            return 0;
        }
        StartParse(next, threads);
        if (int status = TakeBatch(b, line, rows)) return status;
        offset += static_cast<int64_t>(b.cut);
        progress.Set(offset);
        // this block's bytes are done with: the one after the next goes there
        readAfter(next, b);
    }
    done = true;
    return 0;
}

void CsvScan::ParsePiece(CsvPiece& p) const {
    p.stats.assign(m_chosen.size(), FieldStats());
    p.kept = std::make_shared<KeptRows>();
    p.kept->columns.resize(m_chosen.size());
    // a quoted cell may hold a line end: the block is the reader's, each thread looking at its piece
    if (std::memchr(p.begin, '"', static_cast<size_t>(p.end - p.begin)) != nullptr) {
        p.quoted = true;
        return;
    }
    std::vector<ParsedValues>& values = *p.scratch;
    values.resize(m_chosen.size());
    for (ParsedValues& v : values) v.clear();
    std::vector<std::string_view> cells;
    DateCache dates;
    const char delimiter = m_delimiter;
    int64_t line = 0;
    for (const char* at = p.begin; at < p.end;) {
        // cells are short: one plain loop over the record beats a call per cell
        cells.clear();
        const char* c = at;
        const char* stop = at;
        for (; stop < p.end; ++stop) {
            const char ch = *stop;
            if (ch == delimiter) {
                cells.emplace_back(c, static_cast<size_t>(stop - c));
                c = stop + 1;
            } else if (ch == '\n' || ch == '\r') {
                break;
            }
        }
        const char* next = stop;
        if (next < p.end) next += (*next == '\r' && next + 1 < p.end && next[1] == '\n') ? 2 : 1;
        const int64_t here = line;
        if (next != stop) ++line;
        if (stop == at) {  // a blank line holds no record
            at = next;
            continue;
        }
        cells.emplace_back(c, static_cast<size_t>(stop - c));
        at = next;
        if (p.rowCount == 64) {
            // room for the rest, as the first rows' length says, so that the lists seldom grow
            const double perRow = static_cast<double>(at - p.begin) / 64.0;
            const size_t guess = static_cast<size_t>(static_cast<double>(p.end - at) / perRow * 1.05) + 80;
            for (size_t f = 0; f < m_chosen.size(); ++f) values[f].reserve(guess * m_chosen[f]->columns.size());
        }
        KeyRun row;
        row.line = here;
        row.count = 1;
        // lines are counted from 1 in messages: `here` is the piece's own, added to later
        const int64_t shown = here + 1;
        if (!CheckCells(shown, cells, p.fault) || !RowKeysAt(shown, cells, row.keys, row.fid, dates, p.fault)) {
            p.failed = true;
            p.fault.line = here;
            break;
        }
        bool good = true;
        for (size_t fi = 0; fi < m_chosen.size() && good; ++fi) {
            const CsvField& f = *m_chosen[fi];
            for (size_t k = 0; k < f.columns.size(); ++k)
                if (!ScanCell(shown, f, p.stats[fi], k, cells[static_cast<size_t>(f.columns[k])], &values[fi], p.rounded,
                              p.fault)) {
                    good = false;
                    break;
                }
        }
        if (!good) {
            // the serial pass checks the row's place before its cells
            p.failed = p.afterKeys = true;
            p.fault.line = here;
            p.runs.push_back(row);
            break;
        }
        ++p.rowCount;
        if (!p.runs.empty()) {
            KeyRun& last = p.runs.back();
            if (last.keys.number == row.keys.number && last.keys.type == row.keys.type &&
                last.keys.flight == row.keys.flight && last.keys.date == row.keys.date &&
                int64_t(last.fid) + last.count == row.fid && last.line + last.count == here) {
                ++last.count;
                continue;
            }
        }
        p.runs.push_back(row);
    }
    if (!p.failed) p.lines = line;
    // the values made compact here, on the piece's own thread; in memory
    // of their own when they go on to the file, which gives it back
    KeptArena* arena = p.arena;
    if (m_kept->spilling()) {
        p.kept->own.reset(new KeptArena(size_t(1) << 20));
        arena = p.kept->own.get();
    }
    for (size_t f = 0; f < m_chosen.size(); ++f) {
        const size_t n = std::min(values[f].size(), static_cast<size_t>(p.rowCount) * m_chosen[f]->columns.size());
        Compact(values[f].data(), n, *arena, p.kept->columns[f]);
    }
}
