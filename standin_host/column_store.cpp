// The column store: one block per column, row size times row count, from the
// C heap, or for the fresh large columns of one SetRowCount a share of one
// mapping. Every size is checked before it is multiplied, and a failed
// allocation leaves the store as it was.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "standin_host/column_store.h"
#include "standin_host/resident_pages.h"

// A column holds `capacity` rows of room, of which the store's row count
// are in use; rows past those are not kept zero. `shared` is the mapping its
// block lies in, null for a heap block of its own.
struct KelmStore::Column {
    unsigned char* data;
    int64_t rowBytes;
    int64_t capacity;
    Shared* shared;
};

// One mapping on a huge page boundary, so that the columns in it are
// nearly all in huge pages where the system has them, rather than only the
// whole huge pages inside each column. Each column's share starts on a page
// of its own, so that one leaving can give its pages back.
struct KelmStore::Shared {
    void* base;
    int64_t mapped;
    int users;
};

namespace {

// Smaller blocks come from the heap, where calloc touches them anyway; from
// about here on the C library maps fresh pages of their own.
const int64_t PREFAULT_BYTES = 64 * 1024;

// rows x rowBytes in bytes, or -1 when it does not fit memory sizes.
int64_t BytesOf(int64_t rows, int64_t rowBytes) {
    if (rows < 0 || rowBytes < 0) return -1;
    if (rows != 0 && rowBytes > std::numeric_limits<int64_t>::max() / rows) return -1;
    const int64_t bytes = rows * rowBytes;
    if (static_cast<uint64_t>(bytes) > std::numeric_limits<size_t>::max()) return -1;
    return bytes;
}

// Makes a block hold `bytes` bytes, keeping its start; never frees on failure.
bool Resize(unsigned char*& data, int64_t bytes) {
    if (bytes == 0) {
        std::free(data);
        data = nullptr;
        return true;
    }
    void* p = std::realloc(data, static_cast<size_t>(bytes));
    if (p == nullptr) return false;
    data = static_cast<unsigned char*>(p);
    return true;
}

// A zeroed block of rows x rowBytes, null for none; false when it cannot be had.
bool NewZeroed(int64_t rows, int64_t rowBytes, unsigned char*& data) {
    const int64_t bytes = BytesOf(rows, rowBytes);
    if (bytes < 0) return false;
    data = nullptr;
    if (bytes == 0) return true;
    data = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(bytes), 1));
    return data != nullptr;
}

// Bytes rounded up to whole pages of a shared mapping.
int64_t InPages(int64_t bytes) {
    const int64_t page = PageBytes();
    return (bytes + page - 1) / page * page;
}

// The fresh columns of a shared mapping, made resident in the order a loader
// fills them, a range of rows of every column in turn, so that its first
// lines find their pages there in every column; each range is about a huge
// page of the whole, and a few thousand calls make all of it resident.
void InRowOrder(const std::vector<std::pair<void*, int64_t>>& columns, int64_t total,
                std::vector<std::pair<void*, int64_t>>& pieces) {
    const int64_t most = std::max<int64_t>(1, 4096 / std::max<int64_t>(1, static_cast<int64_t>(columns.size())));
    const int64_t rounds = std::max<int64_t>(1, std::min<int64_t>({256, most, total >> 21}));
    const int64_t page = PageBytes();
    for (int64_t k = 0; k < rounds; ++k)
        for (const auto& c : columns) {
            const int64_t pages = InPages(c.second) / page;
            const int64_t from = pages * k / rounds * page;
            const int64_t to = pages * (k + 1) / rounds * page;
            if (to > from) pieces.emplace_back(static_cast<unsigned char*>(c.first) + from, to - from);
        }
}

}  // namespace

void KelmStore::FreeBlock(Column& c) {
    if (c.shared == nullptr) {
        std::free(c.data);
    } else if (--c.shared->users == 0) {
        ReleaseFresh(c.shared->base, c.shared->mapped);
        delete c.shared;
    } else {
        DropPages(c.data, InPages(c.capacity * c.rowBytes));
    }
    c.data = nullptr;
    c.shared = nullptr;
}

bool KelmStore::ResizeBlock(Column& c, int64_t bytes) {
    if (c.shared == nullptr) return Resize(c.data, bytes);
    if (bytes == 0) {
        FreeBlock(c);
        return true;
    }
    // its share cannot change size: it moves to a block of its own
    void* p = std::malloc(static_cast<size_t>(bytes));
    if (p == nullptr) return false;
    std::memcpy(p, c.data, static_cast<size_t>(std::min(bytes, c.capacity * c.rowBytes)));
    FreeBlock(c);
    c.data = static_cast<unsigned char*>(p);
    return true;
}

namespace {

// shared by all stores, so that no two ever have the same generation
std::atomic<uint64_t> g_generations{0};

uint64_t NextGeneration() { return g_generations.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

KelmStore::KelmStore() : m_columns(nullptr), m_count(0), m_columnRoom(0), m_rows(0), m_prefill(nullptr), m_generation(NextGeneration()) {}

void KelmStore::WaitResident() {
    EndMakingResident(m_prefill);
    m_prefill = nullptr;
}

void KelmStore::Changing() {
    WaitResident();
    m_generation = NextGeneration();
}

KelmStore::~KelmStore() {
    WaitResident();
    for (int i = 0; i < m_count; ++i) FreeBlock(m_columns[i]);
    std::free(m_columns);
}

bool KelmStore::SetColumnCount(int count) {
    if (count < 0) return false;
    Changing();
    Column* columns = nullptr;
    if (count > 0) {
        columns = static_cast<Column*>(std::calloc(static_cast<size_t>(count), sizeof(Column)));
        if (columns == nullptr) return false;
    }
    for (int i = 0; i < m_count; ++i) FreeBlock(m_columns[i]);
    std::free(m_columns);
    m_columns = columns;
    m_count = count;
    m_columnRoom = count;
    return true;
}

int KelmStore::GetColumnCount() const { return m_count; }

bool KelmStore::SetRowBytes(int column, int64_t rowBytes) {
    if (column < 0 || column >= m_count) return false;
    Changing();
    unsigned char* data = nullptr;
    if (!NewZeroed(m_rows, rowBytes, data)) return false;
    FreeBlock(m_columns[column]);
    m_columns[column].data = data;
    m_columns[column].rowBytes = rowBytes;
    m_columns[column].capacity = m_rows;
    return true;
}

int64_t KelmStore::GetRowBytes(int column) const {
    return column < 0 || column >= m_count ? 0 : m_columns[column].rowBytes;
}

// What one SetRowCount grows into: the mapping its fresh large columns
// share, and the fresh large blocks, which are made resident while they are
// filled once it ends, whether it succeeds or fails.
struct KelmStore::Growth {
    Growth(const KelmStore& store, int64_t rows, ResidentPrefill*& prefill);
    ~Growth();
    Growth(const Growth&) = delete;
    Growth& operator=(const Growth&) = delete;

    Shared* shared = nullptr;
    int64_t total = 0;  // bytes of the shares, each whole pages
    int64_t taken = 0;  // bytes of the shares of the columns before
    // the fresh large blocks, in the shared mapping and on their own
    std::vector<std::pair<void*, int64_t>> inShared, fresh;
    ResidentPrefill*& prefill;
};

KelmStore::Growth::Growth(const KelmStore& store, int64_t rows, ResidentPrefill*& prefillOut) : prefill(prefillOut) {
    // the fresh large columns, in column order
    for (int i = 0; i < store.m_count; ++i)
        if (store.TakesShare(store.m_columns[i], rows, total)) total += InPages(rows * store.m_columns[i].rowBytes);
    if (total > 0) {
        int64_t mapped = 0;
        if (void* base = MapFresh(total, mapped)) {
            shared = new (std::nothrow) Shared{base, mapped, 0};
            if (shared == nullptr) ReleaseFresh(base, mapped);
        }
    }
}

KelmStore::Growth::~Growth() {
    if (shared != nullptr && shared->users == 0) {
        // a failure before any column took its share
        ReleaseFresh(shared->base, shared->mapped);
        delete shared;
    }
    std::vector<std::pair<void*, int64_t>> pieces;
    try {
        InRowOrder(inShared, total, pieces);
        pieces.insert(pieces.end(), fresh.begin(), fresh.end());
    } catch (const std::bad_alloc&) {
        // then column after column, as far as they go
        pieces.swap(inShared);
    }
    prefill = StartMakingResident(pieces);
}

// A column fresh and large enough to take a share of the mapping; `before`
// is the bytes of the shares before it.
bool KelmStore::TakesShare(const Column& c, int64_t rows, int64_t before) const {
    const int64_t limit = std::numeric_limits<int64_t>::max() / 4;
    const int64_t bytes = rows * c.rowBytes;
    return m_rows * c.rowBytes == 0 && rows > c.capacity && bytes >= PREFAULT_BYTES && bytes < limit && before < limit;
}

// A fresh block: fresh pages come zeroed without being touched, so a loader
// that fills the column writes each page once; a large one is made resident
// at once, since it is there to be filled.
bool KelmStore::TakeFresh(Column& c, int64_t rows, Growth& growth) {
    const int64_t bytes = rows * c.rowBytes;
    unsigned char* data = nullptr;
    Shared* in = nullptr;
    if (TakesShare(c, rows, growth.taken)) {
        if (growth.shared != nullptr) {
            data = static_cast<unsigned char*>(growth.shared->base) + growth.taken;
            in = growth.shared;
        }
        growth.taken += InPages(bytes);
    }
    if (in == nullptr) {
        data = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(bytes), 1));
        if (data == nullptr) return false;
        if (bytes >= PREFAULT_BYTES) AskHugePages(data, bytes);
    }
    if (bytes >= PREFAULT_BYTES) {
        try {
            (in != nullptr ? growth.inShared : growth.fresh).emplace_back(data, bytes);
        } catch (const std::bad_alloc&) {
            // then its pages come as they are touched
        }
    }
    FreeBlock(c);
    c.data = data;
    c.shared = in;
    if (in != nullptr) ++in->users;
    c.capacity = rows;
    return true;
}

// One column to `rows` rows, zero past the rows it had; false when it
// cannot grow.
bool KelmStore::GrowColumn(Column& c, int64_t rows, Growth& growth) {
    const int64_t old = m_rows * c.rowBytes;
    const int64_t bytes = rows * c.rowBytes;
    if (bytes == old) return true;
    if (bytes > old && rows <= c.capacity) {
        std::memset(c.data + old, 0, static_cast<size_t>(bytes - old));
        return true;
    }
    if (old == 0) return TakeFresh(c, rows, growth);
    // a block that cannot shrink is merely too large
    if (!ResizeBlock(c, bytes)) return bytes <= old;
    c.capacity = rows;
    if (bytes > old) std::memset(c.data + old, 0, static_cast<size_t>(bytes - old));
    return true;
}

bool KelmStore::SetRowCount(int64_t rows) {
    if (rows < 0) return false;
    for (int i = 0; i < m_count; ++i)
        if (BytesOf(rows, m_columns[i].rowBytes) < 0) return false;
    Changing();
    Growth growth(*this, rows, m_prefill);
    // a column that grew before another failed keeps its extra bytes unused;
    // the zeroing covers them on the next growth
    for (int i = 0; i < m_count; ++i)
        if (!GrowColumn(m_columns[i], rows, growth)) return false;
    m_rows = rows;
    return true;
}

int64_t KelmStore::GetRowCount() const { return m_rows; }

int64_t KelmStore::GetColumnBytes(int column) const {
    return column < 0 || column >= m_count ? 0 : m_rows * m_columns[column].rowBytes;
}

void* KelmStore::GetColumnPointer(int column) {
    if (column < 0 || column >= m_count || m_rows * m_columns[column].rowBytes == 0) return nullptr;
    return m_columns[column].data;
}

void* KelmStore::GetColumnSpan(int column, int64_t& bytes) {
    bytes = 0;
    if (column < 0 || column >= m_count) return nullptr;
    const Column& c = m_columns[column];
    bytes = m_rows * c.rowBytes;
    return bytes == 0 ? nullptr : c.data;
}

bool KelmStore::InsertRows(int64_t at, int64_t count) {
    Changing();
    if (at < 0 || at > m_rows || count < 0 || count > std::numeric_limits<int64_t>::max() - m_rows) return false;
    if (count == 0) return true;
    const int64_t rows = m_rows + count;
    for (int i = 0; i < m_count; ++i)
        if (BytesOf(rows, m_columns[i].rowBytes) < 0) return false;
    // room grows by half again, so that a store built line by line moves
    // each row a bounded number of times
    int64_t room = rows + rows / 2;
    for (int i = 0; i < m_count; ++i)
        if (BytesOf(room, m_columns[i].rowBytes) < 0) room = rows;
    for (int i = 0; i < m_count; ++i) {
        Column& c = m_columns[i];
        if (c.rowBytes == 0 || rows <= c.capacity) continue;
        if (room > rows && ResizeBlock(c, room * c.rowBytes)) c.capacity = room;
        else if (ResizeBlock(c, rows * c.rowBytes)) c.capacity = rows;
        else return false;
    }
    for (int i = 0; i < m_count; ++i) {
        Column& c = m_columns[i];
        if (c.rowBytes == 0) continue;
        unsigned char* from = c.data + at * c.rowBytes;
        const int64_t gap = count * c.rowBytes;
        std::memmove(from + gap, from, static_cast<size_t>((m_rows - at) * c.rowBytes));
        std::memset(from, 0, static_cast<size_t>(gap));
    }
    m_rows = rows;
    return true;
}

bool KelmStore::EraseRows(int64_t at, int64_t count) {
    Changing();
    if (at < 0 || count < 0 || at > m_rows || count > m_rows - at) return false;
    if (count == 0) return true;
    const int64_t rows = m_rows - count;
    for (int i = 0; i < m_count; ++i) {
        Column& c = m_columns[i];
        if (c.rowBytes == 0) continue;
        unsigned char* to = c.data + at * c.rowBytes;
        std::memmove(to, to + count * c.rowBytes, static_cast<size_t>((m_rows - at - count) * c.rowBytes));
        if (ResizeBlock(c, rows * c.rowBytes)) c.capacity = rows;  // a failed shrink keeps the larger block
    }
    m_rows = rows;
    return true;
}

bool KelmStore::InsertColumn(int at, int64_t rowBytes) {
    Changing();
    if (at < 0 || at > m_count || m_count == std::numeric_limits<int>::max()) return false;
    unsigned char* data = nullptr;
    if (!NewZeroed(m_rows, rowBytes, data)) return false;
    if (m_count == m_columnRoom) {
        // by half again, so that a store built field by field moves each column a bounded number of times
        const int64_t more = int64_t(m_count) + 1 + m_count / 2;
        const int room = more > std::numeric_limits<int>::max() ? m_count + 1 : static_cast<int>(more);
        Column* columns = static_cast<Column*>(std::realloc(m_columns, sizeof(Column) * static_cast<size_t>(room)));
        if (columns == nullptr) {
            std::free(data);
            return false;
        }
        m_columns = columns;
        m_columnRoom = room;
    }
    std::memmove(m_columns + at + 1, m_columns + at, sizeof(Column) * static_cast<size_t>(m_count - at));
    m_columns[at].data = data;
    m_columns[at].rowBytes = rowBytes;
    m_columns[at].capacity = m_rows;
    m_columns[at].shared = nullptr;
    ++m_count;
    return true;
}

bool KelmStore::EraseColumn(int at) {
    Changing();
    if (at < 0 || at >= m_count) return false;
    FreeBlock(m_columns[at]);
    std::memmove(m_columns + at, m_columns + at + 1, sizeof(Column) * static_cast<size_t>(m_count - at - 1));
    --m_count;
    if (m_count == 0) {
        std::free(m_columns);
        m_columns = nullptr;
        m_columnRoom = 0;
    }
    return true;
}

// The contract's member, on the one kind of store there is.
void* CxString::GetColumnPointer(int column) { return StoreOf(this)->GetColumnPointer(column); }
