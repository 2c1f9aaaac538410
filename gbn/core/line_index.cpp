// The index of the lines: each line's entry, the flights they make, and
// the hand-off from the walkers of a large file's regions.
#include <algorithm>
#include <cinttypes>
#include <memory>
#include <new>
#include <vector>

#include "gbn/core/detail/flights.h"
#include "gbn/core/detail/line_list.h"
#include "gbn/core/detail/line_walk.h"
#include "gbn/core/detail/read_window.h"
#include "gbn/core/detail/records.h"
#include "gbn/core/detail/region_walker.h"
#include "gbn/core/file.h"
#include "gbn/core/threads.h"

namespace gbn {
namespace core {

namespace {

// A long file's line list takes a fresh piece every thousand lines, and
// the first touch of each of its pages costs the walk a fault: a thread
// beside it makes the next pieces, so that they are ready when needed.
std::unique_ptr<Line[]> MakePiece() { return std::unique_ptr<Line[]>(new (std::nothrow) Line[LineList::PIECE]); }

}  // namespace

class File::Indexer {
public:
    Indexer(File& file, const OpenOptions& options, Error& error)
        : m_file(file),
          m_options(options),
          m_error(error),
          m_plan(file.m_channels),
          m_lineLimit(options.maxLines < INT32_MAX ? options.maxLines : INT32_MAX),
          m_flights(file.m_flights) {}

    bool Run();

private:
    enum class HandOff { WALK, ENDED, FAILED };
    bool Place(Line& entry, int lineIndex);
    bool Take(Line& entry);
    void SplitInto(int64_t from);
    HandOff TakeRegion(RegionWalker& r, int64_t& pos);

    File& m_file;
    const OpenOptions& m_options;
    Error& m_error;
    WalkPlan m_plan;
    const int64_t m_lineLimit;
    FlightJoiner m_flights;
    MakeAhead<std::unique_ptr<Line[]>> m_pieces{2, &MakePiece};
    // the walk from the start has the first region; until it splits, that
    // is the whole file
    std::vector<int64_t> m_bounds;
    std::vector<std::unique_ptr<RegionWalker>> m_regions;
};

// A line found, by this walk or a region's, takes its place after the
// lines before it: `lineIndex` is the index it will have.
bool File::Indexer::Place(Line& entry, int lineIndex) {
    entry.firstRow = m_file.m_rows;
    m_file.m_rows += entry.rows;
    if (m_file.m_rows > m_options.maxRows) {
        return Refuse(m_error, ERR_NOT_GBN, entry.position, lineIndex, -1, "the lines hold more than %" PRId64 " fids",
                      m_options.maxRows);
    }
    entry.flightIndex = m_flights.Join(entry, lineIndex);
    return true;
}

bool File::Indexer::Take(Line& entry) {
    LineListWriter lines(m_file.m_lines);
    if (!Place(entry, static_cast<int>(m_file.m_lines.size()))) return false;
    if (lines.NeedsPiece()) {
        if (m_file.m_lines.size() > 0) m_pieces.Start();
        if (std::unique_ptr<Line[]> piece = m_pieces.Take()) lines.AddPiece(std::move(piece));
    }
    lines.push_back(entry);
    return true;
}

// A large file is cut into regions, each but the first walked ahead by
// a thread of its own, and this walk takes a region's lines as soon as
// it arrives at one of them, so that what is found, and every fault,
// is what one walk from the start finds. Only once this walk has gone
// some way: a small file costs nothing more.
void File::Indexer::SplitInto(int64_t from) {
    const OpenOptions& options = m_options;
    ByteSource* first = options.moreSources();
    if (first == nullptr) return;
    const int64_t end = FindEnd(*first, from, 2 * options.regionBytes, std::min<int64_t>(options.regionBytes, 64 * 1024));
    if (end < 0) return;
    const int64_t span = end - from;
    // the caller's count of threads has counted the cores already
    const int64_t n = ThreadsFor(span, options.regionBytes, options.maxWalkers, options.maxWalkers);
    std::vector<ByteSource*> sources;
    for (int64_t k = 1; k < n; ++k) {
        ByteSource* s = k == 1 ? first : options.moreSources();
        if (s == nullptr) break;
        sources.push_back(s);
    }
    const int64_t count = static_cast<int64_t>(sources.size()) + 1;
    if (count < 2) return;
    m_bounds.assign(1, from);
    for (int64_t k = 1; k < count; ++k) m_bounds.push_back(from + span / count * k);
    m_bounds.push_back(INT64_MAX);
    for (size_t k = 1; k < static_cast<size_t>(count); ++k) {
        // held before the list grows, so that a list that cannot grow frees it
        std::unique_ptr<RegionWalker> walker(
            new RegionWalker(m_file.m_channels, *sources[k - 1], m_bounds[k], m_bounds[k + 1], end, options.linesIndexed,
                             options.progress));
        if (!walker->Start()) walker.reset();
        m_regions.push_back(std::move(walker));
    }
}

// Into the region of `r`: its lines, from the one this walk has arrived
// at, if it found that one, placed where they are and taken whole.
File::Indexer::HandOff File::Indexer::TakeRegion(RegionWalker& r, int64_t& pos) {
    r.Join();
    std::vector<Line>& found = r.lines();
    const auto at =
        std::lower_bound(found.begin(), found.end(), pos, [](const Line& l, int64_t p) { return l.position < p; });
    if (at == found.end() || at->position != pos) return HandOff::WALK;
    const LineList& lines = m_file.m_lines;
    const size_t from = static_cast<size_t>(at - found.begin());
    bool placed = true;
    for (size_t j = from; j < found.size() && placed; ++j) {
        const int lineIndex = static_cast<int>(lines.size() + (j - from));
        if (lineIndex >= m_lineLimit) {
            TooManyLines(m_error, m_lineLimit, found[j].position, lineIndex);
            placed = false;
        } else {
            placed = Place(found[j], lineIndex);
        }
        if (!placed) found.resize(j);
    }
    LineListWriter(m_file.m_lines).Adopt(std::move(found), from);
    if (!placed) return HandOff::FAILED;
    pos = r.end();
    return r.ended() ? HandOff::ENDED : HandOff::WALK;
}

bool File::Indexer::Run() {
    const OpenOptions& options = m_options;
    const LineList& lines = m_file.m_lines;
    ReadWindow& window = *m_file.m_window;
    m_bounds = {m_file.m_dataOffset, INT64_MAX};
    m_regions.resize(1);
    const int64_t splitAt = m_file.m_dataOffset + std::min<int64_t>(options.regionBytes, int64_t(1) << 20);
    int64_t pos = m_file.m_dataOffset;
    size_t region = 0;
    Line entry;
    bool mayStillSplit = options.moreSources && options.maxWalkers > 1 && options.regionBytes > 0;
    for (;;) {
        if (mayStillSplit && pos >= splitAt) {
            mayStillSplit = false;
            SplitInto(pos);
        }
        while (pos >= m_bounds[region + 1]) {
            ++region;
            RegionWalker* r = m_regions[region].get();
            if (r == nullptr) continue;
            const HandOff h = TakeRegion(*r, pos);
            if (h == HandOff::FAILED) return false;
            if (h == HandOff::ENDED) return true;
        }
        int last = 0;
        const int64_t over = static_cast<int64_t>(lines.size()) >= m_lineLimit ? m_lineLimit : -1;
        const Walked w = WalkLine(window, m_plan, pos, static_cast<int>(lines.size()), over, entry, last, m_error);
        if (w == Walked::END) break;
        if (w == Walked::FAILED) return false;
        if (!Take(entry)) return false;
        if (lines.size() % 16 == 0) {
            if (options.linesIndexed != nullptr) options.linesIndexed->fetch_add(16, std::memory_order_relaxed);
            if (options.progress != nullptr) options.progress->Add(16);
        }
        pos = entry.end;
        if (last == GBN_REC_END || last == -1) break;
    }
    return true;
}

int DefaultWalkers() { return ThreadsFor(0, 0, 4); }

bool File::IndexLines(Error& error, const OpenOptions& options) {
    return OrNoMemory(error, [&]() -> bool {
        error.Clear();
        if (m_source == nullptr || m_layout.size() != m_channels.size()) {
            return Refuse(error, ERR_ARGUMENT, -1, -1, -1, "the record formats have not been read");
        }
        LineListWriter(m_lines).clear();
        m_flights.clear();
        m_rows = 0;
        m_loader.reset();  // what its window holds may be old
        if (!m_window) m_window.reset(new ReadWindow(*m_source));
        m_window->Forget();
        Indexer indexer(*this, options, error);
        return indexer.Run();
    });
}

}  // namespace core
}  // namespace gbn
