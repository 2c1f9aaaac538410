// The first pass over a CSV file on every core: a block of the file at a
// time, cut at line ends into as many pieces as threads, each piece's rows
// parsed and their cells judged on a thread of its own; then, in file
// order, what only one thread may do: the lines, fids and flights, the
// values kept, and the first error, said where the serial pass says it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "cli/csv_convert.h"
#include "cli/report.h"
#include "gbn/core/threads.h"


namespace {

const size_t BLOCK_BYTES = size_t(32) << 20;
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

struct RowKey {
    CsvLine keys;
    int32_t fid;
    int64_t line;  // within the piece, from 0
};

// What one thread found in its piece.
struct CsvPiece {
    const char* begin = nullptr;
    const char* end = nullptr;
    std::vector<RowKey> rows;
    std::vector<FieldStats> stats;
    std::vector<std::vector<double>> values;  // per chosen field, its rows' values
    int64_t rounded = 0;
    int64_t lines = 0;    // line ends in the piece
    bool failed = false;  // `fault` stands after the rows kept
    bool afterKeys = false;  // and its row's keys are the last row's
    Fault fault;
};

// A block of the file and its pieces, parsed on threads of their own while
// the block before it is taken in file order. Its threads are joined
// before it is used, and always by the destructor.
struct CsvBatch {
    std::vector<char> block;
    std::vector<CsvPiece> pieces;
    std::vector<std::thread> workers;
    size_t size = 0;  // bytes read into the block
    size_t cut = 0;   // bytes of whole records, parsed
    bool quoted = false;
    bool readError = false;

    CsvBatch() = default;
    CsvBatch(const CsvBatch&) = delete;
    CsvBatch& operator=(const CsvBatch&) = delete;
    ~CsvBatch() { Join(); }
    void Join() {
        for (std::thread& w : workers) w.join();
        workers.clear();
    }
};

// Reads the next block after `carried` bytes of the last one, cuts it at
// record ends into a piece a thread and starts their parsing; a block of
// no bytes is the end.
void CsvScan::StartBatch(std::FILE* in, CsvBatch& b, const char* carried, size_t kept, size_t blockBytes, bool& eof,
                         unsigned threads) const {
    b.Join();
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
    if (b.cut == 0) return;
    // a quoted cell may hold a line end: such a block is the reader's
    if (std::memchr(b.block.data(), '"', b.cut) != nullptr) {
        b.quoted = true;
        return;
    }
    const char* data = b.block.data();
    b.pieces.assign(threads, CsvPiece());
    size_t from = 0;
    for (unsigned t = 0; t < threads; ++t) {
        const size_t to = t + 1 == threads ? b.cut : NextRecord(data, std::max(from, b.cut * (t + 1) / threads), b.cut);
        b.pieces[t].begin = data + from, b.pieces[t].end = data + std::max(from, to);
        from = std::max(from, to);
    }
    for (unsigned t = 0; t < threads; ++t) b.workers.emplace_back([this, &b, t] { ParsePiece(b.pieces[t]); });
}

// In file order, what one thread may do with a parsed block: the keys, the
// values kept, the first error.
int CsvScan::TakeBatch(CsvBatch& b, int64_t& line, int64_t& rows) {
    for (CsvPiece& p : b.pieces) {
        for (size_t f = 0; f < m_chosen.size(); ++f) m_chosen[f]->Add(p.stats[f], line - 1);
        m_rounded += p.rounded;
        // the values go over in runs: a gap's NaN stand between two
        size_t run = 0;
        auto flush = [&](size_t upTo) {
            if (!m_cached) return;
            for (size_t f = 0; f < m_chosen.size(); ++f) {
                const size_t n = m_chosen[f]->columns.size();
                const auto first = p.values[f].begin() + static_cast<std::ptrdiff_t>(run * n);
                m_cache[f].insert(m_cache[f].end(), first, first + static_cast<std::ptrdiff_t>((upTo - run) * n));
            }
        };
        const size_t whole = p.rows.size() - (p.afterKeys ? 1 : 0);
        for (size_t i = 0; i < p.rows.size(); ++i) {
            const RowKey& r = p.rows[i];
            int64_t gap = 0;
            if (int status = ScanKeys(line + r.line, r.keys, r.fid, gap)) return status;
            if (i == whole) break;
            if (gap > 0) flush(i), run = i;
            const bool wasCached = m_cached;
            if (int status = KeepRow(line + r.line, gap, rows)) return status;
            if (wasCached && !m_cached) run = i;
        }
        flush(whole);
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
    // two blocks: the next is read and parsed while this one is taken in order
    CsvBatch batches[2];
    bool eof = false, first = true;
    StartBatch(in, batches[0], nullptr, 0, blockBytes, eof, threads);
    for (int now = 0;; now = 1 - now) {
        CsvBatch& b = batches[now];
        b.Join();
        if (b.readError) return Fail(m_name, "read error");
        if (b.size == 0) break;
        if (b.quoted) {
            if (!csv.Seek(offset, line)) return Fail(m_name, "cannot be read again");
            return 0;
        }
        CsvBatch& next = batches[1 - now];
        if (b.cut < b.size || !eof) StartBatch(in, next, b.block.data() + b.cut, b.size - b.cut, blockBytes, eof, threads);
        else next.size = 0, next.readError = next.quoted = false;
        // room for the values kept, from the rows of the first block
        if (first && m_cached) {
            size_t found = 0;
            for (const CsvPiece& p : b.pieces) found += p.rows.size();
            const double scale = static_cast<double>(csv.size()) / static_cast<double>(b.cut) * 1.02;
            for (size_t f = 0; f < m_chosen.size(); ++f)
                m_cache[f].reserve(std::min<size_t>(m_budget, static_cast<size_t>(static_cast<double>(found) * scale) *
                                                                   m_chosen[f]->columns.size()));
        }
        first = false;
        if (int status = TakeBatch(b, line, rows)) return status;
        offset += static_cast<int64_t>(b.cut);
        progress.Set(offset);
    }
    done = true;
    return 0;
}

void CsvScan::ParsePiece(CsvPiece& p) const {
    p.stats.assign(m_chosen.size(), FieldStats());
    p.values.assign(m_chosen.size(), std::vector<double>());
    // about one row in fifty bytes, so that the lists seldom grow
    const size_t guess = static_cast<size_t>(p.end - p.begin) / 50 + 16;
    p.rows.reserve(guess);
    for (size_t f = 0; f < m_chosen.size(); ++f) p.values[f].reserve(guess * m_chosen[f]->columns.size());
    std::vector<std::string_view> cells;
    DateCache dates;
    const char delimiter = m_delimiter;
    int64_t line = 0;
    for (const char* at = p.begin; at < p.end;) {
        const char* stop = at;
        while (stop < p.end && *stop != '\n' && *stop != '\r') ++stop;
        const char* next = stop;
        if (next < p.end) next += (*next == '\r' && next + 1 < p.end && next[1] == '\n') ? 2 : 1;
        const int64_t here = line;
        if (next != stop) ++line;
        if (stop == at) {  // a blank line holds no record
            at = next;
            continue;
        }
        // cells are short: a plain loop beats a call per cell
        cells.clear();
        const char* c = at;
        for (const char* i = at; i < stop; ++i)
            if (*i == delimiter) {
                cells.emplace_back(c, static_cast<size_t>(i - c));
                c = i + 1;
            }
        cells.emplace_back(c, static_cast<size_t>(stop - c));
        at = next;
        RowKey row;
        // lines are counted from 1 in messages: `here` is the piece's own, added to later
        const int64_t shown = here + 1;
        if (!CheckCells(shown, cells, p.fault) || !RowKeysAt(shown, cells, row.keys, row.fid, dates, p.fault)) {
            p.failed = true;
            p.fault.line = here;
            return;
        }
        for (size_t fi = 0; fi < m_chosen.size(); ++fi) {
            const CsvField& f = *m_chosen[fi];
            for (size_t k = 0; k < f.columns.size(); ++k)
                if (!ScanCell(shown, f, p.stats[fi], k, cells[static_cast<size_t>(f.columns[k])], &p.values[fi], p.rounded,
                              p.fault)) {
                    // the serial pass checks the row's place before its cells
                    p.failed = p.afterKeys = true;
                    p.fault.line = here;
                    row.line = here;
                    p.rows.push_back(row);
                    return;
                }
        }
        row.line = here;
        p.rows.push_back(row);
    }
    p.lines = line;
}
