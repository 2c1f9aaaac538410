// The generic data file's fields: their attributes, names, comments and
// display settings, and the column each one has in the store.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#if defined(_WIN32) || defined(__GLIBC__)
#include <malloc.h>
#endif

#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/column_store.h"
#include "standin_host/data_file_state.h"

// Keeps a data file's field array, its parallel extras block and the store's columns in step, so
// that index i means the same field in each of them. An empty name marks a free slot, which
// readers skip and the next new field reuses. Searches by name go through FieldIndex, which scans
// small arrays and otherwise uses a hash index held in the host state. Code here that adds a name
// then calls FieldNamed, and code that renames or shifts fields calls FieldsMoved, or the index
// would answer for an array that is gone.
bool SameName(const char* stored, const char* name) {
    if (stored[0] == 0) return false;
    for (size_t k = 0; k < sizeof(_FieldAttribute::Name); ++k) {
        if (stored[k] != name[k]) return false;
        if (stored[k] == 0) return true;
    }
    return true;
}

namespace {

const size_t NAME_BYTES = sizeof(_FieldAttribute::Name);

// Cuts at the width of Name, because a name that fills the array has no terminator. A longer
// search text is cut the same way, which matches SameName, where comparison also ends at that
// width.
std::string KeyOf(const char* name) { return std::string(name, strnlen(name, NAME_BYTES)); }

// Returns the lowest index on duplicate names; the index made by Remake keeps to the same choice.
int SearchField(const CDataFile& f, const char* name) {
    for (int i = 0; i < f.FieldCount; ++i)
        if (SameName(f.FieldAttributes[i].Name, name)) return i;
    return -1;
}

// Notices a replaced array or a changed count, but not a name edited in place. FieldIndex checks
// its hits for that reason.
bool InStep(const FieldLookup& l, const CDataFile& f) {
    return l.attributes == f.FieldAttributes && l.count == f.FieldCount;
}

// Makes the lookup again from the array; false without memory for it.
bool Remake(FieldLookup& l, const CDataFile& f) {
    // Out of step until the work is done: no field count equals -1, so a failure part way leaves a
    // lookup that InStep rejects.
    l.count = -1;
    l.freeFrom = 0;
    try {
        l.index.clear();
        l.index.reserve(static_cast<size_t>(f.FieldCount));
        // emplace leaves an existing key alone, so of two equal names the first one stays. Free
        // slots get no key.
        for (int i = 0; i < f.FieldCount; ++i)
            if (f.FieldAttributes[i].Name[0] != 0) l.index.emplace(KeyOf(f.FieldAttributes[i].Name), i);
    } catch (const std::bad_alloc&) {
        l.index.clear();
        return false;
    }
    l.attributes = f.FieldAttributes;
    l.count = f.FieldCount;
    return true;
}

// The first free slot, -1 for none.
int FreeSlot(CDataFile& f) {
    QXDataFileState* state = HostAccess::State(f);
    int from = 0;
    // No slot below freeFrom is free while the lookup is in step, so the scan can start there.
    // Without that knowledge it starts at 0.
    if (state != nullptr && InStep(state->fields, f)) from = state->fields.freeFrom;
    for (int k = from; k < f.FieldCount; ++k)
        if (f.FieldAttributes[k].Name[0] == 0) return k;
    // Remembers that the array is full, so that the next field added does not scan it again.
    if (state != nullptr && InStep(state->fields, f)) state->fields.freeFrom = f.FieldCount;
    return -1;
}

// The bytes a block from the C heap holds, whoever asked for it; 0 where
// the C library does not tell.
size_t UsableBytes(void* p) {
#if defined(_WIN32)
    return p != nullptr ? _msize(p) : 0;
#elif defined(__GLIBC__)
    return malloc_usable_size(p);
#else
    (void)p;
    return 0;
#endif
}

// Room for one field more in FieldAttributes and FieldExtras, grown by half
// again when there is none, so that a file built field by field copies each
// attribute a bounded number of times; false without memory, the arrays as
// they were or merely larger.
bool RoomForOneMore(CDataFile& f) {
    // The heap is asked for the block sizes because no capacity is stored beside these arrays.
    // Where UsableBytes answers 0 the test fails and each added field reallocates.
    const size_t n = static_cast<size_t>(f.FieldCount) + 1;
    if (f.FieldAttributes != nullptr && f.FieldExtras != nullptr &&
        UsableBytes(f.FieldAttributes) >= n * sizeof(_FieldAttribute) &&
        UsableBytes(f.FieldExtras) >= n * FIELD_EXTRA_BYTES)
        return true;
    // With 10 fields n is 11 and slots becomes 11 + 5 = 16.
    size_t slots = n + n / 2;
    if (slots > static_cast<size_t>(std::numeric_limits<int32_t>::max())) slots = n;
    QXDataFileState* state = HostAccess::State(f);
    // Taken before realloc, since afterwards the old pointer can no longer be compared with the
    // array.
    const bool inStep = state != nullptr && InStep(state->fields, f);
    void* attrs = std::realloc(f.FieldAttributes, slots * sizeof(_FieldAttribute));
    if (attrs == nullptr) return false;
    // Stored at once, before the second realloc can fail: the old block may already be gone.
    f.FieldAttributes = static_cast<_FieldAttribute*>(attrs);
    // the lookup follows the array it was in step with
    if (inStep) state->fields.attributes = f.FieldAttributes;
    void* extras = std::realloc(f.FieldExtras, slots * FIELD_EXTRA_BYTES);
    if (extras == nullptr) return false;  // the larger attribute block is merely unused
    f.FieldExtras = static_cast<unsigned char*>(extras);
    return true;
}

}  // namespace

// Answers -1 for a null or empty name, so a free slot is never found by name. Each failure to get
// memory falls back to the plain scan, so it costs time and not the answer.
int FieldIndex(const CDataFile& f, const char* name) {
    if (name == nullptr || name[0] == 0 || f.FieldAttributes == nullptr) return -1;
    QXDataFileState* state = HostAccess::State(f);
    if (state == nullptr) return SearchField(f, name);
    FieldLookup& l = state->fields;
    if (!InStep(l, f)) {
        // An index is made only for an array above SEARCHED_ARRAY_MAX that has been searched often
        // enough to repay it. Searches of smaller arrays are not counted.
        if (f.FieldCount <= SEARCHED_ARRAY_MAX || l.searches < SEARCHES_BEFORE_LOOKUP) {
            if (f.FieldCount > SEARCHED_ARRAY_MAX) ++l.searches;
            return SearchField(f, name);
        }
        if (!Remake(l, f)) return SearchField(f, name);
    }
    std::string key;
    try {
        key = KeyOf(name);
    } catch (const std::bad_alloc&) {
        return SearchField(f, name);
    }
    const auto it = l.index.find(key);
    // A miss is final and the array is not scanned, so whoever writes a name has to report it
    // through FieldNamed or FieldsMoved.
    if (it == l.index.end()) return -1;
    const int i = it->second;
    // a name changed in place since: the lookup is made again
    if (i < f.FieldCount && SameName(f.FieldAttributes[i].Name, name)) return i;
    Remake(l, f);
    return SearchField(f, name);
}

// Call it after the name is in slot i and FieldCount includes that slot. It adds one key instead
// of remaking the index, which keeps building a file field by field cheap.
void FieldNamed(CDataFile& f, int i) {
    QXDataFileState* state = HostAccess::State(f);
    if (state == nullptr) return;
    FieldLookup& l = state->fields;
    // The lookup may lag by just the one field added: made for 5 fields, it still fits when
    // FieldCount is now 6. With anything else it is marked out of step and left for FieldIndex to
    // remake.
    if (l.attributes != f.FieldAttributes || (l.count != f.FieldCount && l.count != f.FieldCount - 1)) {
        l.count = -1;
        return;
    }
    // the slot was the first free one, or the one added after the last
    l.freeFrom = i + 1;
    try {
        l.index[KeyOf(f.FieldAttributes[i].Name)] = i;
    } catch (const std::bad_alloc&) {
        l.count = -1;
        return;
    }
    l.count = f.FieldCount;
}

// Only marks the lookup as out of step. Removing a field shifts the index of each one after it, so
// the keys are made again at a later search rather than corrected here.
void FieldsMoved(CDataFile& f) {
    QXDataFileState* state = HostAccess::State(f);
    if (state != nullptr) state->fields.count = -1;
}

bool InUse(const CDataFile& f, int index) {
    return f.FieldAttributes != nullptr && index >= 0 && index < f.FieldCount && f.FieldAttributes[index].Name[0] != 0;
}


// Makes the store on first need for a file that has none, with one column for each slot, free ones
// included.
bool EnsureStore(CDataFile& f) {
    if (f.ColumnStore != nullptr) return true;
    KelmStore* store = new (std::nothrow) KelmStore;
    f.ColumnStore = store;
    // The row count is set while the columns still have no width, so nothing is allocated yet;
    // each SetRowBytes below then makes its column zeroed at full length.
    if (store == nullptr || !store->SetColumnCount(f.FieldCount) || !store->SetRowCount(f.RowTotal)) return false;
    for (int i = 0; i < f.FieldCount; ++i)
        if (!store->SetRowBytes(i, RowBytesOf(f.FieldAttributes[i]))) return false;
    return true;
}

// ---- fields ----

int CDataFile::GetNumberOfFields(int& count) {
    // FieldCount would be too high here, since it includes the free slots.
    int n = 0;
    for (int i = 0; i < FieldCount; ++i)
        if (InUse(*this, i)) ++n;
    count = n;
    return n;
}

// Copies up to size fields in use; a null list asks only for their number.
int CDataFile::GetFieldAttributeList(_FieldAttribute* list, int size) {
    // Fields are packed in the list, so a position in it is not a field index once there is a free
    // slot. With two fields in use and size 1, the result is 1 with a list and 2 without.
    int total = 0;
    int copied = 0;
    for (int i = 0; i < FieldCount; ++i) {
        if (!InUse(*this, i)) continue;
        ++total;
        if (list != nullptr && copied < size) std::memcpy(&list[copied++], &FieldAttributes[i], sizeof(_FieldAttribute));
    }
    return list == nullptr ? total : copied;
}

int CDataFile::GetFieldNo(char* name) { return FieldIndex(*this, name); }

bool CDataFile::GetFieldName(int index, char* name, int size) {
    if (!InUse(*this, index) || name == nullptr || size <= 0) return false;
    // One byte longer than Name, so that a name filling the whole array still gets its terminator
    // before CopyOut measures it.
    char text[sizeof(_FieldAttribute::Name) + 1];
    std::memcpy(text, FieldAttributes[index].Name, sizeof FieldAttributes[index].Name);
    text[sizeof text - 1] = 0;
    CopyOut(name, size, text);
    return true;
}

bool CDataFile::GetFieldAttribute(int index, _FieldAttribute& attr) {
    if (!InUse(*this, index)) return false;
    std::memcpy(&attr, &FieldAttributes[index], sizeof attr);
    return true;
}

int CDataFile::GetFieldAttributeByName(char* name, _FieldAttribute& attr) {
    const int i = FieldIndex(*this, name);
    if (i < 0) return 0;
    std::memcpy(&attr, &FieldAttributes[i], sizeof attr);
    return 1;
}

// Adds a field with a zeroed column, or updates the one of that name. A
// field that holds rows may change its type (its values are converted) but
// not its shape, which would leave its values without meaning.
int CDataFile::SetFieldAttribute(_FieldAttribute& attr) {
    _FieldAttribute a;
    std::memcpy(&a, &attr, sizeof a);
    // Works on a copy, so the caller's attribute stays as given; the copy's name is ended here,
    // and its TypeBytes is derived from the data type below.
    a.Name[sizeof a.Name - 1] = 0;
    const int bytes = GetQXDataTypeBytes(a.DataType);
    if (a.Name[0] == 0 || bytes == 0 || a.HitsPerFid < 1 || a.Channels < 1) return 0;
    a.TypeBytes = static_cast<int16_t>(bytes);
    if (!EnsureStore(*this)) return 0;
    KelmStore* store = StoreOf(ColumnStore);
    // Column i must belong to field i and hold RowTotal rows, or the edits below would reach the
    // wrong column or past its end.
    if (store->GetColumnCount() != FieldCount || store->GetRowCount() != RowTotal) return 0;
    const int64_t rowBytes = RowBytesOf(a);

    const int i = FieldIndex(*this, a.Name);
    if (i >= 0) {
        _FieldAttribute& old = FieldAttributes[i];
        if (RowTotal > 0 && (old.HitsPerFid != a.HitsPerFid || old.Channels != a.Channels)) return 0;
        if (RowTotal == 0) {
            // SetRowBytes drops the column's rows, so this way is taken only when there are none;
            // the shape may then change too.
            if (!store->SetRowBytes(i, rowBytes)) return 0;
        } else if (old.DataType != a.DataType) {
            // The converted values get a column of their own next to the old one, so a failed
            // conversion just removes it and the field is unchanged. For field 2 the new column is
            // 3, and erasing column 2 moves it into place.
            if (!store->InsertColumn(i + 1, rowBytes)) return 0;
            // Widened before multiplying: 1000 rows of 2 hits and 3 channels are 6000 values, but
            // large files can exceed an int.
            const int64_t values = static_cast<int64_t>(RowTotal) * a.HitsPerFid * a.Channels;
            if (!TransformLarge(store->GetColumnPointer(i + 1), a.DataType, values,
                                store->GetColumnPointer(i), old.DataType)) {
                store->EraseColumn(i + 1);
                return 0;
            }
            store->EraseColumn(i);
        }
        // The name is the one already stored, so the lookup needs no notice.
        std::memcpy(&old, &a, sizeof a);
        return 1;
    }

    int slot = FreeSlot(*this);
    if (slot < 0) {
        if (FieldCount == std::numeric_limits<int32_t>::max()) return 0;
        if (!RoomForOneMore(*this)) return 0;
        // A column of no width keeps the store's column count equal to FieldCount. It comes after
        // the arrays have room and before FieldCount grows, so a failure at either step leaves the
        // two counts equal.
        if (!store->InsertColumn(FieldCount, 0)) return 0;
        // Room from realloc has undefined contents; zeroing gives the slot an empty name, which
        // makes it a free one until the attribute is copied in.
        std::memset(&FieldAttributes[FieldCount], 0, sizeof(_FieldAttribute));
        std::memset(FieldExtras + static_cast<size_t>(FieldCount) * FIELD_EXTRA_BYTES, 0, FIELD_EXTRA_BYTES);
        slot = FieldCount++;
    }
    if (!store->SetRowBytes(slot, rowBytes)) return 0;  // the slot stays free
    std::memcpy(&FieldAttributes[slot], &a, sizeof a);
    FieldNamed(*this, slot);
    // These maxima are only raised here; GetFieldMaxHit and GetFieldMaxChannel work them out
    // afresh from the fields in use.
    if (a.HitsPerFid > MaxHits) MaxHits = a.HitsPerFid;
    if (a.Channels > MaxChannels) MaxChannels = a.Channels;
    return 1;
}

int CDataFile::SetFieldComment(char* name, char* comment) {
    const int i = FieldIndex(*this, name);
    if (m_host == nullptr || i < 0) return 0;
    try {
        // Comments are keyed by the stored name and not by index, so they need no change when
        // fields shift.
        const std::string key(FieldAttributes[i].Name, strnlen(FieldAttributes[i].Name, sizeof(_FieldAttribute::Name)));
        auto& comments = m_host->comments;
        for (size_t k = 0; k < comments.size(); ++k) {
            if (comments[k].first != key) continue;
            comments.erase(comments.begin() + static_cast<std::ptrdiff_t>(k));
            break;
        }
        // A null or empty comment therefore removes the one there was.
        if (comment != nullptr && comment[0] != 0) comments.emplace_back(key, comment);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int CDataFile::GetFieldComment(char* name, char* comment, int size) {
    if (m_host == nullptr || comment == nullptr || size <= 0) return 0;
    const int i = FieldIndex(*this, name);
    if (i < 0) return 0;
    const size_t length = strnlen(FieldAttributes[i].Name, sizeof(_FieldAttribute::Name));
    for (const auto& c : m_host->comments) {
        if (c.first.size() != length || std::memcmp(c.first.data(), FieldAttributes[i].Name, length) != 0) continue;
        CopyOut(comment, size, c.second.c_str());
        // The length after cutting to size, not that of the whole comment; 0 also stands for no
        // comment or no such field.
        return static_cast<int>(std::strlen(comment));
    }
    return 0;
}

bool CDataFile::RenameField(char* oldName, char* newName) {
    const int i = FieldIndex(*this, oldName);
    if (i < 0 || newName == nullptr || newName[0] == 0) return false;
    char name[sizeof(_FieldAttribute::Name)] = {};
    const size_t n = strnlen(newName, sizeof name);
    // The longest name accepted is one byte shorter than Name, which leaves room for the
    // terminator.
    if (n >= sizeof name) return false;  // a name that does not fit is not cut
    std::memcpy(name, newName, n);
    const int other = FieldIndex(*this, name);
    // Finding the field itself is allowed, so renaming it to its present name succeeds.
    if (other >= 0 && other != i) return false;
    if (m_host != nullptr) {
        try {
            // The comment takes the new key before the field is renamed, so running out of memory
            // here leaves the field under its old name.
            const std::string before(FieldAttributes[i].Name, strnlen(FieldAttributes[i].Name, sizeof name));
            for (auto& c : m_host->comments)
                if (c.first == before) c.first = name;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    std::memcpy(FieldAttributes[i].Name, name, sizeof name);
    // The index still holds the old name and lacks the new one, which would read as a miss.
    FieldsMoved(*this);
    return true;
}

bool CDataFile::DelFieldAttribute(char* name) {
    const int i = FieldIndex(*this, name);
    if (i < 0) return false;
    if (ColumnStore != nullptr && i < StoreOf(ColumnStore)->GetColumnCount()) StoreOf(ColumnStore)->EraseColumn(i);
    if (m_host != nullptr) {
        // The comment has to go while the name is still in slot i, since the move below overwrites
        // it.
        const size_t length = strnlen(FieldAttributes[i].Name, sizeof(_FieldAttribute::Name));
        auto& comments = m_host->comments;
        for (size_t k = 0; k < comments.size(); ++k) {
            const std::string& key = comments[k].first;
            if (key.size() != length || std::memcmp(key.data(), FieldAttributes[i].Name, length) != 0) continue;
            comments.erase(comments.begin() + static_cast<std::ptrdiff_t>(k));
            break;
        }
    }
    // With 5 fields and i = 1, the 3 after it move down one place, in both arrays.
    const size_t after = static_cast<size_t>(FieldCount - i - 1);
    std::memmove(&FieldAttributes[i], &FieldAttributes[i + 1], after * sizeof(_FieldAttribute));
    FieldsMoved(*this);
    if (FieldExtras != nullptr)
        std::memmove(FieldExtras + static_cast<size_t>(i) * FIELD_EXTRA_BYTES,
                     FieldExtras + static_cast<size_t>(i + 1) * FIELD_EXTRA_BYTES, after * FIELD_EXTRA_BYTES);
    --FieldCount;
    // Removing a field below this bound shifts the rest of that leading range down, so the bound
    // moves with it: 3 becomes 2 when field 1 goes.
    if (i < ChannelCount) --ChannelCount;
    return true;
}

bool CDataFile::SetFieldVisible(char* name, short visible) {
    const int i = FieldIndex(*this, name);
    if (i < 0) return false;
    FieldAttributes[i].Visible = visible;
    return true;
}

bool CDataFile::GetFieldVisible(char* name) {
    const int i = FieldIndex(*this, name);
    // A name that is not found reads as not visible.
    return i >= 0 && FieldAttributes[i].Visible != 0;
}

bool CDataFile::SetFieldShowFormat(char* name, short width, short decimals) {
    const int i = FieldIndex(*this, name);
    if (i < 0) return false;
    FieldAttributes[i].ShowWidth = width;
    FieldAttributes[i].ShowDecimals = decimals;
    return true;
}

bool CDataFile::GetFieldShowFormat(char* name, short& width, short& decimals) {
    const int i = FieldIndex(*this, name);
    // Both outputs keep the caller's values when there is no such field.
    if (i < 0) return false;
    width = FieldAttributes[i].ShowWidth;
    decimals = FieldAttributes[i].ShowDecimals;
    return true;
}

int CDataFile::GetFieldMaxHit() {
    int most = 0;
    for (int i = 0; i < FieldCount; ++i)
        if (InUse(*this, i) && FieldAttributes[i].HitsPerFid > most) most = FieldAttributes[i].HitsPerFid;
    return most;
}

int CDataFile::GetFieldMaxChannel() {
    int most = 0;
    for (int i = 0; i < FieldCount; ++i)
        if (InUse(*this, i) && FieldAttributes[i].Channels > most) most = FieldAttributes[i].Channels;
    return most;
}

int CDataFile::GetFieldPerFidBytes() {
    // Summed in 64 bits and capped at the largest int, so very wide rows give that limit instead
    // of a wrapped number.
    int64_t total = 0;
    for (int i = 0; i < FieldCount; ++i)
        if (InUse(*this, i)) total += RowBytesOf(FieldAttributes[i]);
    return total > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(total);
}

