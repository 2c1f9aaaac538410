// The generic data file's life cycle and open: construction with the
// host's settings, the reset and release of what a format handed over, the
// open sequence, data files made in memory, and the export check. The
// in-memory model is the members themselves (FieldAttributes, LineEntries,
// Flights, ColumnStore, RowTotal), the same ones a format fills when it
// opens a file, so every edit keeps them consistent instead of holding a
// second copy. Fields, lines and values are in the files named after them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "host/orvane.h"
#include "host/qxbase.h"
#include "standin_host/column_store.h"
#include "standin_host/data_file_state.h"
#include "standin_host/standin.h"

namespace {

// ---- host-wide settings for data files constructed later ----

std::mutex g_settingsLock;
std::vector<_FieldTemplate>* g_templates;  // made on first use, never freed
int g_extraFields;

// An empty data file with no file behind it, filled through the operations.
class CMemoryDataFile final : public CDataFile {
public:
    CMemoryDataFile() { m_release = [](COrvane* object) { delete static_cast<CMemoryDataFile*>(object); }; }
    bool GetFileFormat() override { return false; }
    bool GetLineInfo() override { return true; }
    bool SaveAsProfile(void*, const char*, int, _FieldAttribute*, _OutProfileForm&) override { return false; }
};

}  // namespace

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



const char* QXHost_LineFilterText(const COrvane* file, int which) {
    return file != nullptr && which >= 0 && which < 4 ? HostAccess::Filters(*file)[which] : nullptr;
}

int QXHost_IndOperate(const COrvane* file) { return file != nullptr ? HostAccess::IndOperate(*file) : 0; }

// ---- life cycle ----

CDataFile::CDataFile() : m_buildFields(nullptr), m_host(new (std::nothrow) QXDataFileState) {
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
    delete StoreOf(ColumnStore);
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
        // what they were made for is gone; new arrays may come at the same places
        m_host->lines = LineLookup{};
        m_host->fields = FieldLookup{};
    }
}

CDataFile* QXHost_CreateMemoryDataFile(const char* name) {
    CMemoryDataFile* file = new (std::nothrow) CMemoryDataFile;
    if (file == nullptr) return nullptr;
    QXDataFileState* state = HostAccess::State(*file);
    if (state == nullptr || (name != nullptr && (state->name = CopyText(name)) == nullptr)) {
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

    KelmStore* store = new (std::nothrow) KelmStore;
    ColumnStore = store;
    if (store == nullptr || !store->SetColumnCount(FieldCount)) {
        ReportError(QXERR_NO_MEMORY);
        return 0;
    }
    for (int i = 0; i < FieldCount; ++i) {
        const int64_t rowBytes = RowBytesOf(FieldAttributes[i]);
        if (rowBytes > 0 && !store->SetRowBytes(i, rowBytes)) {
            ReportError(QXERR_NO_MEMORY);
            return 0;
        }
    }
    const bool loaded = GetLineInfo();
    // no work of the open goes on after it
    if (ColumnStore != nullptr) StoreOf(ColumnStore)->WaitResident();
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
