// The first step of an open: the text header and the channel table, read by
// the format core and kept in the channel records and the host's scan fields.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_set>

#include "gbn/core/codec.h"
#include "gbn/core/format.h"
#include "gbn/core/unique_names.h"
#include "gbn/gbn_file.h"
#include "gbn/reader.h"

bool CGBNFile::GetCommentText(char* text, char* label, char* value, int size) {
    return gbn::core::LabelledValue(text, label, value, size > 0 ? static_cast<size_t>(size) : 0);
}

bool CGBNFile::AllocGBNFieldBuffer() {
    const int64_t grown = static_cast<int64_t>(GBNFieldCapacity) + GBN_FIELD_GROWTH;
    _GBNField** bigger = grown > std::numeric_limits<int32_t>::max() / 2
                             ? nullptr
                             : static_cast<_GBNField**>(std::malloc(sizeof(_GBNField*) * static_cast<size_t>(grown)));
    if (bigger == nullptr) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    if (GBNFields != nullptr && GBNFieldCount > 0)
        std::memcpy(bigger, GBNFields, sizeof(_GBNField*) * static_cast<size_t>(GBNFieldCount));
    std::free(GBNFields);
    GBNFields = bigger;
    GBNFieldCapacity = static_cast<int32_t>(grown);
    return true;
}

bool CGBNFile::FileHeadAnalysis() {
    FilePos = 0;
    m_reader.reset(new (std::nothrow) GbnReader(FileHandle));
    if (!m_reader) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    const gbn::core::File& file = m_reader->file;
    gbn::core::Error error;
    const bool read = m_reader->file.ReadHead(m_reader->source, error);
    std::memcpy(DateText, file.dateText(), sizeof DateText);
    std::memcpy(TimeText, file.timeText(), sizeof TimeText);
    std::memcpy(DatabaseText, file.databaseText(), sizeof DatabaseText);
    // the channels read before a fault stay with the object too
    if (!KeepChannels(file)) return false;
    if (!read) {
        ReportCoreError(error);
        return false;
    }
    FilePos = file.dataOffset();
    // the position is kept in 32 bits by the host
    if (FilePos > std::numeric_limits<int32_t>::max()) {
        ReportFault(QXERR_NOT_GBN, "the channel table ends at byte %" PRId64 ", beyond 2 GB", FilePos);
        return false;
    }
    FileStruct.DataOffset = static_cast<int32_t>(FilePos);
    ChannelCount = GBNFieldCount;
    FileStruct.ScanFieldCount = GBNFieldCount;
    return MakeScanFields();
}

bool CGBNFile::KeepChannels(const gbn::core::File& file) {
    const int count = static_cast<int>(file.channels().size());
    for (int i = GBNFieldCount; i < count; ++i) {
        const gbn::core::Channel& c = file.channels()[static_cast<size_t>(i)];
        if (i >= GBNFieldCapacity && !AllocGBNFieldBuffer()) return false;
        _GBNField* field = new (std::nothrow) _GBNField();
        if (field == nullptr) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
        std::memcpy(field->Name, c.def.name, sizeof field->Name);
        field->GBNType = c.def.gbnType;
        field->ArrayWidth = c.def.arrayWidth;
        field->DefReserved = c.def.reserved;
        field->ShowWidth = c.def.showWidth;
        field->ShowDecimals = c.def.showDecimals;
        static_assert(sizeof field->AttrValues == sizeof c.attributes, "one value slot per attribute keyword");
        std::memcpy(field->AttrValues, c.attributes, sizeof field->AttrValues);
        GBNFields[i] = field;
        GBNFieldCount = i + 1;
    }
    return true;
}

bool CGBNFile::MakeScanFields() {
    FileStruct.ScanFields = static_cast<_FieldFormat*>(
        std::calloc(static_cast<size_t>(ChannelCount > 0 ? ChannelCount : 1), sizeof(_FieldFormat)));
    if (FileStruct.ScanFields == nullptr) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    // The host finds a field by its name: a channel whose cleaned name is
    // empty or already taken gets one of its own, or its values could not be reached.
    std::unordered_set<std::string> taken;
    for (int i = 0; i < ChannelCount; ++i) {
        _GBNField* g = GBNFields[i];
        // all 64 bytes may be name: blanks go first, then the cut to 31
        char name[sizeof g->Name + 1];
        std::memcpy(name, g->Name, sizeof g->Name);
        name[sizeof g->Name] = 0;
        DelAllBlank(name);
        name[31] = 0;
        if (!MakeNameUnique(name, i, taken)) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
        std::memset(g->Name, 0, sizeof g->Name);
        std::memcpy(g->Name, name, std::strlen(name));
        _FieldFormat& s = FileStruct.ScanFields[i];
        CopyText(s.Name, sizeof s.Name, g->Name);
        s.DataType = GBN_TO_HOST_TYPE[g->GBNType];
        s.Channels = static_cast<int16_t>(g->ArrayWidth);
        s.Scale = 1.0;
        s.Offset = 0.0;
    }
    return true;
}
