// The generic data file's value reads and writes on the current line, with
// one lookup of the field and its values that every read and write shares.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/column_store.h"
#include "standin_host/data_file_state.h"

namespace {

// Whether two whole 32-byte name fields name one field, eight bytes at a time:
// the bytes up to the first zero of `stored`, that zero included, must agree.
inline bool SameNameField(const char (&stored)[32], const char (&name)[32]) {
    if (stored[0] == 0) return false;
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (size_t k = 0; k < sizeof stored; k += 8) {
        uint64_t a, b;
        std::memcpy(&a, stored + k, 8);
        std::memcpy(&b, name + k, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        a = __builtin_bswap64(a);
        b = __builtin_bswap64(b);
#endif
        // the lowest set bit marks the first zero byte exactly
        const uint64_t zero = (a - ones) & ~a & highs;
        if (zero != 0) {
            const uint64_t through = zero ^ (zero - 1);  // every bit up to that byte's top one
            return ((a ^ b) & through) == 0;
        }
        if (a != b) return false;
    }
    return true;
}



// The first and the last `W` of `n` (W to 2W) bytes, which cover them all.
template <size_t W>
inline void MoveEnds(unsigned char* to, const unsigned char* from, size_t n) {
    unsigned char a[W], b[W];
    std::memcpy(a, from, W);
    std::memcpy(b, from + n - W, W);
    std::memcpy(to, a, W);
    std::memcpy(to + n - W, b, W);
}

// Up to 64 bytes, the few a save asks for per block when lines are short,
// moved without a call; every load comes before its stores, so the ranges
// may overlap as they may for memmove.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void MoveSmall(unsigned char* to, const unsigned char* from, size_t n) {
    if (n >= 32) {
        // four pieces of 16, each of which a register holds
        unsigned char a[16], b[16], c[16], d[16];
        std::memcpy(a, from, 16);
        std::memcpy(b, from + 16, 16);
        std::memcpy(c, from + n - 32, 16);
        std::memcpy(d, from + n - 16, 16);
        std::memcpy(to, a, 16);
        std::memcpy(to + 16, b, 16);
        std::memcpy(to + n - 32, c, 16);
        std::memcpy(to + n - 16, d, 16);
    } else if (n >= 16) {
        MoveEnds<16>(to, from, n);
    } else if (n >= 8) {
        MoveEnds<8>(to, from, n);
    } else if (n >= 4) {
        MoveEnds<4>(to, from, n);
    } else {
        unsigned char a[4];
        for (size_t k = 0; k < n; ++k) a[k] = from[k];
        for (size_t k = 0; k < n; ++k) to[k] = a[k];
    }
}

// Where values of a stored field for fids of one line lie.
struct Span {
    int64_t values;
    const _FieldAttribute* stored;
    unsigned char* at;
};

// The field named, when it is not the one after the last found: the same
// one again, or any. Out of line, so that the common case saves no registers for it.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
int FindFieldAgain(const CDataFile& f, int hint, const char (&name)[32]) {
    if (hint >= 0 && hint < f.FieldCount && SameNameField(f.FieldAttributes[hint].Name, name)) return hint;
    char key[sizeof(_FieldAttribute::Name) + 1];
    std::memcpy(key, name, sizeof(_FieldAttribute::Name));
    key[sizeof key - 1] = 0;
    return FieldIndex(f, key);
}

// The four sizes that decide a field's span, in one number.
inline uint64_t SizesOf(const _FieldAttribute& a) {
    return static_cast<uint64_t>(static_cast<uint16_t>(a.DataType)) |
           static_cast<uint64_t>(static_cast<uint16_t>(a.TypeBytes)) << 16 |
           static_cast<uint64_t>(static_cast<uint16_t>(a.HitsPerFid)) << 32 |
           static_cast<uint64_t>(static_cast<uint16_t>(a.Channels)) << 48;
}

// The field after the one found last, as a save asks for them.
inline int NextField(const CDataFile& f, int hint) { return hint + 1 < f.FieldCount ? hint + 1 : 0; }

inline bool FidsInLine(const _LineEntry& line, int startFid, int endFid) {
    return startFid <= endFid && startFid >= line.StartFid && endFid <= line.EndFid;
}

// Where the values of fids `startFid` to `endFid` of `line` lie in the
// span's column, their count of fids in `fids`; null when the rows are not
// all inside the column.
inline unsigned char* RowsAt(const FieldSpan& c, const _LineEntry& line, int startFid, int endFid, int64_t& fids) {
    const int64_t row = static_cast<int64_t>(line.StartRow) + (static_cast<int64_t>(startFid) - line.StartFid);
    fids = static_cast<int64_t>(endFid) - startFid + 1;
    if (row < 0 || (row + fids) * c.rowBytes > c.columnBytes) return nullptr;
    return c.column + row * c.rowBytes;
}

// A save reads the next lines' values of a field soon after, and with a
// column per field it reads too many places at once for the processor to
// fetch them all ahead by itself.
inline void FetchAhead(const unsigned char* at) {
#if defined(__GNUC__)
    __builtin_prefetch(at + 256);
#else
    (void)at;
#endif
}

// The span of field `i` worked out afresh and kept; null when the field's
// sizes disagree with its type or its column has no room.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
const FieldSpan* WorkOutSpan(CDataFile& f, FieldSpans& spans, int i) {
    FieldSpan* s = &spans.spare;
    if (static_cast<size_t>(i) >= spans.count) {
        // the spans kept so far go: they are cheap to work out again
        FieldSpan* more = new (std::nothrow) FieldSpan[static_cast<size_t>(f.FieldCount)];
        if (more != nullptr) {
            spans.byField.reset(more);
            spans.count = static_cast<size_t>(f.FieldCount);
        }
    }
    if (static_cast<size_t>(i) < spans.count) s = &spans.byField[static_cast<size_t>(i)];
    *s = FieldSpan{};
    const _FieldAttribute& a = f.FieldAttributes[i];
    const int64_t perFid = static_cast<int64_t>(a.HitsPerFid) * a.Channels;
    if (perFid <= 0 || GetQXDataTypeBytes(a.DataType) != a.TypeBytes) return nullptr;
    int64_t bytes = 0;
    unsigned char* column = static_cast<unsigned char*>(StoreOf(f.ColumnStore)->GetColumnSpan(i, bytes));
    if (column == nullptr) return nullptr;
    s->perFid = perFid;
    s->rowBytes = perFid * a.TypeBytes;
    s->columnBytes = bytes;
    s->column = column;
    s->sizes = SizesOf(a);
    s->generation = StoreOf(f.ColumnStore)->Generation();
    return s;
}

// The rest of the lookup, out of line so that the common case saves no
// registers for it: the field by name when it is not the one after the last
// found, and its span worked out afresh when none is kept. `c` stays null
// for a field whose span cannot be had.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
bool LocateRest(CDataFile& f, QXDataFileState& state, const char (&name)[32], int& i, const FieldSpan*& c) {
    if (i >= f.FieldCount || !SameNameField(f.FieldAttributes[i].Name, name)) {
        i = FindFieldAgain(f, state.lastField, name);
        if (i < 0) return false;
    }
    c = state.spans.Find(i, SizesOf(f.FieldAttributes[i]), StoreOf(f.ColumnStore)->Generation());
    if (c == nullptr) c = WorkOutSpan(f, state.spans, i);
    return true;
}

// The one lookup of every read and write: the field named, and where its
// values for the fids of the current line lie. It begins with the common
// case of a save (the field after the last one found, its span kept), which
// calls nothing.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline bool Locate(CDataFile& f, QXDataFileState& state, const char (&name)[32], int startFid, int endFid,
                   Span& span) {
    const int current = state.current;
    if (static_cast<unsigned>(current) >= static_cast<unsigned>(f.LineCount) || f.LineEntries == nullptr ||
        f.ColumnStore == nullptr || f.FieldAttributes == nullptr)
        return false;
    const _LineEntry& line = *f.LineEntries[current];
    // a name is at most its 32 bytes, so it is compared where it lies
    int i = NextField(f, state.lastField);
    const FieldSpan* c = nullptr;
    if (i < f.FieldCount && SameNameField(f.FieldAttributes[i].Name, name))
        c = state.spans.Find(i, SizesOf(f.FieldAttributes[i]), StoreOf(f.ColumnStore)->Generation());
    if (c == nullptr && !LocateRest(f, state, name, i, c)) return false;
    state.lastField = i;
    if (c == nullptr || !FidsInLine(line, startFid, endFid)) return false;
    int64_t fids = 0;
    span.stored = &f.FieldAttributes[i];
    span.at = RowsAt(*c, line, startFid, endFid, fids);
    span.values = fids * c->perFid;
    return span.at != nullptr;
}

}  // namespace

bool CDataFile::RField(_FieldAttribute& field, int startFid, int endFid, int bytes, void* buffer) {
    Span s;
    if (buffer == nullptr || m_host == nullptr || !Locate(*this, *m_host, field.Name, startFid, endFid, s))
        return false;
    // values asked for in their stored type are only copied, as the
    // conversion would; the stored width is the one the span was made for
    if (field.DataType == s.stored->DataType) {
        const int64_t width = s.stored->TypeBytes;
        if (width == 0 || bytes < 0 || s.values * width > bytes) return false;
        const size_t n = static_cast<size_t>(s.values) * static_cast<size_t>(width);
        FetchAhead(s.at);
        if (n <= 64) MoveSmall(static_cast<unsigned char*>(buffer), s.at, n);
        else std::memmove(buffer, s.at, n);
        return true;
    }
    const int width = GetQXDataTypeBytes(field.DataType);
    if (width == 0 || bytes < 0 || s.values * width > bytes) return false;
    return DataTypeTransform(buffer, field.DataType, static_cast<int>(s.values), s.at, s.stored->DataType);
}

bool CDataFile::WField(_FieldAttribute& field, int startFid, int endFid, int bytes, const void* buffer) {
    Span s;
    if (buffer == nullptr || m_host == nullptr || !Locate(*this, *m_host, field.Name, startFid, endFid, s))
        return false;
    const int width = GetQXDataTypeBytes(field.DataType);
    if (width == 0 || bytes < 0 || s.values > bytes / width) return false;
    return DataTypeTransform(s.at, s.stored->DataType, static_cast<int>(s.values), buffer, field.DataType);
}

bool CDataFile::RFieldEx(_FieldAttribute& field, int startFid, int endFid, int count, double* values) {
    Span s;
    if (values == nullptr || m_host == nullptr || !Locate(*this, *m_host, field.Name, startFid, endFid, s))
        return false;
    if (s.values > count) return false;
    return DataTypeTransform(values, HT_FLOAT64, static_cast<int>(s.values), s.at, s.stored->DataType);
}

bool CDataFile::WFieldEx(_FieldAttribute& field, int startFid, int endFid, int count, double* values) {
    Span s;
    if (values == nullptr || m_host == nullptr || !Locate(*this, *m_host, field.Name, startFid, endFid, s))
        return false;
    if (s.values > count) return false;
    return DataTypeTransform(s.at, s.stored->DataType, static_cast<int>(s.values), values, HT_FLOAT64);
}
