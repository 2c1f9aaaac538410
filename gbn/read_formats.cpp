// The record formats the host reads a GBN file by: the line-head fields, and
// each channel's samples per fid and value width from the first line.
#include <cstdlib>
#include <cstring>
#include <new>

#include "gbn/core/format.h"
#include "gbn/gbn_file.h"
#include "gbn/reader.h"

namespace {

// Allocated as an array of one because the positions are released with delete[]. Returns null when
// out of memory instead of throwing.
int* NewPos(int value) {
    int* p = new (std::nothrow) int[1];
    if (p != nullptr) p[0] = value;
    return p;
}

// The formats must come from calloc: entries not yet filled then hold null positions, which
// delete[] ignores, so a half-built table can be released too.
void FreeFormats(_FieldFormat* formats, int count) {
    if (formats == nullptr) return;
    for (int i = 0; i < count; ++i) {
        delete[] formats[i].StartPos;
        delete[] formats[i].EndPos;
    }
    std::free(formats);
}

}  // namespace

// Describes the body of a line record to the host as seven 32-bit integers lying one after
// another, behind a one-byte tag.
void CGBNFile::SetLineHeadFormat() {
    static const char* const names[7] = {"Line", "Version", "Type", "Flight", "Year", "Month", "Day"};
    _SDataFile& fs = FileStruct;
    std::memset(fs.LineHeadTag, 0, sizeof fs.LineHeadTag);
    std::memset(fs.LineTailTag, 0, sizeof fs.LineTailTag);
    fs.LineHeadTag[0] = GBN_REC_LINE;
    fs.LineHeadTagLength = 1;
    fs.LineTailTagLength = 0;
    fs.LineHeadLength = GBN_LINE_BODY;
    fs.LineHeadFieldCount = 7;
    _FieldFormat* fields = static_cast<_FieldFormat*>(std::calloc(7, sizeof(_FieldFormat)));
    bool ok = fields != nullptr;
    // Stops at the first failed allocation; ok is then false and the whole table is dropped below.
    for (int k = 0; ok && k < 7; ++k) {
        _FieldFormat& f = fields[k];
        CopyText(f.Name, sizeof f.Name, names[k]);
        CopyText(f.NumberFormat, sizeof f.NumberFormat, "INT");
        CopyText(f.ByteOrder, sizeof f.ByteOrder, "Little-Endian");
        f.DataType = HT_INT32;
        f.FormatReserved = 0;
        f.TypeBytes = 4;
        f.FormatKind = 16;
        // First and last byte of the field within the body, both included: Flight, at k = 3, takes
        // bytes 12 to 15.
        f.StartPos = NewPos(4 * k);
        f.EndPos = NewPos(4 * k + 3);
        ok = f.StartPos != nullptr && f.EndPos != nullptr;
    }
    if (!ok) {
        // the caller sees no line-head fields and reports the lack of memory
        FreeFormats(fields, 7);
        fields = nullptr;
        fs.LineHeadFieldCount = 0;
    }
    fs.LineHeadFields = fields;
}

// Needs ChannelCount and the DataType of each scan field, both set by the header analysis. Returns
// false, with the error reported, when a position cannot be allocated.
bool CGBNFile::GetScanFormatTab() {
    for (int i = 0; i < ChannelCount; ++i) {
        _FieldFormat& s = FileStruct.ScanFields[i];
        const char* format = nullptr;
        switch (s.DataType) {
        case 1: case 3: case 5: case 7: format = "INT"; break;
        case 2: case 4: case 6: case 8: format = "UINT"; break;
        case 17: case 18: format = "IEEE"; break;
        // Other types keep the number format, byte order and kind they already had.
        default: break;
        }
        if (format != nullptr) {
            CopyText(s.NumberFormat, sizeof s.NumberFormat, format);
            CopyText(s.ByteOrder, sizeof s.ByteOrder, "Little-Endian");
            s.FormatKind = 16;
        }
        // Old positions are released first, so calling this again on the same fields does not leak
        // them.
        delete[] s.StartPos;
        delete[] s.EndPos;
        // For a scan field this is the channel's number counted from 1, not a byte offset: the
        // first channel has 1 as both start and end.
        s.StartPos = NewPos(i + 1);
        s.EndPos = NewPos(i + 1);
        if (s.StartPos == nullptr || s.EndPos == nullptr) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
    }
    return true;
}

// Second half of the format analysis: the core reads the record format, and each channel's samples
// per fid and value width are copied into the scan fields made by FileHeadAnalysis.
bool CGBNFile::GetRecordFormat() {
    _SDataFile& fs = FileStruct;
    fs.ScanHeadTagLength = 0;
    fs.ScanTailTagLength = 0;
    fs.ScanHeadTag[0] = 0;
    fs.ScanTailTag[0] = 0;
    fs.FidBytes = 0;
    fs.ScanFieldCount = ChannelCount;
    if (!m_reader) {
        ReportFault(QXERR_NOT_GBN, "the record formats are asked for before the channel table was read");
        return false;
    }
    const gbn::core::File& file = m_reader->file;
    gbn::core::Error error;
    if (!m_reader->file.ReadRecordFormat(error)) {
        ReportCoreError(error);
        return false;
    }
    // Bounded by both counts, since ScanFields is sized by ChannelCount and the core keeps a
    // channel list of its own.
    for (int i = 0; i < ChannelCount && static_cast<size_t>(i) < file.channels().size(); ++i) {
        const gbn::core::Channel& c = file.channels()[static_cast<size_t>(i)];
        // a channel without a block in the first line keeps no format
        if (c.hitsPerFid == 0) continue;
        _FieldFormat& s = fs.ScanFields[i];
        s.HitsPerFid = static_cast<int16_t>(c.hitsPerFid);
        // The width follows from the host type chosen in MakeScanFields, so it is the size of a
        // value as the host holds it.
        s.TypeBytes = static_cast<int16_t>(GetQXDataTypeBytes(s.DataType));
    }
    fs.FidBytes = static_cast<int32_t>(file.fidBytes());
    // Comes last and covers every channel, including those skipped above, so even a channel
    // without a block has its positions.
    return GetScanFormatTab();
}
