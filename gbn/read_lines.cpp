// The last step of an open, step by step: the reader, the field types,
// the index (index_lines.cpp), the column store sized for it, every line's
// blocks loaded (load_lines.cpp), and what the host keeps of them.
#include <cstdlib>
#include <cstring>
#include <new>

#include "gbn/core/format.h"
#include "gbn/gbn_file.h"
#include "gbn/host_extras.h"
#include "gbn/line_entry_maker.h"
#include "gbn/pointer_array.h"
#include "gbn/reader.h"

bool CGBNFile::GetLineInfo() {
    std::unique_ptr<GbnReader> reader = TakeReader();
    if (!reader || !CheckLoadInputs()) return false;
    reader->threads = !m_path.empty() && gbnhost::ServicesOnAnyThread();
    ReconcileFieldTypes();
    if (!ResetIndex()) return false;
    LineEntryMaker maker(reader->threads);
    if (!IndexLines(*reader, maker) || !SizeColumnStore(*reader) || !LoadLines(*reader, maker)) return false;
    KeepSavedRanges();
    LineTotal = LineCount;
    const bool labelled = LabelsToComments();
    IEndProgressBar(WinHandle, FileHandle);
    return labelled;
}

std::unique_ptr<GbnReader> CGBNFile::TakeReader() {
    // the reader is done with when the load is; a later call reads the
    // channel table again
    std::unique_ptr<GbnReader> reader(std::move(m_reader));
    if (reader) return reader;
    reader.reset(new (std::nothrow) GbnReader(FileHandle));
    if (!reader) {
        ReportError(QXERR_NO_MEMORY);
        return nullptr;
    }
    gbn::core::Error error;
    if (!reader->file.ReadHead(reader->source, error) || !reader->file.ReadRecordFormat(error) ||
        reader->file.channels().size() != static_cast<size_t>(ChannelCount)) {
        if (!error.failed()) error.Set(QXERR_NOT_GBN, "the channel table changed since the file was opened");
        ReportCoreError(error);
        return nullptr;
    }
    return reader;
}

bool CGBNFile::CheckLoadInputs() {
    if (FieldAttributes == nullptr || FieldCount < ChannelCount || ColumnStore == nullptr ||
        (ChannelCount > 0 && FileStruct.ScanFields == nullptr)) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    return true;
}

void CGBNFile::ReconcileFieldTypes() {
    const _FieldFormat* scan = FileStruct.ScanFields;
    for (int i = 0; i < ChannelCount; ++i) {
        _FieldAttribute& a = FieldAttributes[i];
        // an array channel is held in the file's type
        if (a.DataType != scan[i].DataType && a.Channels > 1) {
            a.DataType = scan[i].DataType;
            a.TypeBytes = scan[i].TypeBytes;
        }
        // a template of a type the host cannot convert to is held in the file's type
        const int bytes = GetQXDataTypeBytes(a.DataType);
        if (bytes == 0) {
            a.DataType = scan[i].DataType;
            a.TypeBytes = static_cast<int16_t>(GetQXDataTypeBytes(a.DataType));
        } else {
            a.TypeBytes = static_cast<int16_t>(bytes);
        }
    }
}

bool CGBNFile::ResetIndex() {
    const bool flights = RenewPointerArray(Flights, FlightCount, FlightCapacity, 128);
    const bool lines = RenewPointerArray(LineEntries, LineCount, LineCapacity, 256);
    CurFlight = nullptr;
    CurLine = nullptr;
    if (!flights || !lines) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    return true;
}

bool CGBNFile::SizeColumnStore(const GbnReader& reader) {
    for (int m = 0; m < ChannelCount; ++m) {
        const _FieldAttribute& a = FieldAttributes[m];
        if (!gbnhost::SetColumnRowBytes(ColumnStore, m, static_cast<int64_t>(a.TypeBytes) * a.HitsPerFid * a.Channels)) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
    }
    // from the core's count: the host's entries may still be in the making
    if (!gbnhost::SetStoreRowCount(ColumnStore, reader.file.rows())) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    return true;
}

void CGBNFile::KeepSavedRanges() {
    for (int k = 0; k < LineCount; ++k) {
        _LineEntry* e = LineEntries[k];
        e->SavedStartFid = e->StartFid;
        e->SavedEndFid = e->EndFid;
        e->SavedStartRow = e->StartRow;
        e->SavedEndRow = e->EndRow;
    }
}

bool CGBNFile::LabelsToComments() {
    // a channel's LABEL becomes its field's comment, so a save keeps it
    for (int m = 0; m < ChannelCount; ++m) {
        char label[GBN_ATTR_VALUE_BYTES + 1];
        std::memcpy(label, GBNFields[m]->AttrValues[GBN_SLOT_LABEL], GBN_ATTR_VALUE_BYTES);
        label[GBN_ATTR_VALUE_BYTES] = 0;
        char name[sizeof FieldAttributes[m].Name + 1];
        std::memcpy(name, FieldAttributes[m].Name, sizeof FieldAttributes[m].Name);
        name[sizeof name - 1] = 0;
        if (label[0] != 0 && SetFieldComment(name, label) == 0) {
            ReportError(QXERR_NO_MEMORY);
            return false;
        }
    }
    return true;
}
