/*
 * Packs parsed doubles into the smallest form that returns them bit for bit, keeps them in memory
 * or in an unnamed file, and unpacks them as a host type on request. Compact scans a column, picks
 * a form and fills it from a KeptArena; Add then appends runs of such rows as segments, moving new
 * blocks to disk through Spill once the budget would be passed. Read finds the segments covering a
 * row range and converts their values, fetching spilled ones through ReadBack. Add, AddGap and
 * Read share one row count, and Spill and ReadBack share one file position, so each seeks before
 * it transfers.
 */
#include "cli/csv_values.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "cli/text.h"
#include "client/save_file.h"
#include "host/records.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

#if defined(__linux__)
// Both the smallest request that gets huge pages and the alignment it is given; an arena's default
// chunk of 4 MiB is above it.
const size_t HUGE_PAGE = size_t(2) << 20;
#endif
// what a read of the values on disk takes at once
const int64_t READ_WINDOW = int64_t(1) << 20;

// Comparing bits and not values tells -0 from 0, which == calls equal, and lets a NaN match
// itself, which == never does.
uint64_t Bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The cast is unchecked, so Compact must first have proved that every value survives it. The form
// is Compact's to set; only bytes and size are filled in here.
template <class S>
void Pack(const double* v, size_t n, KeptArena& arena, KeptColumn& out) {
    unsigned char* at = arena.Take(n * sizeof(S));
    out.bytes = at;
    out.size = n * sizeof(S);
    for (size_t i = 0; i < n; ++i, at += sizeof(S)) {
        const S s = static_cast<S>(v[i]);
        std::memcpy(at, &s, sizeof s);
    }
}

// Values of form S stored as T, each through the double it stands for, as
// a value parsed is stored.
template <class S, class T>
void Unpack(const unsigned char* from, size_t n, unsigned char* to) {
    if (std::is_same<S, T>::value) {
        std::memcpy(to, from, n * sizeof(S));
        return;
    }
    // Copied through memcpy because `from` may be unaligned: columns lie end to end in the file,
    // so doubles after a 3-byte Int8 column start at an offset of 3 from it. The cast to T checks
    // no range, so the type asked for must be able to hold the values.
    for (size_t i = 0; i < n; ++i) {
        S s;
        std::memcpy(&s, from + i * sizeof(S), sizeof s);
        const T t = static_cast<T>(static_cast<double>(s));
        std::memcpy(to + i * sizeof(T), &t, sizeof t);
    }
}

// Turns the run-time host type into the template argument of Unpack; false for a type not listed,
// with nothing written.
template <class S>
bool UnpackAs(int type, const unsigned char* from, size_t n, unsigned char* to) {
    switch (type) {
    case HT_INT8: Unpack<S, int8_t>(from, n, to); return true;
    case HT_UINT8: Unpack<S, uint8_t>(from, n, to); return true;
    case HT_INT16: Unpack<S, int16_t>(from, n, to); return true;
    case HT_UINT16: Unpack<S, uint16_t>(from, n, to); return true;
    case HT_INT32: Unpack<S, int32_t>(from, n, to); return true;
    case HT_UINT32: Unpack<S, uint32_t>(from, n, to); return true;
    case HT_FLOAT32: Unpack<S, float>(from, n, to); return true;
    case HT_FLOAT64: Unpack<S, double>(from, n, to); return true;
    default: return false;
    }
}

// These sizes must agree with the types Compact hands to Pack and Read hands to UnpackAs, since
// Read computes byte offsets from them. The default serves Double.
size_t FormBytes(KeptForm form) {
    switch (form) {
    case KeptForm::Int8: return 1;
    case KeptForm::Int16: return 2;
    case KeptForm::Int32: return 4;
    case KeptForm::Float: return 4;
    default: return 8;
    }
}

}  // namespace

void* LargeMemory(size_t bytes) {
#if defined(__linux__)
    if (bytes >= HUGE_PAGE) {
        void* p = nullptr;
        if (posix_memalign(&p, HUGE_PAGE, bytes) != 0) return nullptr;
        // Only advice: its result is ignored, because the memory is usable with ordinary pages
        // too.
        madvise(p, bytes, MADV_HUGEPAGE);
        return p;
    }
#endif
    // malloc(0) may return null, which callers would take for a lack of memory, so at least one
    // byte is asked for.
    return std::malloc(bytes > 0 ? bytes : 1);
}

KeptArena::~KeptArena() {
    for (const Chunk& c : m_chunks) std::free(c.data);
}

unsigned char* KeptArena::Take(size_t bytes) {
    // Rounds up to a multiple of 16, so that each piece starts at a multiple of 16 within its
    // chunk: 20 becomes 35, then 32.
    bytes = (bytes + 15) & ~size_t(15);
    if (m_chunks.empty() || m_chunks.back().size - m_chunks.back().used < bytes) {
        // a column larger than a quarter of a chunk has one of its own
        const size_t size = bytes > m_chunkBytes / 4 ? bytes : m_chunkBytes;
        m_chunks.reserve(m_chunks.size() + 1);  // so that no chunk is lost to a throw
        void* p = LargeMemory(size);
        if (p == nullptr) throw std::bad_alloc();
        const Chunk chunk = {static_cast<unsigned char*>(p), size, 0};
        // the largest free room stays last
        if (!m_chunks.empty() && size == bytes) {
            // With 4 MiB chunks and 1 MiB left in the last, a column of 1.5 MiB gets a chunk of
            // exactly its size, placed before the last one and marked full. Later small columns go
            // on filling the remaining 1 MiB.
            m_chunks.insert(m_chunks.end() - 1, chunk);
            m_chunks[m_chunks.size() - 2].used = bytes;
            return chunk.data;
        }
        m_chunks.push_back(chunk);
    }
    Chunk& c = m_chunks.back();
    unsigned char* at = c.data + c.used;
    c.used += bytes;
    return at;
}

// Only ever adds arenas, and those already made keep their address. It may reallocate the vector
// that arena() indexes, so it has to be done before threads ask for theirs.
void KeptValues::MakeArenas(size_t count) {
    while (m_arenas.size() < count) m_arenas.emplace_back(new KeptArena);
}

// Integer forms are tried before Float, and Double takes the rest. For example, 1 and 300 give hi
// = 300 and so Int16; 0.5 gives Float; 0.1 changes when passed through a float and gives Double.
// One misfit value decides for the whole column. An empty column ends as Int8 with size 0.
void Compact(const double* v, size_t n, KeptArena& arena, KeptColumn& out) {
    bool asInt = true, asFloat = true;
    // Starting both at 0 cannot widen the form chosen, as 0 lies in the range of each integer
    // form.
    int32_t lo = 0, hi = 0;
    for (size_t i = 0; i < n && (asInt || asFloat); ++i) {
        const double x = v[i];
        const uint64_t bits = Bits(x);
        if (asInt) {
            // the range first: a cast of a double beyond it is undefined
            if (x >= -2147483648.0 && x <= 2147483647.0) {
                const int32_t k = static_cast<int32_t>(x);
                // A fraction is cut off by the cast, and -0 comes back as 0; both show up as
                // different bits.
                if (Bits(static_cast<double>(k)) != bits) asInt = false;
                else lo = std::min(lo, k), hi = std::max(hi, k);
            } else {
                asInt = false;
            }
        }
        if (asFloat) {
            // Casting a finite double beyond float's range is undefined, so it is ruled out first.
            // Infinities go on to the cast, which keeps them.
            if (std::isfinite(x) && std::fabs(x) > FLT_MAX) asFloat = false;
            else if (Bits(static_cast<double>(static_cast<float>(x))) != bits) asFloat = false;
        }
    }
    if (asInt && lo >= INT8_MIN && hi <= INT8_MAX) out.form = KeptForm::Int8, Pack<int8_t>(v, n, arena, out);
    else if (asInt && lo >= INT16_MIN && hi <= INT16_MAX) out.form = KeptForm::Int16, Pack<int16_t>(v, n, arena, out);
    else if (asInt) out.form = KeptForm::Int32, Pack<int32_t>(v, n, arena, out);
    else if (asFloat) out.form = KeptForm::Float, Pack<float>(v, n, arena, out);
    else out.form = KeptForm::Double, Pack<double>(v, n, arena, out);
}

KeptValues::~KeptValues() {
    // The file has no name left in its directory, so closing it also gives back its disk space.
    if (m_file != nullptr) std::fclose(m_file);
}

// An empty path means no file is ever tried, whatever the budget.
void KeptValues::Budget(uint64_t bytes, const std::string& path) {
    m_budget = bytes;
    m_beside = path;
}

namespace {

// A file for values, gone from its directory as soon as it is made.
std::FILE* ValuesFile(const std::string& beside) {
#if defined(_WIN32)
    (void)beside;
    return std::tmpfile();
#else
    // mkstemp writes the name it chose over the X's, so it needs a string of its own to change.
    std::string path = beside + ".values-XXXXXX";
    int fd;
    {
        // a signal between the two would leave the file in the directory
        const gbnclient::CleanUpSignalsHeld held;
        fd = mkstemp(&path[0]);
        // The open descriptor keeps the file usable after its name is removed.
        if (fd >= 0) unlink(path.c_str());
    }
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, "w+b");
    // fdopen takes over the descriptor only when it succeeds.
    if (f == nullptr) close(fd);
    return f;
#endif
}

// Offsets are 64-bit on Windows too, where fseek's long has only 32 bits.
bool SeekTo(std::FILE* f, int64_t at) {
#if defined(_WIN32)
    return _fseeki64(f, at, SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0;
#endif
}

uint64_t BytesOf(const KeptRows& rows) {
    uint64_t n = 0;
    for (const KeptColumn& c : rows.columns) n += c.size;
    return n;
}

}  // namespace

// Copies the column descriptors but not `own`, so the result holds no value memory. Each column is
// appended in turn: with 1000 bytes in the file, columns of 80 and 40 bytes get offsets 1000 and
// 1080, and the next block starts at 1120.
std::shared_ptr<const KeptRows> KeptValues::Spill(const KeptRows& rows) {
    std::shared_ptr<KeptRows> onDisk = std::make_shared<KeptRows>();
    onDisk->columns = rows.columns;
    // ReadBack may have moved the position, and a stream open for both needs a seek between
    // reading and writing.
    if (!SeekTo(m_file, m_fileBytes)) {
        m_error = std::strerror(errno);
        return nullptr;
    }
    for (KeptColumn& c : onDisk->columns) {
        if (c.size > 0 && std::fwrite(c.bytes, 1, c.size, m_file) != c.size) {
            m_error = std::strerror(errno);
            return nullptr;
        }
        c.bytes = nullptr;
        c.at = m_fileBytes;
        m_fileBytes += static_cast<int64_t>(c.size);
    }
    return onDisk;
}

bool KeptValues::Add(const std::shared_ptr<const KeptRows>& rows, int64_t first, int64_t count) {
    if (count <= 0) return true;
    std::shared_ptr<const KeptRows> kept = rows;
    // m_lastAdded holds a reference, so a new block cannot turn up at the same address and be
    // mistaken for this one.
    if (rows == m_lastAdded) {
        kept = m_lastKept;
    } else {
        const uint64_t bytes = BytesOf(*rows);
        // The min keeps the unsigned subtraction from wrapping. With a budget of 100 and 90 in
        // memory, a block of 20 exceeds the 10 left and opens the file. From then on every new
        // block is spilled, however small, while earlier ones stay in memory.
        if (m_file == nullptr && bytes > m_budget - std::min(m_budget, m_inMemory) && !m_beside.empty()) {
            m_file = ValuesFile(m_beside);
            // without a file the values stay in memory, as they would have
            m_beside.clear();
            // Relaxed is enough, as the flag publishes no other data; rows built before a thread
            // sees it are spilled by Add just the same.
            if (m_file != nullptr) m_spilling.store(true, std::memory_order_relaxed);
        }
        if (m_file != nullptr) {
            kept = Spill(*rows);
            if (!kept) return false;
        } else {
            m_inMemory += bytes;
        }
        m_lastAdded = rows;
        m_lastKept = kept;
    }
    // rows that follow the last ones of the same block extend them
    if (!m_segments.empty()) {
        Segment& last = m_segments.back();
        // Compares with `kept`, not `rows`, because a spilled block's segments point to its
        // on-disk copy. A gap's null rows never match, so rows after a gap start a new segment.
        if (last.rows == kept && last.from + last.count == first) {
            last.count += count;
            m_rows += count;
            return true;
        }
    }
    m_segments.push_back({m_rows, count, kept, first});
    m_rows += count;
    return true;
}

bool KeptValues::Finish() {
    // fwrite may only have filled the stream's buffer, so a full disk can first show here.
    if (m_file == nullptr || std::fflush(m_file) == 0) return true;
    m_error = std::strerror(errno);
    return false;
}

// The pointer returned lasts until the next call, which may refill or move the buffer. Though
// const, this changes the buffer and the file position, so spilled values must be read by one
// thread at a time. The file is only appended to, so buffered bytes do not go stale.
const unsigned char* KeptValues::ReadBack(int64_t at, size_t bytes) const {
    if (m_file == nullptr || at < 0 || static_cast<uint64_t>(at) + bytes > static_cast<uint64_t>(m_fileBytes)) return nullptr;
    // the lines of a block ask for its columns in turn: one read takes them all
    if (at < m_readAt || at + static_cast<int64_t>(bytes) > m_readAt + static_cast<int64_t>(m_readBytes)) {
        // At least the bytes asked for, up to READ_WINDOW, but not past the end of the file: 4 kB
        // wanted with 300 kB left reads 300 kB.
        const size_t window = static_cast<size_t>(
            std::min<int64_t>(m_fileBytes - at, std::max<int64_t>(static_cast<int64_t>(bytes), READ_WINDOW)));
        if (m_readBuffer.size() < window) m_readBuffer.resize(window);
        // Cleared before the read, so that a failed one does not leave overwritten bytes counted
        // as valid.
        m_readBytes = 0;
        if (!SeekTo(m_file, at) || std::fread(m_readBuffer.data(), 1, window, m_file) != window) return nullptr;
        m_readAt = at;
        m_readBytes = window;
    }
    return m_readBuffer.data() + (at - m_readAt);
}

void KeptValues::AddGap(int64_t count) {
    if (count <= 0) return;
    // Null rows mark a gap; adjoining gaps merge into one segment.
    if (!m_segments.empty() && !m_segments.back().rows) {
        m_segments.back().count += count;
    } else {
        m_segments.push_back({m_rows, count, nullptr, 0});
    }
    m_rows += count;
}

// When this returns false, `out` may already hold the values of earlier segments.
bool KeptValues::Read(size_t field, int64_t first, int64_t count, int type, unsigned char* out) const {
    if (field >= m_widths.size() || first < 0 || count < 0 || first + count > m_rows) return false;
    if (count == 0) return true;
    const size_t width = m_widths[field], bytes = static_cast<size_t>(HostTypeBytes(type));
    // the segment holding `first`
    size_t s = static_cast<size_t>(std::upper_bound(m_segments.begin(), m_segments.end(), first,
                                                    [](int64_t r, const Segment& seg) { return r < seg.start; }) -
                                   m_segments.begin());
    if (s == 0) return false;
    --s;
    int64_t row = first;
    const int64_t end = first + count;
    for (; row < end; ++s) {
        if (s >= m_segments.size()) return false;
        const Segment& seg = m_segments[s];
        // Takes what this segment has of the range: rows 3 to 8 over segments starting at 0, 5 and
        // 7 are read as 2, 2 and 2 rows.
        const int64_t from = row - seg.start, n = std::min(end, seg.start + seg.count) - row;
        if (from < 0 || n <= 0) return false;
        const size_t values = static_cast<size_t>(n) * width;
        if (!seg.rows) {
            // only a real type holds a gap; zeros in any other cannot be reached
            if (type == HT_FLOAT32) {
                const float nan = std::numeric_limits<float>::quiet_NaN();
                for (size_t i = 0; i < values; ++i) std::memcpy(out + i * sizeof nan, &nan, sizeof nan);
            } else if (type == HT_FLOAT64) {
                const double nan = std::numeric_limits<double>::quiet_NaN();
                for (size_t i = 0; i < values; ++i) std::memcpy(out + i * sizeof nan, &nan, sizeof nan);
            } else {
                std::memset(out, 0, values * bytes);
            }
        } else {
            if (field >= seg.rows->columns.size()) return false;
            const KeptColumn& c = seg.rows->columns[field];
            const size_t size = FormBytes(c.form);
            // Byte offset within the column: block row 5 of a field with 3 Int16 values a row
            // starts at 5 * 3 * 2 = 30.
            const size_t at = static_cast<size_t>(seg.from + from) * width * size;
            // Refuses a segment that claims more rows than its block's column holds.
            if (at + values * size > c.size) return false;
            const unsigned char* src;
            if (c.bytes != nullptr) {
                src = c.bytes + at;
            } else {
                src = ReadBack(c.at + static_cast<int64_t>(at), values * size);
                if (src == nullptr) return false;
            }
            bool known = false;
            switch (c.form) {
            case KeptForm::Int8: known = UnpackAs<int8_t>(type, src, values, out); break;
            case KeptForm::Int16: known = UnpackAs<int16_t>(type, src, values, out); break;
            case KeptForm::Int32: known = UnpackAs<int32_t>(type, src, values, out); break;
            case KeptForm::Float: known = UnpackAs<float>(type, src, values, out); break;
            case KeptForm::Double: known = UnpackAs<double>(type, src, values, out); break;
            }
            if (!known) return false;
        }
        // `out` advances by the size of the host type, not of the kept form.
        out += values * bytes;
        row += n;
    }
    return true;
}
