// Life of a CGBNFile: construction, destruction, and the open-time analysis.
#include "gbn/gbn_file.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "gbn/core/format.h"
#include "gbn/reader.h"

CGBNFile::CGBNFile() : CDataFile() {
    CDataFile::Initialize();
    std::memset(DateText, 0, sizeof DateText);
    std::memset(TimeText, 0, sizeof TimeText);
    std::memset(DatabaseText, 0, sizeof DatabaseText);
    GBNFieldCount = 0;
    GBNFieldCapacity = GBN_FIELD_GROWTH;
    ModeFlag = 2;
    GBNFields = static_cast<_GBNField**>(std::malloc(sizeof(_GBNField*) * GBN_FIELD_GROWTH));
    // without the first slots the table simply grows on the first definition
    if (GBNFields == nullptr) GBNFieldCapacity = 0;
    FileStruct.ProfileType = GBN_PROFILE_TYPE;
    // no virtual destructor: the registry releases us through this
    m_release = [](COrvane* object) { delete static_cast<CGBNFile*>(object); };
    // CreateFieldAttibute is a protected member, so the host's open reaches it through this static
    // function.
    m_buildFields = &CGBNFile::BuildFields;
}

CGBNFile::~CGBNFile() {
    CDataFile::ClearMem();
    CDataFile::Initialize();
    if (GBNFields != nullptr) {
        // Only the first GBNFieldCount slots hold channels. The rest of the block is uninitialised
        // malloc memory and must not be deleted.
        for (int i = 0; i < GBNFieldCount; ++i) delete GBNFields[i];
        std::free(GBNFields);
    }
    GBNFields = nullptr;
    GBNFieldCount = 0;
    GBNFieldCapacity = 0;
}

// The cast holds because the constructor sets this hook on its own object, which is a CGBNFile.
void CGBNFile::BuildFields(CDataFile* file) { static_cast<CGBNFile*>(file)->CreateFieldAttibute(); }

// The order matters: FileHeadAnalysis makes the reader and the channel table, and GetRecordFormat
// fails without that reader.
bool CGBNFile::GetFileFormat() {
    std::strncpy(FileStruct.FormatName, GBN_SIGNATURE, sizeof FileStruct.FormatName - 1);
    FileStruct.FormatName[sizeof FileStruct.FormatName - 1] = 0;
    FileStruct.DataOffset = 0;
    if (!FileHeadAnalysis()) return false;
    SetLineHeadFormat();
    // SetLineHeadFormat returns nothing; null fields are its only sign of failure.
    if (FileStruct.LineHeadFields == nullptr) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    return GetRecordFormat();
}

bool CGBNFile::OpenGDB(void*& handle, char* fileName, int mode) {
    // Kept before the base open, so the path is already there for any step of the open that reads
    // the file by name.
    KeepPath(fileName);
    return CDataFile::OpenGDB(handle, fileName, mode) != 0;
}

// Running out of memory for the path does not fail the open; the path is just left empty.
void CGBNFile::KeepPath(const char* fileName) try {
    m_path = fileName != nullptr ? fileName : "";
} catch (const std::bad_alloc&) {
    m_path.clear();
}

bool CGBNFile::CloseGDB() { return CDataFile::CloseGDB(); }
