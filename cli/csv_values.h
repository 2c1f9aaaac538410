// The values a CSV's first pass parsed, kept until the file is written:
// each run of rows of a field in the narrowest form that gives every value
// back as the very double it was (bit for bit: -0 and NaN too), so that
// they take about the room of the written file's own blocks.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <new>
#include <vector>

// Memory of at least `bytes`, which the system may back with huge pages
// where it is large: its first touch then costs a page fault for 2 MiB,
// not one for 4 kiB, which threads filling memory at once queue for. Null
// when there is none; given back by std::free.
void* LargeMemory(size_t bytes);

// For vectors of many megabytes: blocks of the input, values as parsed.
template <class T>
struct LargeAllocator {
    typedef T value_type;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = LargeMemory(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const LargeAllocator<U>&) const { return false; }
};

// Values as parsed, before they are made compact.
typedef std::vector<double, LargeAllocator<double>> ParsedValues;

enum class KeptForm : unsigned char { Int8, Int16, Int32, Float, Double };

struct KeptColumn {
    KeptForm form = KeptForm::Int8;
    const unsigned char* bytes = nullptr;  // in a KeptArena; null where on disk
    size_t size = 0;
    int64_t at = 0;  // where on disk: its offset in the file of values
};

// Memory for columns, taken from the system in large pieces (LargeMemory),
// so that a column costs no page fault of its own. Freed all at once with
// the arena. One thread's at a time.
class KeptArena {
public:
    explicit KeptArena(size_t chunkBytes = size_t(4) << 20) : m_chunkBytes(chunkBytes) {}
    ~KeptArena();
    KeptArena(const KeptArena&) = delete;
    KeptArena& operator=(const KeptArena&) = delete;
    // Throws std::bad_alloc, as a vector would.
    unsigned char* Take(size_t bytes);

private:
    struct Chunk {
        unsigned char* data;
        size_t size, used;
    };
    const size_t m_chunkBytes;
    std::vector<Chunk> m_chunks;
};

// Some rows of every field, a column each, `width` values a row.
struct KeptRows {
    std::vector<KeptColumn> columns;
    std::unique_ptr<KeptArena> own;  // their memory, where it is theirs alone
};

// The doubles of `count` values made a column.
void Compact(const double* values, size_t count, KeptArena& arena, KeptColumn& out);

// The values of every row, in memory up to a budget and beyond it in a
// file of their own, so that a convert's memory does not grow with its input.
class KeptValues {
public:
    // The values a row holds of each field.
    explicit KeptValues(std::vector<size_t> widths) : m_widths(std::move(widths)) {}
    ~KeptValues();
    KeptValues(const KeptValues&) = delete;
    KeptValues& operator=(const KeptValues&) = delete;
    // Past `bytes` in memory the values go to a file made beside `path`
    // and removed as soon as made, where one can be made (else they stay).
    void Budget(uint64_t bytes, const std::string& path);
    // Whether rows made now go to the file: their memory is then their own,
    // given back once they are there.
    bool spilling() const { return m_spilling.load(std::memory_order_relaxed); }
    // An arena for each of `count` threads, to fill their rows' columns from.
    void MakeArenas(size_t count);
    KeptArena& arena(size_t thread) { return *m_arenas[thread]; }

    // Rows `first` to `first + count - 1` of `rows`, after those added
    // before. False (why in error()) where the file cannot take them.
    bool Add(const std::shared_ptr<const KeptRows>& rows, int64_t first, int64_t count);
    const std::string& error() const { return m_error; }
    // Every row added: what waits on disk is there. False, why in error(), where not.
    bool Finish();
    // Rows --fill-gaps fills: NaN.
    void AddGap(int64_t count);
    int64_t rows() const { return m_rows; }

    // `count` rows from row `first` of a field, stored as the host type
    // `type`, at `out` (count x width values of that type). False where
    // the rows are not all there.
    bool Read(size_t field, int64_t first, int64_t count, int type, unsigned char* out) const;

private:
    struct Segment {
        int64_t start;  // its first row among all
        int64_t count;
        std::shared_ptr<const KeptRows> rows;  // none for a gap
        int64_t from;   // its first row within `rows`
    };
    std::vector<size_t> m_widths;
    std::vector<std::unique_ptr<KeptArena>> m_arenas;
    std::shared_ptr<const KeptRows> Spill(const KeptRows& rows);
    // `bytes` of the file at `at`, from what the last read took where it holds them; null where they cannot be read.
    const unsigned char* ReadBack(int64_t at, size_t bytes) const;

    std::vector<Segment> m_segments;
    int64_t m_rows = 0;
    uint64_t m_budget = UINT64_MAX, m_inMemory = 0;
    std::string m_beside;
    std::FILE* m_file = nullptr;  // the values past the budget
    int64_t m_fileBytes = 0;
    std::atomic<bool> m_spilling{false};
    // the rows last added and what was made of them, so that a block added in runs goes to the file once
    std::shared_ptr<const KeptRows> m_lastAdded, m_lastKept;
    mutable std::vector<unsigned char> m_readBuffer;
    mutable int64_t m_readAt = 0;
    mutable size_t m_readBytes = 0;
    std::string m_error;
};
