// The plug-in's data-file class: a host data file that knows GBN.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/orvane.h"
#include "host/qxbase.h"

namespace gbn {
namespace core {
class File;
struct Error;
}
}  // namespace gbn
struct GbnReader;
class LineEntryMaker;

enum : int {
    GBN_ATTR_SLOTS = 11,
    GBN_ATTR_VALUE_BYTES = 128,
    GBN_FIELD_GROWTH = 64,
};

// One channel of the channel table. Name to ShowDecimals lie exactly as in
// a type-4 definition body.
struct _GBNField {
    char Name[64];
    int32_t GBNType;
    int32_t ArrayWidth;
    int32_t DefReserved;
    int32_t ShowWidth;
    int32_t ShowDecimals;
    char AttrValues[GBN_ATTR_SLOTS][GBN_ATTR_VALUE_BYTES];
};
static_assert(offsetof(_GBNField, GBNType) == 64, "");
static_assert(offsetof(_GBNField, ShowDecimals) == 80, "");
static_assert(offsetof(_GBNField, AttrValues) == 84, "");

class CGBNFile final : public CDataFile {
public:
    CGBNFile();
    ~CGBNFile();
    // Copies would share the channel table and release it twice; nothing copies one.
    CGBNFile(const CGBNFile&) = delete;
    CGBNFile& operator=(const CGBNFile&) = delete;

    bool CloseGDB() override;
    bool GetFileFormat() override;
    bool SaveAsProfile(void* source, const char* fileName, int count, _FieldAttribute* fields,
                       _OutProfileForm& form) override;

    using CDataFile::OpenGDB;
    bool OpenGDB(void*& handle, char* fileName, int mode);
    // The name the file is opened by, for the loaders that read it through
    // handles of their own; without it the load is made through the host's one.
    void KeepPath(const char* fileName);
    bool GetCommentText(char* text, char* label, char* value, int size);
    bool AllocGBNFieldBuffer();
    bool GetRecordFormat();
    void NewFlightInd(int date);
    bool WFileHead(void* source, int count, _FieldAttribute* fields);
    int GetGBNDataType(int type);

    char DateText[12];
    char TimeText[12];
    char DatabaseText[256];
    _GBNField** GBNFields;
    int32_t GBNFieldCapacity;
    int32_t GBNFieldCount;

protected:
    bool GetLineInfo() override;
    bool FileHeadAnalysis();
    bool GetScanFormatTab();
    void SetLineHeadFormat();
    void CreateFieldAttibute();

private:
    friend struct GbnFileTest;  // tests reach the protected steps one by one
    static void BuildFields(CDataFile* file);

    // The steps of the open over the format core (gbn/reader.h).
    std::unique_ptr<GbnReader> TakeReader();
    bool KeepChannels(const gbn::core::File& file);
    bool MakeScanFields();
    bool CheckLoadInputs();
    void ReconcileFieldTypes();
    bool ResetIndex();
    bool IndexLines(GbnReader& reader, LineEntryMaker& maker);
    bool SizeColumnStore(const GbnReader& reader);
    bool LoadLines(GbnReader& reader, LineEntryMaker& maker);
    bool KeepLoadedLines(const GbnReader& reader, int completed, const gbn::core::Error* why, bool shared);
    bool FailLoad();
    bool MakeLineEntries(const GbnReader& reader, LineEntryMaker& maker);
    void KeepSavedRanges();
    bool LabelsToComments();

    // the reader of the file being opened, from the header analysis to the
    // end of the load
    std::unique_ptr<GbnReader> m_reader;
    std::string m_path;
};
