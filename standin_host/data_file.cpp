// The generic data file: life cycle, the open sequence, and the operations
// on data held in memory. The in-memory model is the members themselves
// (FieldAttributes, LineEntries, Flights, ColumnStore, RowTotal), the same
// ones a format fills when it opens a file, so every edit keeps them
// consistent instead of holding a second copy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/standin.h"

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

struct CDataFile::HostState {
    char* name = nullptr;  // C heap
    _FieldTemplate* templates = nullptr;
    int templateCount = 0;
    int extraFieldCount = 0;
    std::vector<std::pair<std::string, std::string>> comments;  // field name, comment
    int current = -1;  // index of the current line; -1 before the first
    int lastFlight = -1;  // where GetFlightInd last found a flight: lines come flight by flight
    int lastField = -1;   // the field RField or WField found last: callers go field by field
    FieldSpans spans;
};

namespace {

// ---- host-wide settings for data files constructed later ----

std::mutex g_settingsLock;
std::vector<_FieldTemplate>* g_templates;  // made on first use, never freed
int g_extraFields;

char* CopyText(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

// Copies at most size - 1 bytes and always ends the text.
void CopyOut(char* to, int size, const char* from) {
    const size_t n = std::strlen(from);
    const size_t room = static_cast<size_t>(size - 1);
    const size_t k = n < room ? n : room;
    std::memcpy(to, from, k);
    to[k] = 0;
}

// strncmp over the length of a name, inline: a save asks for a field by
// name once per line and field.
bool SameName(const char* stored, const char* name) {
    if (stored[0] == 0) return false;
    for (size_t k = 0; k < sizeof(_FieldAttribute::Name); ++k) {
        if (stored[k] != name[k]) return false;
        if (stored[k] == 0) return true;
    }
    return true;
}

// The same test for two whole 32-byte name fields, eight bytes at a time:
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

int FieldIndex(const CDataFile& f, const char* name) {
    if (name == nullptr || name[0] == 0 || f.FieldAttributes == nullptr) return -1;
    for (int i = 0; i < f.FieldCount; ++i)
        if (SameName(f.FieldAttributes[i].Name, name)) return i;
    return -1;
}

bool InUse(const CDataFile& f, int index) {
    return f.FieldAttributes != nullptr && index >= 0 && index < f.FieldCount && f.FieldAttributes[index].Name[0] != 0;
}

int64_t RowBytesOf(const _FieldAttribute& a) {
    return static_cast<int64_t>(a.TypeBytes) * a.HitsPerFid * a.Channels;
}

int LineIndexOf(const CDataFile& f, int64_t lineNo) {
    if (f.LineEntries == nullptr) return -1;
    for (int i = 0; i < f.LineCount; ++i)
        if (f.LineEntries[i]->LineNo == lineNo) return i;
    return -1;
}

_FlightIndex* FindFlight(const CDataFile& f, int flight) {
    if (f.Flights == nullptr) return nullptr;
    for (int i = 0; i < f.FlightCount; ++i)
        if (f.Flights[i]->Flight == flight) return f.Flights[i];
    return nullptr;
}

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

void SyncSaved(_LineEntry& e) {
    e.SavedStartFid = e.StartFid;
    e.SavedEndFid = e.EndFid;
    e.SavedStartRow = e.StartRow;
    e.SavedEndRow = e.EndRow;
}

// Moves the rows of the lines after line k by delta.
void ShiftLinesAfter(CDataFile& f, int k, int64_t delta) {
    for (int j = k + 1; j < f.LineCount; ++j) {
        _LineEntry& e = *f.LineEntries[j];
        e.StartRow = static_cast<int32_t>(e.StartRow + delta);
        e.EndRow = static_cast<int32_t>(e.EndRow + delta);
        SyncSaved(e);
    }
}

// Converts in pieces, since a column may hold more values than an int counts.
bool TransformLarge(void* to, int toType, int64_t count, const void* from, int fromType) {
    const int64_t piece = int64_t(1) << 24;
    const int toBytes = GetQXDataTypeBytes(toType);
    const int fromBytes = GetQXDataTypeBytes(fromType);
    for (int64_t done = 0; done < count; done += piece) {
        const int64_t n = count - done < piece ? count - done : piece;
        if (!DataTypeTransform(static_cast<unsigned char*>(to) + done * toBytes, toType, static_cast<int>(n),
                               static_cast<const unsigned char*>(from) + done * fromBytes, fromType))
            return false;
    }
    return true;
}

// An empty data file with no file behind it, filled through the operations.
class CMemoryDataFile final : public CDataFile {
public:
    CMemoryDataFile() { m_release = [](COrvane* object) { delete static_cast<CMemoryDataFile*>(object); }; }
    bool GetFileFormat() override { return false; }
    bool GetLineInfo() override { return true; }
    bool SaveAsProfile(void*, const char*, int, _FieldAttribute*, _OutProfileForm&) override { return false; }
};

}  // namespace

void QXHost_SetFieldTemplates(const _FieldTemplate* templates, int count) {
    std::lock_guard<std::mutex> hold(g_settingsLock);
    try {
        if (g_templates == nullptr) g_templates = new std::vector<_FieldTemplate>();
        g_templates->clear();
        if (templates != nullptr && count > 0) g_templates->assign(templates, templates + count);
    } catch (const std::bad_alloc&) {
        if (g_templates != nullptr) g_templates->clear();
    }
}

void QXHost_SetExtraFieldCount(int count) {
    std::lock_guard<std::mutex> hold(g_settingsLock);
    g_extraFields = count > 0 ? count : 0;
}

// ---- COrvane ----

COrvane::COrvane() : m_release([](COrvane*) {}), m_filters{nullptr, nullptr, nullptr, nullptr}, m_indOperate(0) {}

COrvane::~COrvane() {
    for (char*& f : m_filters) {
        std::free(f);
        f = nullptr;
    }
}

int COrvane::SetLineFilter2(char* line, char* group, char* lineType, char* area) {
    char* const given[4] = {line, group, lineType, area};
    char* copies[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int i = 0; i < 4; ++i) {
        if (given[i] == nullptr) continue;
        copies[i] = CopyText(given[i]);
        if (copies[i] == nullptr) {
            for (char* c : copies) std::free(c);
            return 0;
        }
    }
    for (int i = 0; i < 4; ++i) {
        std::free(m_filters[i]);
        m_filters[i] = copies[i];
    }
    return 1;
}

void COrvane::SetIndOperate(int flag) { m_indOperate = flag; }

const char* COrvane::GetLineFilterText(int which) const {
    return which >= 0 && which < 4 ? m_filters[which] : nullptr;
}

// ---- life cycle ----

CDataFile::CDataFile() : m_buildFields(nullptr), m_host(new (std::nothrow) HostState) {
    if (m_host != nullptr) {
        std::lock_guard<std::mutex> hold(g_settingsLock);
        m_host->extraFieldCount = g_extraFields;
        const size_t n = g_templates == nullptr ? 0 : g_templates->size();
        if (n > 0) {
            m_host->templates = static_cast<_FieldTemplate*>(std::malloc(n * sizeof(_FieldTemplate)));
            if (m_host->templates != nullptr) {
                std::memcpy(m_host->templates, g_templates->data(), n * sizeof(_FieldTemplate));
                m_host->templateCount = static_cast<int>(n);
            } else {
                // without its templates the object would open files differently: it opens none
                delete m_host;
                m_host = nullptr;
            }
        }
    }
    Initialize();
}

CDataFile::~CDataFile() {
    ClearMem();
    Initialize();
    if (m_host != nullptr) {
        std::free(m_host->templates);
        delete m_host;
        m_host = nullptr;
    }
}

// Templates and the extra field count are the host's settings, fixed when
// the object was made, so they come back with every reset.
void CDataFile::Initialize() {
    WinHandle = nullptr;
    LineTotal = 0;
    ExtraFieldCount = m_host != nullptr ? m_host->extraFieldCount : 0;
    ModeFlag = 0;
    FileHandle = nullptr;
    FilePos = 0;
    std::memset(&FileStruct, 0, sizeof FileStruct);
    MaxHits = 0;
    MaxChannels = 0;
    ChannelCount = 0;
    FieldCount = 0;
    FieldAttributes = nullptr;
    FieldExtras = nullptr;
    TemplateCount = m_host != nullptr ? m_host->templateCount : 0;
    FieldTemplates = m_host != nullptr ? m_host->templates : nullptr;
    LineEntries = nullptr;
    Flights = nullptr;
    CurLine = nullptr;
    CurFlight = nullptr;
    LineCapacity = 0;
    FlightCapacity = 0;
    LineCount = 0;
    FlightCount = 0;
    RowTotal = 0;
    ColumnStore = nullptr;
}

// Releases what a format handed over and the host's own state. Safe to call
// twice: everything released is also cleared.
void CDataFile::ClearMem() {
    _SDataFile& fs = FileStruct;
    if (fs.ScanFields != nullptr) {
        for (int i = 0; i < fs.ScanFieldCount; ++i) {
            delete[] fs.ScanFields[i].StartPos;
            delete[] fs.ScanFields[i].EndPos;
        }
        std::free(fs.ScanFields);
    }
    fs.ScanFields = nullptr;
    fs.ScanFieldCount = 0;
    if (fs.LineHeadFields != nullptr) {
        for (int i = 0; i < fs.LineHeadFieldCount; ++i) {
            delete[] fs.LineHeadFields[i].StartPos;
            delete[] fs.LineHeadFields[i].EndPos;
        }
        std::free(fs.LineHeadFields);
    }
    fs.LineHeadFields = nullptr;
    fs.LineHeadFieldCount = 0;
    if (LineEntries != nullptr) {
        for (int i = 0; i < LineCount; ++i) delete LineEntries[i];
        std::free(LineEntries);
    }
    LineEntries = nullptr;
    LineCount = 0;
    LineCapacity = 0;
    LineTotal = 0;
    CurLine = nullptr;
    if (Flights != nullptr) {
        for (int i = 0; i < FlightCount; ++i) delete Flights[i];
        std::free(Flights);
    }
    Flights = nullptr;
    FlightCount = 0;
    FlightCapacity = 0;
    CurFlight = nullptr;
    std::free(FieldAttributes);
    FieldAttributes = nullptr;
    std::free(FieldExtras);
    FieldExtras = nullptr;
    FieldCount = 0;
    delete ColumnStore;
    ColumnStore = nullptr;
    RowTotal = 0;
    // a handle the format closed already is unknown to the file services
    if (FileHandle != nullptr) QX_CloseFile(FileHandle);
    FileHandle = nullptr;
    if (m_host != nullptr) {
        std::free(m_host->name);
        m_host->name = nullptr;
        m_host->comments.clear();
        m_host->current = -1;
    }
}

CDataFile* CDataFile::CreateInMemory(const char* name) {
    CMemoryDataFile* file = new (std::nothrow) CMemoryDataFile;
    if (file == nullptr) return nullptr;
    if (file->m_host == nullptr || (name != nullptr && (file->m_host->name = CopyText(name)) == nullptr)) {
        file->Release();
        return nullptr;
    }
    return file;
}

// ---- open and close ----

int CDataFile::OpenGDB(void*& handle, const char* name, int) {
    if (name == nullptr) return 0;
    if (m_host == nullptr) {
        ReportError(QXERR_NO_MEMORY);
        return 0;
    }
    if (!QX_OpenFile(&FileHandle, name, 1)) {
        ReportErrorString("The file cannot be opened for reading.");
        return 0;
    }
    std::free(m_host->name);
    m_host->name = CopyText(name);
    if (m_host->name == nullptr) {
        ReportError(QXERR_NO_MEMORY);
        return 0;
    }
    if (!GetFileFormat()) return 0;

    if (m_buildFields != nullptr) {
        m_buildFields(this);
    } else {
        const int scans = FileStruct.ScanFieldCount > 0 && FileStruct.ScanFields != nullptr ? FileStruct.ScanFieldCount : 0;
        const int extra = ExtraFieldCount > 0 ? ExtraFieldCount : 0;
        if (scans > std::numeric_limits<int>::max() - extra - 1) return 0;
        FieldCount = scans + extra;
        const size_t slots = static_cast<size_t>(FieldCount > 0 ? FieldCount : 1);
        FieldAttributes = static_cast<_FieldAttribute*>(std::calloc(slots, sizeof(_FieldAttribute)));
        FieldExtras = static_cast<unsigned char*>(std::calloc(slots, FIELD_EXTRA_BYTES));
        if (FieldAttributes == nullptr || FieldExtras == nullptr) {
            ReportError(QXERR_NO_MEMORY);
            return 0;
        }
        for (int i = 0; i < scans; ++i) {
            const _FieldFormat& s = FileStruct.ScanFields[i];
            _FieldAttribute& a = FieldAttributes[i];
            std::memcpy(a.Name, s.Name, sizeof a.Name);
            a.Name[sizeof a.Name - 1] = 0;
            a.DataType = s.DataType;
            a.TypeBytes = static_cast<int16_t>(GetQXDataTypeBytes(s.DataType));
            a.HitsPerFid = s.HitsPerFid;
            a.Channels = s.Channels;
            a.Visible = 1;
            a.ClassCode = s.ClassCode;
            if (a.HitsPerFid > MaxHits) MaxHits = a.HitsPerFid;
            if (a.Channels > MaxChannels) MaxChannels = a.Channels;
        }
    }
    if (FieldAttributes == nullptr || FieldCount < 0) return 0;

    ColumnStore = new (std::nothrow) CxString;
    if (ColumnStore == nullptr || !ColumnStore->SetColumnCount(FieldCount)) {
        ReportError(QXERR_NO_MEMORY);
        return 0;
    }
    for (int i = 0; i < FieldCount; ++i) {
        const int64_t rowBytes = RowBytesOf(FieldAttributes[i]);
        if (rowBytes > 0 && !ColumnStore->SetRowBytes(i, rowBytes)) {
            ReportError(QXERR_NO_MEMORY);
            return 0;
        }
    }
    const bool loaded = GetLineInfo();
    // no work of the open goes on after it
    if (ColumnStore != nullptr) ColumnStore->WaitResident();
    if (!loaded) return 0;
    handle = QXHost_NewDataFileHandle();
    return 1;
}

bool CDataFile::CloseGDB() {
    if (FileHandle != nullptr) QX_CloseFile(FileHandle);
    FileHandle = nullptr;
    return true;
}

bool CDataFile::GetFileName(char* name, int size) {
    if (name == nullptr || size <= 0 || m_host == nullptr || m_host->name == nullptr) return false;
    CopyOut(name, size, m_host->name);
    return true;
}

// ---- fields ----

int CDataFile::GetNumberOfFields(int& count) {
    int n = 0;
    for (int i = 0; i < FieldCount; ++i)
        if (InUse(*this, i)) ++n;
    count = n;
    return n;
}

// Copies up to size fields in use; a null list asks only for their number.
int CDataFile::GetFieldAttributeList(_FieldAttribute* list, int size) {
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
    a.Name[sizeof a.Name - 1] = 0;
    const int bytes = GetQXDataTypeBytes(a.DataType);
    if (a.Name[0] == 0 || bytes == 0 || a.HitsPerFid < 1 || a.Channels < 1) return 0;
    a.TypeBytes = static_cast<int16_t>(bytes);
    if (ColumnStore == nullptr) {
        ColumnStore = new (std::nothrow) CxString;
        if (ColumnStore == nullptr || !ColumnStore->SetColumnCount(FieldCount) || !ColumnStore->SetRowCount(RowTotal))
            return 0;
        for (int i = 0; i < FieldCount; ++i)
            if (!ColumnStore->SetRowBytes(i, RowBytesOf(FieldAttributes[i]))) return 0;
    }
    if (ColumnStore->GetColumnCount() != FieldCount || ColumnStore->GetRowCount() != RowTotal) return 0;
    const int64_t rowBytes = RowBytesOf(a);

    const int i = FieldIndex(*this, a.Name);
    if (i >= 0) {
        _FieldAttribute& old = FieldAttributes[i];
        if (RowTotal > 0 && (old.HitsPerFid != a.HitsPerFid || old.Channels != a.Channels)) return 0;
        if (RowTotal == 0) {
            if (!ColumnStore->SetRowBytes(i, rowBytes)) return 0;
        } else if (old.DataType != a.DataType) {
            if (!ColumnStore->InsertColumn(i + 1, rowBytes)) return 0;
            const int64_t values = static_cast<int64_t>(RowTotal) * a.HitsPerFid * a.Channels;
            if (!TransformLarge(ColumnStore->GetColumnPointer(i + 1), a.DataType, values,
                                ColumnStore->GetColumnPointer(i), old.DataType)) {
                ColumnStore->EraseColumn(i + 1);
                return 0;
            }
            ColumnStore->EraseColumn(i);
        }
        std::memcpy(&old, &a, sizeof a);
        return 1;
    }

    int slot = -1;
    for (int k = 0; k < FieldCount && slot < 0; ++k)
        if (FieldAttributes[k].Name[0] == 0) slot = k;
    if (slot < 0) {
        if (FieldCount == std::numeric_limits<int32_t>::max()) return 0;
        const size_t n = static_cast<size_t>(FieldCount) + 1;
        void* attrs = std::realloc(FieldAttributes, n * sizeof(_FieldAttribute));
        if (attrs == nullptr) return 0;
        FieldAttributes = static_cast<_FieldAttribute*>(attrs);
        void* extras = std::realloc(FieldExtras, n * FIELD_EXTRA_BYTES);
        if (extras == nullptr) return 0;  // the larger attribute block is merely unused
        FieldExtras = static_cast<unsigned char*>(extras);
        if (!ColumnStore->InsertColumn(FieldCount, 0)) return 0;
        std::memset(&FieldAttributes[FieldCount], 0, sizeof(_FieldAttribute));
        std::memset(FieldExtras + static_cast<size_t>(FieldCount) * FIELD_EXTRA_BYTES, 0, FIELD_EXTRA_BYTES);
        slot = FieldCount++;
    }
    if (!ColumnStore->SetRowBytes(slot, rowBytes)) return 0;  // the slot stays free
    std::memcpy(&FieldAttributes[slot], &a, sizeof a);
    if (a.HitsPerFid > MaxHits) MaxHits = a.HitsPerFid;
    if (a.Channels > MaxChannels) MaxChannels = a.Channels;
    return 1;
}

int CDataFile::SetFieldComment(char* name, char* comment) {
    const int i = FieldIndex(*this, name);
    if (m_host == nullptr || i < 0) return 0;
    try {
        const std::string key(FieldAttributes[i].Name, strnlen(FieldAttributes[i].Name, sizeof(_FieldAttribute::Name)));
        auto& comments = m_host->comments;
        for (size_t k = 0; k < comments.size(); ++k) {
            if (comments[k].first != key) continue;
            comments.erase(comments.begin() + static_cast<std::ptrdiff_t>(k));
            break;
        }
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
        return static_cast<int>(std::strlen(comment));
    }
    return 0;
}

bool CDataFile::RenameField(char* oldName, char* newName) {
    const int i = FieldIndex(*this, oldName);
    if (i < 0 || newName == nullptr || newName[0] == 0) return false;
    char name[sizeof(_FieldAttribute::Name)] = {};
    const size_t n = strnlen(newName, sizeof name);
    if (n >= sizeof name) return false;  // a name that does not fit is not cut
    std::memcpy(name, newName, n);
    const int other = FieldIndex(*this, name);
    if (other >= 0 && other != i) return false;
    if (m_host != nullptr) {
        try {
            const std::string before(FieldAttributes[i].Name, strnlen(FieldAttributes[i].Name, sizeof name));
            for (auto& c : m_host->comments)
                if (c.first == before) c.first = name;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    std::memcpy(FieldAttributes[i].Name, name, sizeof name);
    return true;
}

bool CDataFile::DelFieldAttribute(char* name) {
    const int i = FieldIndex(*this, name);
    if (i < 0) return false;
    if (ColumnStore != nullptr && i < ColumnStore->GetColumnCount()) ColumnStore->EraseColumn(i);
    if (m_host != nullptr) {
        const size_t length = strnlen(FieldAttributes[i].Name, sizeof(_FieldAttribute::Name));
        auto& comments = m_host->comments;
        for (size_t k = 0; k < comments.size(); ++k) {
            const std::string& key = comments[k].first;
            if (key.size() != length || std::memcmp(key.data(), FieldAttributes[i].Name, length) != 0) continue;
            comments.erase(comments.begin() + static_cast<std::ptrdiff_t>(k));
            break;
        }
    }
    const size_t after = static_cast<size_t>(FieldCount - i - 1);
    std::memmove(&FieldAttributes[i], &FieldAttributes[i + 1], after * sizeof(_FieldAttribute));
    if (FieldExtras != nullptr)
        std::memmove(FieldExtras + static_cast<size_t>(i) * FIELD_EXTRA_BYTES,
                     FieldExtras + static_cast<size_t>(i + 1) * FIELD_EXTRA_BYTES, after * FIELD_EXTRA_BYTES);
    --FieldCount;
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
    int64_t total = 0;
    for (int i = 0; i < FieldCount; ++i)
        if (InUse(*this, i)) total += RowBytesOf(FieldAttributes[i]);
    return total > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(total);
}

// ---- flights ----

int CDataFile::AddFlight(_FlightIndex& flight) {
    _FlightIndex* known = FindFlight(*this, flight.Flight);
    if (known != nullptr) {
        *known = flight;
        return 1;
    }
    _FlightIndex* record = new (std::nothrow) _FlightIndex(flight);
    if (record == nullptr || !AppendPointer(Flights, FlightCount, FlightCapacity, 128, 128, record)) {
        delete record;
        return 0;
    }
    return 1;
}

// Copies up to size flights; a null list asks only for their number.
int CDataFile::GetFlightList(_FlightIndex* list, int size) {
    if (list == nullptr) return FlightCount;
    int copied = 0;
    for (int i = 0; i < FlightCount && copied < size; ++i) list[copied++] = *Flights[i];
    return copied;
}

bool CDataFile::GetFlightInd(int flight, _FlightIndex& index) {
    int none = -1;
    int& hint = m_host != nullptr ? m_host->lastFlight : none;
    // the flight of the last line, or the one after it
    for (int guess : {hint, hint + 1}) {
        if (Flights != nullptr && guess >= 0 && guess < FlightCount && Flights[guess]->Flight == flight) {
            hint = guess;
            index = *Flights[guess];
            return true;
        }
    }
    for (int i = 0; Flights != nullptr && i < FlightCount; ++i) {
        if (Flights[i]->Flight == flight) {
            hint = i;
            index = *Flights[i];
            return true;
        }
    }
    return false;
}

int CDataFile::GetNumberOfFlights() { return FlightCount; }

// ---- lines ----

// -1 the first line, 0 the line after the current one, any other number
// that line. Past the last line, or for a line not found, LineNo becomes
// the end mark -32767 and the current line stays.
bool CDataFile::RLineInd(int64_t line, _LineIndex& index) {
    int k;
    if (line == -1) {
        k = 0;
    } else if (line == 0) {
        const int current = m_host != nullptr ? m_host->current : -1;
        k = current < 0 ? 0 : current + 1;
    } else {
        k = LineIndexOf(*this, line);
    }
    if (LineEntries == nullptr || k < 0 || k >= LineCount) {
        index.LineNo = -32767;
        return false;
    }
    const _LineEntry& e = *LineEntries[k];
    std::memset(&index, 0, sizeof index);
    index.LineNo = e.LineNo;
    index.Flight = e.Flight;
    index.StartFid = e.StartFid;
    index.EndFid = e.EndFid;
    index.LineState = e.LineState;
    index.StartRow = e.StartRow;
    index.EndRow = e.EndRow;
    if (m_host != nullptr) m_host->current = k;
    CurLine = LineEntries[k];
    return true;
}

// Adds the line numbered `line` with the fid range and flight of `index`,
// its rows appended and zeroed, or changes the line of that number; values
// at the fids that stay in a changed range stay with their fids.
bool CDataFile::WLineInd(int64_t line, _LineIndex& index, int) {
    if (line == -32767) return false;
    const int64_t fids = static_cast<int64_t>(index.EndFid) - index.StartFid + 1;
    if (fids < 0) return false;
    if (ColumnStore == nullptr) {
        ColumnStore = new (std::nothrow) CxString;
        if (ColumnStore == nullptr || !ColumnStore->SetColumnCount(FieldCount)) return false;
        for (int i = 0; i < FieldCount; ++i)
            if (!ColumnStore->SetRowBytes(i, RowBytesOf(FieldAttributes[i]))) return false;
    }
    if (ColumnStore->GetRowCount() != RowTotal && !ColumnStore->SetRowCount(RowTotal)) return false;

    // the flight first, so that a line never refers to a missing one
    _FlightIndex* flight = FindFlight(*this, index.Flight);
    if (flight == nullptr) {
        _FlightIndex added = {index.Flight, 0, index.StartFid, index.EndFid};
        if (!AddFlight(added)) return false;
        flight = FindFlight(*this, index.Flight);
    }

    const int k = LineIndexOf(*this, line);
    _LineEntry* e;
    if (k < 0) {
        if (RowTotal + fids > std::numeric_limits<int32_t>::max()) return false;
        e = new (std::nothrow) _LineEntry();
        if (e == nullptr) return false;
        if (!ColumnStore->InsertRows(RowTotal, fids) || !AppendPointer(LineEntries, LineCount, LineCapacity, 256, 64, e)) {
            if (ColumnStore->GetRowCount() != RowTotal) ColumnStore->SetRowCount(RowTotal);
            delete e;
            return false;
        }
        e->LineNo = line;
        e->StartFid = index.StartFid;
        e->EndFid = index.EndFid;
        e->StartRow = RowTotal;
        e->EndRow = static_cast<int32_t>(RowTotal + fids - 1);
        RowTotal = static_cast<int32_t>(RowTotal + fids);
    } else {
        e = LineEntries[k];
        const int64_t oldFids = static_cast<int64_t>(e->EndFid) - e->StartFid + 1;
        if (RowTotal - oldFids + fids > std::numeric_limits<int32_t>::max()) return false;
        const int64_t keepFrom = e->StartFid > index.StartFid ? e->StartFid : index.StartFid;
        const int64_t keepTo = e->EndFid < index.EndFid ? e->EndFid : index.EndFid;
        // each step leaves the rows, the entry and the later lines in agreement
        auto change = [&](int64_t at, int64_t delta, int64_t startFid, int64_t endFid) {
            const bool ok = delta > 0 ? ColumnStore->InsertRows(at, delta) : ColumnStore->EraseRows(at, -delta);
            if (!ok) return false;
            e->StartFid = static_cast<int32_t>(startFid);
            e->EndFid = static_cast<int32_t>(endFid);
            e->EndRow = static_cast<int32_t>(e->StartRow + (endFid - startFid + 1) - 1);
            RowTotal = static_cast<int32_t>(RowTotal + delta);
            ShiftLinesAfter(*this, k, delta);
            return true;
        };
        if (keepFrom > keepTo) {
            if (oldFids > 0 && !change(e->StartRow, -oldFids, e->StartFid, e->StartFid - 1)) return false;
            if (fids > 0 && !change(e->StartRow, fids, index.StartFid, index.EndFid)) return false;
            e->StartFid = index.StartFid;
            e->EndFid = index.EndFid;
        } else {
            const int64_t front = static_cast<int64_t>(e->StartFid) - index.StartFid;
            if (front != 0 && !change(e->StartRow, front, index.StartFid, e->EndFid)) return false;
            const int64_t back = static_cast<int64_t>(index.EndFid) - e->EndFid;
            const int64_t at = e->StartRow + (static_cast<int64_t>(e->EndFid) - e->StartFid + 1) + (back < 0 ? back : 0);
            if (back != 0 && !change(at, back, e->StartFid, index.EndFid)) return false;
        }
    }
    e->Flight = index.Flight;
    e->LineState = index.LineState;
    SyncSaved(*e);
    LineTotal = LineCount;
    if (flight != nullptr) {
        if (flight->StartFid > e->StartFid) flight->StartFid = e->StartFid;
        if (flight->EndFid < e->EndFid) flight->EndFid = e->EndFid;
    }
    return true;
}

int CDataFile::GetNumberOfLines(int& count) {
    count = LineCount;
    return LineCount;
}

bool CDataFile::DeleteLine(int64_t line) {
    const int k = LineIndexOf(*this, line);
    if (k < 0) return false;
    _LineEntry* e = LineEntries[k];
    const int64_t fids = static_cast<int64_t>(e->EndFid) - e->StartFid + 1;
    if (fids > 0 && ColumnStore != nullptr && ColumnStore->GetRowCount() == RowTotal) {
        if (!ColumnStore->EraseRows(e->StartRow, fids)) return false;
    }
    if (fids > 0) {
        RowTotal = static_cast<int32_t>(RowTotal - fids);
        ShiftLinesAfter(*this, k, -fids);
    }
    std::memmove(&LineEntries[k], &LineEntries[k + 1], sizeof(_LineEntry*) * static_cast<size_t>(LineCount - k - 1));
    --LineCount;
    LineTotal = LineCount;
    if (CurLine == e) CurLine = nullptr;
    delete e;
    // the walk goes on with the line that followed the deleted one
    if (m_host != nullptr && m_host->current >= k) --m_host->current;
    return true;
}

// ---- field values of the current line ----

namespace {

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
    unsigned char* column = static_cast<unsigned char*>(f.ColumnStore->GetColumnSpan(i, bytes));
    if (column == nullptr) return nullptr;
    s->perFid = perFid;
    s->rowBytes = perFid * a.TypeBytes;
    s->columnBytes = bytes;
    s->column = column;
    s->sizes = SizesOf(a);
    s->generation = f.ColumnStore->Generation();
    return s;
}

#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline bool Locate(CDataFile& f, int current, int& hint, FieldSpans& spans, const char (&name)[32],
                   int startFid, int endFid, Span& span) {
    if (current < 0 || current >= f.LineCount || f.LineEntries == nullptr || f.ColumnStore == nullptr ||
        f.FieldAttributes == nullptr)
        return false;
    const _LineEntry& line = *f.LineEntries[current];
    // the next field, as a save asks for them (the first after the last),
    // before the rest; a name is at most its 32 bytes, so it is compared
    // where it lies
    int i = NextField(f, hint);
    if (i >= f.FieldCount || !SameNameField(f.FieldAttributes[i].Name, name)) {
        i = FindFieldAgain(f, hint, name);
        if (i < 0) return false;
    }
    hint = i;
    if (!FidsInLine(line, startFid, endFid)) return false;
    const _FieldAttribute& a = f.FieldAttributes[i];
    const FieldSpan* c = spans.Find(i, SizesOf(a), f.ColumnStore->Generation());
    if (c == nullptr) {
        c = WorkOutSpan(f, spans, i);
        if (c == nullptr) return false;
    }
    int64_t fids = 0;
    span.stored = &a;
    span.at = RowsAt(*c, line, startFid, endFid, fids);
    span.values = fids * c->perFid;
    return span.at != nullptr;
}

}  // namespace

bool CDataFile::RField(_FieldAttribute& field, int startFid, int endFid, int bytes, void* buffer) {
    // The read a save makes for each block: the field after the last one, in
    // its stored type, its span kept, a few bytes. It makes ReadField's
    // checks in fewer steps and calls nothing; whatever it does not take,
    // ReadField answers with the same arguments.
    HostState* host = m_host;
    if (host != nullptr && buffer != nullptr && LineEntries != nullptr && FieldAttributes != nullptr &&
        ColumnStore != nullptr) {
        const int current = host->current;
        const int i = NextField(*this, host->lastField);
        if (static_cast<unsigned>(current) < static_cast<unsigned>(LineCount) && i < FieldCount) {
            const _FieldAttribute& a = FieldAttributes[i];
            const _LineEntry& line = *LineEntries[current];
            const FieldSpan* c = host->spans.Find(i, SizesOf(a), ColumnStore->Generation());
            if (c != nullptr && a.DataType == field.DataType && SameNameField(a.Name, field.Name) &&
                FidsInLine(line, startFid, endFid)) {
                int64_t fids = 0;
                const unsigned char* at = RowsAt(*c, line, startFid, endFid, fids);
                const int64_t n = fids * c->rowBytes;
                if (at != nullptr && a.TypeBytes != 0 && n <= bytes && n <= 64) {
                    host->lastField = i;
                    FetchAhead(at);
                    MoveSmall(static_cast<unsigned char*>(buffer), at, static_cast<size_t>(n));
                    return true;
                }
            }
        }
    }
    return ReadField(field, startFid, endFid, bytes, buffer);
}

#if defined(__GNUC__)
__attribute__((noinline))
#endif
bool CDataFile::ReadField(_FieldAttribute& field, int startFid, int endFid, int bytes, void* buffer) {
    Span s;
    if (buffer == nullptr || m_host == nullptr || !Locate(*this, m_host->current, m_host->lastField, m_host->spans, field.Name, startFid, endFid, s))
        return false;
    // values of the stored type are only copied, as the conversion would;
    // its width is the stored one, which Locate checked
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
    if (buffer == nullptr || m_host == nullptr || !Locate(*this, m_host->current, m_host->lastField, m_host->spans, field.Name, startFid, endFid, s))
        return false;
    const int width = GetQXDataTypeBytes(field.DataType);
    if (width == 0 || bytes < 0 || s.values > bytes / width) return false;
    return DataTypeTransform(s.at, s.stored->DataType, static_cast<int>(s.values), buffer, field.DataType);
}

bool CDataFile::RFieldEx(_FieldAttribute& field, int startFid, int endFid, int count, double* values) {
    Span s;
    if (values == nullptr || m_host == nullptr || !Locate(*this, m_host->current, m_host->lastField, m_host->spans, field.Name, startFid, endFid, s))
        return false;
    if (s.values > count) return false;
    return DataTypeTransform(values, HT_FLOAT64, static_cast<int>(s.values), s.at, s.stored->DataType);
}

bool CDataFile::WFieldEx(_FieldAttribute& field, int startFid, int endFid, int count, double* values) {
    Span s;
    if (values == nullptr || m_host == nullptr || !Locate(*this, m_host->current, m_host->lastField, m_host->spans, field.Name, startFid, endFid, s))
        return false;
    if (s.values > count) return false;
    return DataTypeTransform(s.at, s.stored->DataType, static_cast<int>(s.values), values, HT_FLOAT64);
}

// ---- export check ----

// The fields may be exported from the source when each one is a field of
// the source with the same shape and a type the host knows at its width.
bool CDataFile::IsOutFieldValidity(void* source, int count, _FieldAttribute* fields) {
    if (count < 0 || (count > 0 && fields == nullptr)) return false;
    COrvane* object = GetCurrentKDX(source);
    if (object == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        const _FieldAttribute& f = fields[i];
        const int bytes = GetQXDataTypeBytes(f.DataType);
        if (bytes == 0 || f.TypeBytes != bytes) return false;
        char name[sizeof f.Name + 1];
        std::memcpy(name, f.Name, sizeof f.Name);
        name[sizeof f.Name] = 0;
        _FieldAttribute known;
        if (object->GetFieldAttributeByName(name, known) == 0) return false;
        if (known.HitsPerFid != f.HitsPerFid || known.Channels != f.Channels) return false;
    }
    return true;
}
