// What the stand-in's data-file files share: the host's own state of a
// data file, kept behind the opaque pointer of the contract, and the
// lookups every group of operations uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/orvane.h"
#include "standin_host/internal.h"

// Where the values of the field at one index lie, and how many a fid has:
// worked out once and kept while the field's sizes and the column store's
// generation stay the same, so that a save's many reads skip it.
struct FieldSpan {
    uint64_t sizes = 0;       // the field's type and sizes, as SizesOf gives them
    uint64_t generation = 0;  // of the store; no store has generation 0
    int64_t perFid = 0;       // values per fid
    int64_t rowBytes = 0;
    int64_t columnBytes = 0;
    unsigned char* column = nullptr;
};

struct FieldSpans {
    std::unique_ptr<FieldSpan[]> byField;
    size_t count = 0;
    FieldSpan spare;  // the one worked out last when there was no memory to keep it

    // The span kept for field `i`, when it still holds for these sizes and this generation.
    const FieldSpan* Find(int i, uint64_t sizes, uint64_t generation) const {
        if (static_cast<size_t>(i) >= count) return nullptr;
        const FieldSpan& s = byField[static_cast<size_t>(i)];
        return s.sizes == sizes && s.generation == generation ? &s : nullptr;
    }
};

// Line numbers to their index in LineEntries, so that a file built line by
// line finds each line without a search. It holds for the array and count
// it was made for; the host's own edits keep it so, and anything else
// (a format filling the array itself) makes it be made again.
struct LineLookup {
    std::unordered_map<int64_t, int> index;
    _LineEntry* const* entries = nullptr;
    int count = -1;
    const _LineEntry* last = nullptr;  // LineEntries[count - 1] when made
    int searches = 0;  // made only once a few searches showed it pays
};

// Field names to their index in FieldAttributes, so that a file built field
// by field finds each field without a search. Like the line lookup it holds
// for the array and count it was made for.
struct FieldLookup {
    std::unordered_map<std::string, int> index;  // a name up to its first zero, at most 32 bytes
    const _FieldAttribute* attributes = nullptr;
    int count = -1;
    int freeFrom = 0;  // no free slot lies before this one
    int searches = 0;  // made only once a few searches showed it pays
};

// A lookup is made for an array only once it is longer than a search takes
// in no time and a few searches of it showed the lookup pays: a file that is
// only opened and read asks for few lines or fields by name.
enum : int { SEARCHED_ARRAY_MAX = 64, SEARCHES_BEFORE_LOOKUP = 8 };

struct QXDataFileState {
    char* name = nullptr;  // C heap
    _FieldTemplate* templates = nullptr;
    int templateCount = 0;
    int extraFieldCount = 0;
    std::vector<std::pair<std::string, std::string>> comments;  // field name, comment
    int current = -1;     // index of the current line; -1 before the first
    int lastFlight = -1;  // where GetFlightInd last found a flight: lines come flight by flight
    int lastField = -1;   // the field RField or WField found last: callers go field by field
    FieldSpans spans;
    LineLookup lines;
    FieldLookup fields;
};

// The host's code reaching the private state of the contract's classes.
struct HostAccess {
    static QXDataFileState* State(const CDataFile& f) { return f.m_host; }
    static void SetState(CDataFile& f, QXDataFileState* state) { f.m_host = state; }
    static char* const* Filters(const COrvane& o) { return o.m_filters; }
    static int IndOperate(const COrvane& o) { return o.m_indOperate; }
};

// ---- texts (data_file.cpp) ----

// A copy on the C heap; null for none or without memory.
STANDIN_INTERNAL char* CopyText(const char* text);
// Copies at most size - 1 bytes and always ends the text.
STANDIN_INTERNAL void CopyOut(char* to, int size, const char* from);
// Converts in pieces, since a column may hold more values than an int counts.
STANDIN_INTERNAL bool TransformLarge(void* to, int toType, int64_t count, const void* from, int fromType);

// ---- fields (data_file_fields.cpp) ----

// strncmp over the length of a name.
STANDIN_INTERNAL bool SameName(const char* stored, const char* name);
// The index of the field of that name; -1 for none.
STANDIN_INTERNAL int FieldIndex(const CDataFile& f, const char* name);
// After the host's own changes of fields: the first free slot, or one added
// after the last, became field i; or fields moved or were renamed (any
// change the lookup cannot follow).
STANDIN_INTERNAL void FieldNamed(CDataFile& f, int i);
STANDIN_INTERNAL void FieldsMoved(CDataFile& f);
STANDIN_INTERNAL bool InUse(const CDataFile& f, int index);
inline int64_t RowBytesOf(const _FieldAttribute& a) {
    return static_cast<int64_t>(a.TypeBytes) * a.HitsPerFid * a.Channels;
}
// Makes the file's column store, one column per field and RowTotal rows,
// unless it has one; false without memory.
STANDIN_INTERNAL bool EnsureStore(CDataFile& f);

// ---- lines and flights (data_file_lines.cpp) ----

// The index of the first line of that number; -1 for none.
STANDIN_INTERNAL int LineIndexOf(const CDataFile& f, int64_t lineNo);
STANDIN_INTERNAL _FlightIndex* FindFlight(const CDataFile& f, int flight);

// Appends to a growable array of pointers from the C heap.
template <class T>
bool AppendPointer(T**& array, int32_t& count, int32_t& capacity, int first, int step, T* item) {
    if (array == nullptr || count >= capacity) {
        const int64_t wanted = array == nullptr ? (capacity > count ? capacity : first) : int64_t(capacity) + step;
        const int64_t slots = wanted > count ? wanted : int64_t(count) + step;
        if (slots > std::numeric_limits<int32_t>::max()) return false;
        void* p = std::realloc(array, sizeof(T*) * static_cast<size_t>(slots));
        if (p == nullptr) return false;
        array = static_cast<T**>(p);
        capacity = static_cast<int32_t>(slots);
    }
    array[count++] = item;
    return true;
}
